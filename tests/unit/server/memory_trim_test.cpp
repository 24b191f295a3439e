// The idle trimmer: once after each burst of traffic, never while it goes on or when none came.
#include "server/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tavrolin::server {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for the condition.
template <typename F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(IdleTrimmer, TrimsOncePerBurstAfterItEnds) {
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> count{0};
  std::atomic<int> trims{0}, reads{0};
  // Every read during a burst sees new traffic, however the ticks fall.
  auto activity = [&] {
    ++reads;
    return busy ? ++count : count.load();
  };
  IdleTrimmer trimmer(activity, 10ms, [&] { ++trims; });

  ASSERT_TRUE(Eventually([&] { return reads >= 10; }));
  EXPECT_EQ(trims, 0) << "trimmed without any traffic";

  busy = true;
  const int start = reads;
  ASSERT_TRUE(Eventually([&] { return reads >= start + 10; }));
  EXPECT_EQ(trims, 0) << "trimmed while traffic went on";

  busy = false;
  ASSERT_TRUE(Eventually([&] { return trims == 1; }));
  const int idle = reads;
  ASSERT_TRUE(Eventually([&] { return reads >= idle + 10; }));
  EXPECT_EQ(trims, 1) << "trimmed again without new traffic";

  busy = true;
  const int again = reads;
  ASSERT_TRUE(Eventually([&] { return reads >= again + 3; }));
  busy = false;
  ASSERT_TRUE(Eventually([&] { return trims == 2; }));
}

TEST(IdleTrimmer, StopsPromptlyWithALongInterval) {
  const auto start = std::chrono::steady_clock::now();
  {
    IdleTrimmer trimmer([] { return uint64_t{0}; }, 1h, [] {});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tavrolin::server
