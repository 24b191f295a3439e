#include "server/login_limiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "logging/logging.h"
#include "server/crypto.h"

namespace tavrolin::server {
namespace {

using std::chrono::seconds;
using TimePoint = LimiterClock::time_point;

// A full table looks this far for a quiet key to forget before it counts a key in the overflow.
constexpr int kEvictionScan = 64;

// User names as the store compares them; very long ones by their digest, so a key stays small.
std::string UserKey(const std::string& user) {
  std::string key = text::ToLower(user);
  return key.size() <= 64 ? key : "#" + TokenDigest(key);
}

std::string PairKey(const std::string& user, const std::string& source) {
  return UserKey(user) + '\n' + LoginLimiter::SourceKey(source);
}

int CeilSeconds(LimiterClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::max<int64_t>(1, (ms + 999) / 1000));
}

// The score after the quiet since updated, forgiven one failure per `forgive` (at least 1 s).
double Decayed(double score, TimePoint updated, TimePoint now, seconds forgive) {
  if (score <= 0 || now <= updated) return std::max(score, 0.0);
  const double quiet = std::chrono::duration<double>(now - updated).count();
  return std::max(0.0, score - quiet / static_cast<double>(std::max<int64_t>(1, forgive.count())));
}

}  // namespace

std::string LoginLimiter::SourceKey(const std::string& address) {
  in6_addr a6{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a6) != 1)
    return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
    return text;
  }
  // One holder of a /64 has all of its addresses.
  std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
  ::inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

void LoginLimiter::Table::Decay(Entry& e, TimePoint now) const {
  e.score = Decayed(e.score, e.updated, now, budget_.forgive_one);
  if (e.score == 0) e.strikes = 0;
  e.updated = std::max(e.updated, now);
}

LoginLimiter::Table::Entry* LoginLimiter::Table::Find(const std::string& key, TimePoint now) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  Decay(it->second, now);
  if (it->second.score == 0 && now >= it->second.blocked_until) {
    // Nothing left to hold against it.
    order_.erase(it->second.pos);
    map_.erase(it);
    return nullptr;
  }
  return &it->second;
}

LoginLimiter::Table::Entry& LoginLimiter::Table::Make(const std::string& key, TimePoint now) {
  if (Entry* e = Find(key, now)) return *e;
  if (map_.size() >= max_) {
    // The longest quiet first; a key still refused is never forgotten.
    int scanned = 0;
    for (auto it = order_.begin(); it != order_.end() && scanned < kEvictionScan; ++scanned) {
      auto found = map_.find(*it);
      if (now >= found->second.blocked_until) {
        map_.erase(found);
        order_.erase(it);
        break;
      }
      ++it;
    }
    if (map_.size() >= max_) {
      Decay(overflow_, now);
      return overflow_;
    }
  }
  Entry& e = map_[key];
  e.updated = now;
  e.pos = order_.insert(order_.end(), key);
  return e;
}

TimePoint LoginLimiter::Table::BlockedUntil(const std::string& key, TimePoint now) {
  if (const Entry* e = Find(key, now)) return e->blocked_until;
  // Keys counted in the overflow cannot be told apart while the table is full.
  return map_.size() >= max_ ? overflow_.blocked_until : TimePoint{};
}

seconds LoginLimiter::Table::Fail(const std::string& key, TimePoint now) {
  Entry& e = Make(key, now);
  if (&e != &overflow_) order_.splice(order_.end(), order_, e.pos);
  e.score += 1;
  e.updated = now;
  if (e.score <= budget_.burst) return seconds(0);
  ++e.strikes;
  const seconds backoff =
      std::min<seconds>(seconds(int64_t{1} << std::min(e.strikes - 1, 20)), budget_.max_backoff);
  e.blocked_until = now + backoff;
  return backoff;
}

LoginLimiter::LoginLimiter(LoginLimits limits, Now now)
    : limits_(std::move(limits)),
      now_(std::move(now)),
      users_(limits_.user, limits_.max_entries),
      sources_(limits_.source, limits_.max_entries) {}

LoginLimiter::Known* LoginLimiter::FindKnown(const std::string& pair, TimePoint now) {
  auto it = known_.find(pair);
  if (it == known_.end()) return nullptr;
  Known& k = it->second;
  if (now - k.last_success > limits_.known_for) {
    known_order_.erase(k.pos);
    known_.erase(it);
    return nullptr;
  }
  k.score = Decayed(k.score, k.updated, now, limits_.user.forgive_one);
  k.updated = std::max(k.updated, now);
  return &k;
}

bool LoginLimiter::Exempt(const Known* k) const {
  return k != nullptr && k->score < limits_.known_burst;
}

int LoginLimiter::RetryAfter(const std::string& user, const std::string& source) {
  const TimePoint now = now_();
  std::lock_guard lock(mu_);
  if (Exempt(FindKnown(PairKey(user, source), now))) return 0;
  const TimePoint until =
      std::max(sources_.BlockedUntil(SourceKey(source), now), users_.BlockedUntil(UserKey(user), now));
  return until > now ? CeilSeconds(until - now) : 0;
}

void LoginLimiter::Failed(const std::string& user, const std::string& source) {
  const TimePoint now = now_();
  seconds source_wait{0}, user_wait{0};
  {
    std::lock_guard lock(mu_);
    source_wait = sources_.Fail(SourceKey(source), now);
    Known* k = FindKnown(PairKey(user, source), now);
    if (Exempt(k)) {
      k->score += 1;
    } else {
      user_wait = users_.Fail(UserKey(user), now);
    }
  }
  if (source_wait.count() > 0)
    logging::Warnf("too many failed logins from %s: its logins wait %ds", source,
                   static_cast<int>(source_wait.count()));
  if (user_wait.count() > 0)
    logging::Warnf("too many failed logins for user %q: its logins from other addresses wait %ds", user,
                   static_cast<int>(user_wait.count()));
}

void LoginLimiter::Succeeded(const std::string& user, const std::string& source) {
  const TimePoint now = now_();
  const std::string pair = PairKey(user, source);
  std::lock_guard lock(mu_);
  if (Known* k = FindKnown(pair, now)) {
    // Failures stay counted: a success now and then must not clear guesses from the same address.
    k->last_success = now;
    known_order_.splice(known_order_.end(), known_order_, k->pos);
    return;
  }
  if (known_.size() >= limits_.max_entries && !known_order_.empty()) {
    known_.erase(known_order_.front());
    known_order_.pop_front();
  }
  Known& k = known_[pair];
  k.last_success = k.updated = now;
  k.pos = known_order_.insert(known_order_.end(), pair);
}

}  // namespace tavrolin::server
