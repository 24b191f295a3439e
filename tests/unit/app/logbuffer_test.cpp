#include "logbuffer/logbuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace tavrolin::logbuffer {
namespace {

TEST(CircularBufferTest, KeepsTheNewestLinesWithoutTheirDate) {
  struct Case {
    const char* name;
    int pushes;
    size_t want_size;
    std::string want_first;
    std::string want_last;
  };
  // Each pushed line is "2024/11/05 N" plus padding so it is longer than the date.
  auto line = [](int i) { return "2024/11/05 line-" + std::to_string(i); };
  const Case cases[] = {
      {"empty", 0, 0, "", ""},
      {"ten lines", 10, 10, "line-0", "line-9"},
      {"exactly full", 4096, 4096, "line-0", "line-4095"},
      {"one past full drops the oldest", 4097, 4096, "line-1", "line-4096"},
      {"wrapped twice", 4096 * 2 + 5, 4096, "line-4101", "line-8196"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CircularBuffer buf;
    for (int i = 0; i < c.pushes; ++i) buf.Push(line(i));
    auto data = buf.GetData();
    ASSERT_EQ(data.size(), c.want_size);
    if (c.want_size == 0) continue;
    EXPECT_EQ(data.front(), c.want_first);
    EXPECT_EQ(data.back(), c.want_last);
  }
}

TEST(CircularBufferTest, CutsOnlyEntriesLongerThanTheDate) {
  CircularBuffer buf;
  for (const char* s : {"", "short", "2024/11/05 ", "2024/11/05 x", "12345678901234"}) buf.Push(s);
  EXPECT_EQ(buf.GetData(), (std::vector<std::string>{"", "short", "2024/11/05 ", "x", "234"}));
}

// Collects the reader's events and lets a test wait for a condition on the lines.
class Events {
 public:
  UpdateSink Sink() {
    return [this](const std::vector<std::string>& lines) {
      std::lock_guard lock(mu_);
      last_ = lines;
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(std::function<bool(const std::vector<std::string>&)> pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pred(last_); });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> last_;
  int count_ = 0;
};

class LogFollowTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/tavrolin.log"; }
  void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text << std::flush;
  }
  ::tavrolin::testing::TempDir tmp_{"tav-logbuf"};
  std::string dir_ = tmp_.path();
  std::string path_;
};

bool Contains(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST_F(LogFollowTest, LoadsTheEndOfTheFileSkippingBlankLines) {
  Append(path_, "2024/11/05 10:00:00 one\n\n   \n2024/11/05 10:00:01 two  \n\n");
  LogBuffer buf(path_, nullptr);
  buf.LoadPreviousLines();
  EXPECT_EQ(buf.GetData(), (std::vector<std::string>{"10:00:00 one", "10:00:01 two"}));
}

TEST_F(LogFollowTest, FollowsAppendedLinesAndARotation) {
  Append(path_, "2024/11/05 10:00:00 before start\n");
  Events events;
  LogBuffer buf(path_, events.Sink(), std::chrono::milliseconds(20));
  buf.Start();
  ASSERT_TRUE(events.WaitFor([](auto& l) { return Contains(l, "10:00:00 before start"); }));

  // Lines written at once are read as one batch.
  Append(path_, "2024/11/05 10:00:01 a\n2024/11/05 10:00:02 b\n2024/11/05 10:00:03 c\n");
  ASSERT_TRUE(events.WaitFor([](auto& l) { return Contains(l, "10:00:03 c"); }));
  EXPECT_TRUE(events.WaitFor([](auto& l) { return Contains(l, "10:00:01 a") && Contains(l, "10:00:02 b"); }));

  // The log writer's rotation: the file is renamed away and a new one started.
  std::filesystem::rename(path_, path_ + ".1");
  Append(path_ + ".1", "2024/11/05 10:00:04 late line in the old file\n");
  Append(path_, "2024/11/05 10:00:05 after rotation\n");
  EXPECT_TRUE(events.WaitFor([](auto& l) { return Contains(l, "10:00:05 after rotation"); }));

  // A truncation in place counts as a new file too.
  std::filesystem::resize_file(path_, 0);
  Append(path_, "2024/11/05 10:00:06 x\n");
  EXPECT_TRUE(events.WaitFor([](auto& l) { return Contains(l, "10:00:06 x"); }));
  buf.Stop();
}

TEST_F(LogFollowTest, IdleFileStillSendsEventsAndStopIsPrompt) {
  Append(path_, "2024/11/05 10:00:00 only\n");
  Events events;
  LogBuffer buf(path_, events.Sink(), std::chrono::milliseconds(20));
  buf.Start();
  while (events.Count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(buf.GetData(), std::vector<std::string>{"10:00:00 only"});
  buf.Stop();
  const int after = events.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events.Count(), after);
}

TEST_F(LogFollowTest, MissingFileLeavesTheRingEmptyAndSendsNothing) {
  Events events;
  LogBuffer buf(dir_ + "/absent.log", events.Sink(), std::chrono::milliseconds(20));
  buf.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  buf.Stop();
  EXPECT_TRUE(buf.GetData().empty());
  EXPECT_EQ(events.Count(), 0);
}

}  // namespace
}  // namespace tavrolin::logbuffer
