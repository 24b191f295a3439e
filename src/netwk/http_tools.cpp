// HTTP helpers on libcurl: a bounded POST and the internet probe.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/settings.h"
#include "logging/logging.h"
#include "netwk/netwk.h"

namespace tavrolin::netwk {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t Discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

}  // namespace

Result<std::string> HTTPPostWithTimeout(const std::string& url, const std::string& content_type,
                                        const std::string& body, std::chrono::milliseconds limit) {
  GlobalInit();
  CurlPtr c(curl_easy_init());
  if (!c) return Errorf("creating request: %w", Error("cannot create HTTP handle"));
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str()));
  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  CURLcode rc = curl_easy_perform(c.get());
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return Errorf("creating request: %w", Error(curl_easy_strerror(rc)));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    // Headers were in before the limit: the body read ran out of time.
    if (status != 0) return Error("request timed out");
    return Errorf("executing request: %w", Error("context deadline exceeded"));
  }
  if (rc != CURLE_OK) {
    return Errorf("executing request: %w", Error(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Errorf("non-200 status code: %d", status);
  return reply;
}

std::vector<std::string> InternetProbeURLs() {
  const auto& s = settings::Get();
  return {s.probe_urls[0], s.probe_urls[1], "http://" + s.probe_site};
}

bool IsInternetUp() {
  GlobalInit();
  for (const auto& url : InternetProbeURLs()) {
    CurlPtr c(curl_easy_init());
    if (!c) return false;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 1000L);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Discard);
    if (curl_easy_perform(c.get()) != CURLE_OK) continue;
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return true;
  }
  return false;
}

}  // namespace tavrolin::netwk
