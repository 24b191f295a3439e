// One HTTP POST with a whole-exchange time limit (libcurl).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tavrolin::daemon {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// A transport failure (no answer at all) is an error; any HTTP status is an answer.
Result<HttpAnswer> HttpPost(const std::string& url, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::chrono::milliseconds limit);

}  // namespace tavrolin::daemon
