#include "netwk/http_client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/error.h"
#include "core/text.h"

namespace tavrolin::netwk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

size_t WriteToSink(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (len > sink->cap - std::min(sink->cap, sink->body.size())) {
    sink->over_cap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host of an absolute URL in lower case; empty when it cannot be parsed.
std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string out = text::ToLower(host);
  curl_free(host);
  return out;
}

// "POST" -> "Post", the way error texts name the request.
std::string MethodWord(const std::string& upper) {
  std::string method = text::ToLower(upper);
  if (!method.empty()) method[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[0])));
  return method;
}

long Millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<int64_t>(1, d.count()));
}

struct Hop {
  std::string method;
  std::string url;
};

// One request without redirects. On success fills reply and, for a 3xx, location.
// libcurl calls this at least once a second; non-zero ends the transfer.
int StopProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

Status PerformHop(const HttpRequest& req, const Hop& hop, std::chrono::milliseconds left, HttpReply& reply,
                  std::string& location, HttpFailure& failure) {
  const std::string prefix = MethodWord(hop.method) + " \"" + hop.url + "\": ";
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    failure = HttpFailure::kRequest;
    return Error(prefix + "cannot create an HTTP handle");
  }
  CURL* e = easy.get();
  BodySink sink(req.body_cap);
  const std::chrono::milliseconds connect =
      req.connect_timeout.count() > 0 ? std::min(req.connect_timeout, left) : left;
  auto headers = BuildHeaders(req.headers);
  if (!headers || !SetBaseOptions(e, sink, left, connect, req.use_proxy) ||
      curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get()) != CURLE_OK) {
    failure = HttpFailure::kRequest;
    return Error(prefix + "cannot set up the request");
  }
  if (hop.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (req.stop.stop_possible()) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, StopProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &req.stop);
  }

  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (sink.over_cap) {
    failure = HttpFailure::kBodyCap;
    return Error(prefix + BodyCapText(req.body_cap));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    failure = HttpFailure::kStopped;
    return Error(prefix + "stopped");
  }
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        failure = HttpFailure::kRequest;
        return Error(prefix + why);
      case CURLE_FILESIZE_EXCEEDED:  // announced length over the cap
        failure = HttpFailure::kBodyCap;
        return Error(prefix + BodyCapText(req.body_cap));
      case CURLE_OPERATION_TIMEDOUT:
        failure = status != 0 ? HttpFailure::kBodyTimeout : HttpFailure::kTimeout;
        return Error(prefix + "context deadline exceeded (" +
                     (status != 0 ? "reply body not complete" : "no reply") + " within " +
                     std::to_string(left.count()) + " ms)");
      default:
        failure = HttpFailure::kTransport;
        return Error(prefix + why);
    }
  }
  reply.status = status;
  reply.body = std::move(sink.body);
  char* redirect = nullptr;
  if (status >= 300 && status < 400 && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect != nullptr) {
    location = redirect;
  }
  return Ok();
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string BodyCapText(size_t cap) {
  return "reply body larger than the limit of " + std::to_string(cap) + " bytes";
}

bool SetBaseOptions(CURL* e, BodySink& sink, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds connect_timeout, bool use_proxy) {
  bool ok = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(timeout)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(connect_timeout)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteToSink) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (ok && !use_proxy) ok = curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
  return ok;
}

Result<CurlHeaders> BuildHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  CurlHeaders list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    // A line break in a value would start a header of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return Error("invalid HTTP header " + name);
    if (!add(name + ": " + value)) return Error("cannot build HTTP headers");
  }
  if (!add("Expect:")) return Error("cannot build HTTP headers");
  return list;
}

Result<HttpReply> HttpFetch(const HttpRequest& request, HttpFailure* failure) {
  CurlGlobalInit();
  HttpFailure kind = HttpFailure::kNone;
  const Clock::time_point deadline = Clock::now() + request.timeout;
  const std::string first_host = HostOf(request.url);
  Hop hop{request.method.empty() ? "GET" : request.method, request.url};
  for (int hops = 0;; ++hops) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    HttpReply reply;
    std::string location;
    Status s = PerformHop(request, hop, std::max(left, std::chrono::milliseconds(1)), reply, location, kind);
    if (!s) {
      if (failure != nullptr) *failure = kind;
      return s.error();
    }
    if (request.redirects == HttpRedirects::kNone || location.empty()) {
      if (failure != nullptr) *failure = HttpFailure::kNone;
      return reply;
    }
    const std::string prefix = MethodWord(hop.method) + " \"" + hop.url + "\": ";
    if (HostOf(location).empty() || HostOf(location) != first_host) {
      if (failure != nullptr) *failure = HttpFailure::kRedirect;
      return Error(prefix + "redirect to another host refused: " + location);
    }
    if (hops + 1 >= kMaxRedirects) {
      if (failure != nullptr) *failure = HttpFailure::kRedirect;
      return Error(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    // As browsers do: 301/302/303 turn a POST into a GET; 307/308 repeat it.
    if (hop.method == "POST" && reply.status >= 301 && reply.status <= 303) hop.method = "GET";
    hop.url = location;
  }
}

}  // namespace tavrolin::netwk
