#include "idserver/alert_hook.h"

#include <curl/curl.h>

#include <memory>

#include "idserver/probe_engine.h"
#include "logging/logging.h"

namespace tavrolin::idserver {
namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t Discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

}  // namespace

void PostAlert(const HookTarget& hook, const std::string& body, std::chrono::milliseconds limit) {
  if (!hook.enabled || hook.url.empty()) return;
  EnsureCurlInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    logging::Errorf("creating request: %s", "cannot create transfer");
    return;
  }
  CURL* e = easy.get();
  // Only web addresses: the URL is a setting, not something to open files or other schemes with.
  if (curl_easy_setopt(e, CURLOPT_URL, hook.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    logging::Errorf("creating request: %s", "invalid URL");
    return;
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!hook.api_key.empty()) list = curl_slist_append(list, ("X-Api-Key: " + hook.api_key).c_str());
  list = curl_slist_append(list, ("User-Agent: " + hook.user_agent).c_str());
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) why = "context deadline exceeded (" + why + ")";
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      logging::Errorf("creating request: %s", why);
      return;
    }
    logging::Errorf("executing request: %s", "Post \"" + hook.url + "\": " + why);
    return;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) logging::Errorf("non-200 status code: %d", status);
}

}  // namespace tavrolin::idserver
