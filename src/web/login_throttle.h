// Sign-in attempts per client address: a token bucket each (a burst, then one attempt per
// period / burst). The table is bounded; when it is full the address seen least recently among
// those not blocked now makes room, so a flood of new addresses cannot make the site forget an
// address that is being held back. When every entry is blocked, a new address is refused until
// one of them may try again.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrolin::web {

inline constexpr size_t kMaxLoginClients = 1024;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  LoginThrottle(size_t burst, Clock::duration period, size_t max_clients = kMaxLoginClients);

  // True when client may try to sign in now; the attempt is counted.
  bool Allow(const std::string& client, Clock::time_point now);

  size_t size() const;

 private:
  struct Entry {
    double tokens;
    Clock::time_point last;  // of the latest attempt, when tokens were counted
  };
  double TokensAt(const Entry& e, Clock::time_point now) const;
  bool MakeRoom(Clock::time_point now);

  const double burst_;
  const double per_token_s_;
  const size_t max_clients_;
  mutable std::mutex mu_;  // guards clients_
  std::unordered_map<std::string, Entry> clients_;
};

}  // namespace tavrolin::web
