// Posting one alert to the user's web hook.
#pragma once

#include <chrono>
#include <string>

namespace tavrolin::idserver {

inline constexpr std::chrono::milliseconds kAlertHookTimeout{3000};

struct HookTarget {
  bool enabled = false;
  std::string url;
  std::string api_key;     // sent as X-Api-Key when not empty
  std::string user_agent;  // "Tavrolin/<version>"
};

// Posts body (an encoded alert) to the hook and reports only through the log: nothing when the
// hook is off or has no URL; "creating request: ...", "executing request: ...", "request timed
// out" or "non-200 status code: N" at error level on failure. The reply body is not read.
void PostAlert(const HookTarget& hook, const std::string& body,
               std::chrono::milliseconds limit = kAlertHookTimeout);

}  // namespace tavrolin::idserver
