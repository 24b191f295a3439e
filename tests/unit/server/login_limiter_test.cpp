// The failed-login limits on a clock of the test's own.
#include "server/login_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrolin::server {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class LoginLimiterTest : public ::testing::Test {
 protected:
  LoginLimiter Make(LoginLimits limits) {
    return LoginLimiter(limits, [this] { return now_; });
  }
  static LoginLimits Small() {
    LoginLimits l;
    l.user = {3, seconds(60), seconds(16)};
    l.source = {1000, seconds(60), seconds(16)};  // out of the way unless a test sets it
    l.known_burst = 2;
    l.known_for = hours(1);
    l.max_entries = 100;
    return l;
  }
  void Advance(seconds s) { now_ += s; }
  // A failure for user from an address never used before.
  void FailFromAnywhere(LoginLimiter& lim, const std::string& user) {
    lim.Failed(user, "198.51.100." + std::to_string(++next_address_));
  }
  std::string Fresh() { return "192.0.2." + std::to_string(++next_address_); }

  LimiterClock::time_point now_ = LimiterClock::time_point(hours(1000));
  int next_address_ = 0;
};

TEST_F(LoginLimiterTest, BackOffDoublesToItsCapAndQuietForgives) {
  LoginLimiter lim = Make(Small());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lim.RetryAfter("alice", Fresh()), 0) << i;
    FailFromAnywhere(lim, "alice");
  }
  EXPECT_EQ(lim.RetryAfter("alice", Fresh()), 0);  // three failures are the burst
  // Each failure past it doubles the wait, up to the cap; a refusal itself adds nothing.
  for (int want : {1, 2, 4, 8, 16, 16}) {
    FailFromAnywhere(lim, "alice");
    EXPECT_EQ(lim.RetryAfter("alice", Fresh()), want);
    EXPECT_EQ(lim.RetryAfter("ALICE", Fresh()), want);  // names as the store compares them
    EXPECT_EQ(lim.RetryAfter("bob", Fresh()), 0);
    Advance(seconds(want - 1));
    EXPECT_EQ(lim.RetryAfter("alice", Fresh()), 1);
    Advance(seconds(1));
    EXPECT_EQ(lim.RetryAfter("alice", Fresh()), 0);
  }
  // One failure forgiven per minute of quiet: after ten minutes the burst is whole again.
  Advance(seconds(600));
  for (int i = 0; i < 3; ++i) FailFromAnywhere(lim, "alice");
  EXPECT_EQ(lim.RetryAfter("alice", Fresh()), 0);
  FailFromAnywhere(lim, "alice");
  EXPECT_EQ(lim.RetryAfter("alice", Fresh()), 1);  // and the doubling starts over
}

TEST_F(LoginLimiterTest, AddressesTheUserSucceededFromAreNotHeldUpByOthersGuesses) {
  LoginLimiter lim = Make(Small());
  lim.Succeeded("alice", "10.0.0.1");  // her agent: a login or a download
  for (int i = 0; i < 8; ++i) FailFromAnywhere(lim, "alice");
  EXPECT_GT(lim.RetryAfter("alice", Fresh()), 0);
  EXPECT_EQ(lim.RetryAfter("alice", "10.0.0.1"), 0);
  EXPECT_EQ(lim.RetryAfter("Alice", "10.0.0.1"), 0);
  // Guesses from that address itself: a few, then it is held like any other.
  lim.Failed("alice", "10.0.0.1");
  EXPECT_EQ(lim.RetryAfter("alice", "10.0.0.1"), 0);
  lim.Failed("alice", "10.0.0.1");
  EXPECT_GT(lim.RetryAfter("alice", "10.0.0.1"), 0);
  // Its successes meanwhile do not wipe those failures; quiet does.
  lim.Succeeded("alice", "10.0.0.1");
  EXPECT_GT(lim.RetryAfter("alice", "10.0.0.1"), 0);
  Advance(seconds(60));
  EXPECT_EQ(lim.RetryAfter("alice", "10.0.0.1"), 0);

  // Known only for a while, and only for that user.
  lim.Succeeded("bob", "10.0.0.2");
  for (int i = 0; i < 5; ++i) FailFromAnywhere(lim, "bob");
  EXPECT_EQ(lim.RetryAfter("bob", "10.0.0.2"), 0);
  Advance(hours(2));
  for (int i = 0; i < 5; ++i) FailFromAnywhere(lim, "bob");
  EXPECT_GT(lim.RetryAfter("bob", "10.0.0.2"), 0);
}

TEST_F(LoginLimiterTest, AnAddressCountsEveryNameAndIPv6CountsByItsSlash64) {
  LoginLimits limits = Small();
  limits.user = {1000, seconds(60), seconds(16)};
  limits.source = {4, seconds(60), seconds(16)};
  LoginLimiter lim = Make(limits);
  struct Case {
    std::string guessing, same, other;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.8"},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:3::1"},
      {"::ffff:198.51.100.9", "::ffff:198.51.100.9", "198.51.100.10"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guessing);
    for (int i = 0; i < 5; ++i) lim.Failed("name-" + std::to_string(++n), c.guessing);
    EXPECT_EQ(lim.RetryAfter("someone-else", c.same), 1);
    EXPECT_EQ(lim.RetryAfter("someone-else", c.other), 0);
  }
  EXPECT_EQ(LoginLimiter::SourceKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(LoginLimiter::SourceKey("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(LoginLimiter::SourceKey("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(LoginLimiter::SourceKey("not an address"), "not an address");
}

// A table at its bound forgets the longest quiet key to make room, never one it is refusing;
// when all are being refused, new keys share one count until room comes back.
TEST_F(LoginLimiterTest, AFullTableNeverForgetsAKeyItRefuses) {
  LoginLimits limits = Small();
  limits.user = {1, seconds(600), seconds(16)};
  limits.max_entries = 3;
  LoginLimiter lim = Make(limits);
  // Three users refused, a strike each.
  for (const char* u : {"u1", "u2", "u3"}) {
    FailFromAnywhere(lim, u);
    FailFromAnywhere(lim, u);
    EXPECT_EQ(lim.RetryAfter(u, Fresh()), 1) << u;
  }
  // Newcomers cannot push them out: they share the overflow, which is refused in its turn.
  FailFromAnywhere(lim, "new1");
  EXPECT_EQ(lim.RetryAfter("new2", Fresh()), 0);
  FailFromAnywhere(lim, "new2");
  EXPECT_EQ(lim.RetryAfter("new3", Fresh()), 1);
  for (const char* u : {"u1", "u2", "u3"}) EXPECT_EQ(lim.RetryAfter(u, Fresh()), 1) << u;
  // Once their waits are over, the quietest is forgotten for a newcomer; the rest keep their
  // counts, so their next failure doubles the wait.
  Advance(seconds(1));
  FailFromAnywhere(lim, "u2");
  FailFromAnywhere(lim, "u3");
  FailFromAnywhere(lim, "new4");
  EXPECT_EQ(lim.RetryAfter("new4", Fresh()), 0);
  FailFromAnywhere(lim, "new4");
  EXPECT_EQ(lim.RetryAfter("new4", Fresh()), 1);
  EXPECT_EQ(lim.RetryAfter("u2", Fresh()), 2);
  EXPECT_EQ(lim.RetryAfter("u3", Fresh()), 2);
  EXPECT_EQ(lim.RetryAfter("u1", Fresh()), 0);  // forgotten: the longest quiet
}

}  // namespace
}  // namespace tavrolin::server
