#include "web/login_throttle.h"

#include <algorithm>

namespace tavrolin::web {

LoginThrottle::LoginThrottle(size_t burst, Clock::duration period, size_t max_clients)
    : burst_(static_cast<double>(std::max<size_t>(1, burst))),
      per_token_s_(std::chrono::duration<double>(period).count() / burst_),
      max_clients_(std::max<size_t>(1, max_clients)) {}

double LoginThrottle::TokensAt(const Entry& e, Clock::time_point now) const {
  const double earned =
      per_token_s_ > 0 ? std::chrono::duration<double>(now - e.last).count() / per_token_s_ : burst_;
  return std::min(burst_, e.tokens + std::max(0.0, earned));
}

bool LoginThrottle::MakeRoom(Clock::time_point now) {
  auto victim = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (TokensAt(it->second, now) < 1) continue;  // blocked now: never forgotten
    if (victim == clients_.end() || it->second.last < victim->second.last) victim = it;
  }
  if (victim == clients_.end()) return false;
  clients_.erase(victim);
  return true;
}

bool LoginThrottle::Allow(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= max_clients_ && !MakeRoom(now)) return false;
    it = clients_.emplace(client, Entry{burst_, now}).first;
  }
  Entry& e = it->second;
  const double tokens = TokensAt(e, now);
  if (tokens < 1) return false;
  e.tokens = tokens - 1;
  e.last = now;
  return true;
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace tavrolin::web
