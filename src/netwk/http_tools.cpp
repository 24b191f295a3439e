// The bounded POST and the internet probe, both on the one HTTP client.
#include "core/settings.h"
#include "netwk/http_client.h"
#include "netwk/netwk.h"

namespace tavrolin::netwk {

Result<std::string> HTTPPostWithTimeout(const std::string& url, const std::string& content_type,
                                        const std::string& body, std::chrono::milliseconds limit) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", content_type}};
  req.timeout = limit;
  HttpFailure failure = HttpFailure::kNone;
  auto reply = HttpFetch(req, &failure);
  if (!reply) {
    switch (failure) {
      case HttpFailure::kRequest:
        return Errorf("creating request: %w", reply.error());
      case HttpFailure::kBodyTimeout:
        return Error("request timed out");
      case HttpFailure::kBodyCap:
        return Errorf("reading response body: %w", reply.error());
      default:
        return Errorf("executing request: %w", reply.error());
    }
  }
  if (reply->status != 200) return Errorf("non-200 status code: %d", reply->status);
  return std::move(reply->body);
}

std::vector<std::string> InternetProbeURLs() {
  const auto& s = settings::Get();
  return {s.probe_urls[0], s.probe_urls[1], "http://" + s.probe_site};
}

bool IsInternetUp(std::stop_token stop) {
  for (const auto& url : InternetProbeURLs()) {
    if (stop.stop_requested()) return false;
    HttpRequest req;
    req.stop = stop;
    req.method = "HEAD";
    req.url = url;
    req.timeout = std::chrono::seconds(1);
    // A probe site may send us from http to https or to another path, not to another site.
    req.redirects = HttpRedirects::kSameHost;
    auto reply = HttpFetch(req);
    if (reply && reply->status == 200) return true;
  }
  return false;
}

}  // namespace tavrolin::netwk
