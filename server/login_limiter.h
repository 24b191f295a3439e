// Failed logins counted per user name and per source address, so that passwords cannot be
// guessed at the speed of the hash, while the user's own agents keep logging in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrolin::server {

using LimiterClock = std::chrono::steady_clock;

// How fast failures are forgiven and how long a limit refuses.
struct FailureBudget {
  double burst = 5;                       // failures allowed before the back-off starts
  std::chrono::seconds forgive_one{300};  // one failure forgotten per this much quiet
  std::chrono::seconds max_backoff{900};  // the back-off doubles from 1 s up to this
};

struct LoginLimits {
  // Failures against one user name from addresses it has not succeeded from lately.
  FailureBudget user{5, std::chrono::seconds(300), std::chrono::seconds(900)};
  // Failures of any user name from one address (an IPv6 address counts by its /64).
  FailureBudget source{20, std::chrono::seconds(60), std::chrono::seconds(900)};
  // Failures an address the user succeeded from may have before it loses its exemption
  // (forgiven at the user's pace): the same address may hold someone guessing.
  double known_burst = 5;
  // A login or a download makes its address known for its user this long.
  std::chrono::hours known_for{24 * 30};
  size_t max_entries = 65536;  // per table: users, addresses, known pairs
};

class LoginLimiter {
 public:
  using Now = std::function<LimiterClock::time_point()>;
  explicit LoginLimiter(LoginLimits limits = {}, Now now = LimiterClock::now);

  // Seconds to refuse this login for (without checking its password), or 0 to check it.
  int RetryAfter(const std::string& user, const std::string& source);
  void Failed(const std::string& user, const std::string& source);
  // The right password, or a download with a valid token of the user, from this address.
  void Succeeded(const std::string& user, const std::string& source);

  // The address a limit counts by: IPv6 by its /64 (an IPv4-mapped one as IPv4), anything else
  // as it is.
  static std::string SourceKey(const std::string& address);

 private:
  // Failures with decay and a doubling back-off, per key; the least recently failed first in
  // `order`, so that room is made by forgetting the longest quiet, never a key being refused.
  // Keys for which no room can be made share `overflow`.
  class Table {
   public:
    Table(const FailureBudget& budget, size_t max) : budget_(budget), max_(max) {}
    // The time until which key is refused (past: not refused).
    LimiterClock::time_point BlockedUntil(const std::string& key, LimiterClock::time_point now);
    // Counts a failure; returns the length of a back-off it started, or 0 s.
    std::chrono::seconds Fail(const std::string& key, LimiterClock::time_point now);
    size_t size() const { return map_.size(); }

   private:
    struct Entry {
      double score = 0;
      int strikes = 0;
      LimiterClock::time_point updated{}, blocked_until{};
      std::list<std::string>::iterator pos;
    };
    void Decay(Entry& e, LimiterClock::time_point now) const;
    Entry* Find(const std::string& key, LimiterClock::time_point now);
    Entry& Make(const std::string& key, LimiterClock::time_point now);

    FailureBudget budget_;
    size_t max_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> order_;
    Entry overflow_;
  };
  struct Known {
    LimiterClock::time_point last_success{}, updated{};
    double score = 0;
    std::list<std::string>::iterator pos;
  };
  // The pair's entry while it is known, nullptr otherwise.
  Known* FindKnown(const std::string& pair, LimiterClock::time_point now);
  // Known and not failing: the per-user and per-address limits do not apply.
  bool Exempt(const Known* k) const;

  LoginLimits limits_;
  Now now_;
  std::mutex mu_;  // guards everything below
  Table users_, sources_;
  std::unordered_map<std::string, Known> known_;
  std::list<std::string> known_order_;  // least recently succeeded first
};

}  // namespace tavrolin::server
