#include "logging/logging.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace tavrolin::logging {
namespace {
namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::ReadWholeFile;

system_clock::time_point UtcTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

std::string Gunzip(const fs::path& p) {
  gzFile g = gzopen(p.c_str(), "rb");
  if (g == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(g);
  return out;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    LogToStderr();
    SetClock({});
    SetLevel(Level::Info);
  }
  ::tavrolin::testing::TempDir tmp_{"tavrolin-logtest"};
  fs::path dir_ = tmp_.path();
};

TEST_F(LoggingTest, LineIsLocalDateTimeSpaceMessage) {
  EXPECT_EQ(FormatLine(UtcTime(2024, 11, 5, 9, 5, 7), "sync - starting"),
            "2024/11/05 09:05:07 sync - starting\n");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLine(UtcTime(2024, 12, 31, 23, 0, 0), "x"), "2025/01/01 00:00:00 x\n");
}

TEST_F(LoggingTest, EnableCreatesDirectoryAndWritesSameLineToStdoutAndFile) {
  fs::path log = dir_ / "var/log/tavrolin/tavrolin.log";
  SetClock([] { return UtcTime(2024, 11, 5, 9, 5, 7); });
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EnableLogging(log, Level::Info);
  Infof("sync - %s", "starting");
  Debugf("hidden at info");
  Tracef("hidden at info");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "2024/11/05 09:05:07 Creating " + log.string() + "\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "var/log/tavrolin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir_ / "var/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string expected = "2024/11/05 09:05:07 Logging 'info' to " + log.string() +
                         "\n"
                         "2024/11/05 09:05:07 sync - starting\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(ReadWholeFile(log), expected);
}

TEST_F(LoggingTest, LevelFiltering) {
  fs::path log = dir_ / "a.log";
  ::testing::internal::CaptureStdout();
  EnableLogging(log, Level::Warning);
  Errorf("e1");
  Warnf("w1");
  Infof("i1");
  SetLevel(Level::Trace);
  Tracef("t1");
  SetLevel(Level::Panic);
  Errorf("e2");
  ::testing::internal::GetCapturedStdout();
  std::string text = ReadWholeFile(log);
  // The announcement is an info line, so a warning-level logger drops it too.
  EXPECT_EQ(text.find("Logging 'warning' to"), std::string::npos);
  EXPECT_NE(text.find(" e1\n"), std::string::npos);
  EXPECT_NE(text.find(" w1\n"), std::string::npos);
  EXPECT_EQ(text.find(" i1\n"), std::string::npos);
  EXPECT_NE(text.find(" t1\n"), std::string::npos);
  EXPECT_EQ(text.find(" e2\n"), std::string::npos);
}

TEST(LevelNames, ParseAndName) {
  struct Case {
    const char* name;
    bool ok;
    Level level;
  } cases[] = {
      {"panic", true, Level::Panic},     {"fatal", true, Level::Fatal},  {"error", true, Level::Error},
      {"warning", true, Level::Warning}, {"warn", true, Level::Warning}, {"info", true, Level::Info},
      {"debug", true, Level::Debug},     {"trace", true, Level::Trace},  {"INFO", false, Level::Info},
      {"", false, Level::Info},          {"verbose", false, Level::Info}};
  for (const auto& c : cases) {
    Level got = Level::Info;
    EXPECT_EQ(ParseLevel(c.name, got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got, c.level) << c.name;
    }
  }
  EXPECT_EQ(LevelName(Level::Warning), "warning");
}

TEST_F(LoggingTest, UnwritableDirectoryStillLogsToStdout) {
  // A file where the directory should be: creation fails, lines still reach standard output.
  std::ofstream(dir_ / "blocker") << "x";
  fs::path log = dir_ / "blocker/sub/t.log";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EnableLogging(log, Level::Info);
  Infof("still here");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Creating " + log.string()), std::string::npos);
  EXPECT_NE(err.find("Failed to get log file: "), std::string::npos);
  EXPECT_NE(out.find("still here\n"), std::string::npos);
}

TEST(RotatedName, TimeStampedBeforeExtension) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = UtcTime(2024, 11, 5, 9, 5, 7) + std::chrono::milliseconds(42);
  EXPECT_EQ(RotatedName("/var/log/tavrolin/tavrolin.log", t),
            "/var/log/tavrolin/tavrolin-2024-11-05T09-05-07.042.log");
}

TEST_F(LoggingTest, RotatesCompressesAndKeepsThreeNewest) {
  fs::path log = dir_ / "tavrolin.log";
  auto now = std::make_shared<system_clock::time_point>(UtcTime(2024, 11, 5, 9, 0, 0));
  SetClock([now] { return *now += std::chrono::seconds(1); });
  // An old rotation from a previous run, past the age limit.
  std::ofstream(dir_ / "tavrolin-2024-09-01T00-00-00.000.log.gz") << "old";
  // Someone else's file beside ours is never touched.
  std::ofstream(dir_ / "other-2024-09-01T00-00-00.000.log.gz") << "keep";

  RotationOptions opt;
  opt.max_size = 130;
  ::testing::internal::CaptureStdout();
  EnableLogging(log, Level::Info, opt);
  // Each line is 20 + 40 + 1 = 61 bytes: two fit under the limit, a third rotates the file.
  for (int i = 0; i < 10; ++i) Infof("%s%02d", std::string(38, 'a' + i), i);
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> rotated;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name != "tavrolin.log" && name.rfind("tavrolin-", 0) == 0) rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  ASSERT_EQ(rotated.size(), 3u) << ::testing::PrintToString(rotated);
  std::regex pattern(R"(tavrolin-2024-11-05T09-00-\d\d\.000\.log\.gz)");
  for (const auto& name : rotated) EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  EXPECT_TRUE(fs::exists(dir_ / "other-2024-09-01T00-00-00.000.log.gz"));

  // Rotations hold lines 2-3, 4-5 and 6-7; the live file the last two.
  std::string newest = Gunzip(dir_ / rotated.back());
  EXPECT_NE(newest.find(std::string(38, 'g') + "06\n"), std::string::npos) << newest;
  EXPECT_NE(newest.find(std::string(38, 'h') + "07\n"), std::string::npos) << newest;
  EXPECT_EQ(std::count(newest.begin(), newest.end(), '\n'), 2);
  std::string oldest = Gunzip(dir_ / rotated.front());
  EXPECT_NE(oldest.find(std::string(38, 'c') + "02\n"), std::string::npos) << oldest;
  std::string live = ReadWholeFile(log);
  EXPECT_NE(live.find(std::string(38, 'i') + "08\n"), std::string::npos) << live;
  EXPECT_TRUE(live.ends_with(std::string(38, 'j') + "09\n")) << live;
  // Nothing uncompressed is left behind.
  for (const auto& name : rotated) EXPECT_FALSE(fs::exists(dir_ / name.substr(0, name.size() - 3)));
}

TEST_F(LoggingTest, PrunesRotationsOlderThanTheAgeLimit) {
  fs::path log = dir_ / "t.log";
  RotationOptions opt;
  opt.max_size = 10;
  opt.max_backups = 0;  // unlimited count: only age matters
  opt.clock = [] { return UtcTime(2024, 11, 5, 9, 0, 0); };
  std::ofstream(dir_ / "t-2024-10-08T09-00-01.000.log.gz") << "27 days old";
  std::ofstream(dir_ / "t-2024-10-08T08-59-59.000.log.gz") << "over 28 days old";
  RotatingFile file(log, opt);
  ASSERT_TRUE(file.Write("0123456789"));
  ASSERT_TRUE(file.Write("x"));  // rotates
  EXPECT_TRUE(fs::exists(dir_ / "t-2024-10-08T09-00-01.000.log.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "t-2024-10-08T08-59-59.000.log.gz"));
  EXPECT_EQ(Gunzip(dir_ / "t-2024-11-05T09-00-00.000.log.gz"), "0123456789");
  EXPECT_EQ(ReadWholeFile(log), "x");
}

TEST_F(LoggingTest, AppendsToExistingFileAndCountsItsSize) {
  fs::path log = dir_ / "t.log";
  std::ofstream(log) << "12345678";
  RotationOptions opt;
  opt.max_size = 10;
  opt.compress = false;
  opt.clock = [] { return UtcTime(2024, 11, 5, 9, 0, 0); };
  RotatingFile file(log, opt);
  ASSERT_TRUE(file.Write("ab"));  // exactly at the limit: no rotation
  EXPECT_EQ(ReadWholeFile(log), "12345678ab");
  ASSERT_TRUE(file.Write("c"));
  EXPECT_EQ(ReadWholeFile(dir_ / "t-2024-11-05T09-00-00.000.log"), "12345678ab");
  EXPECT_EQ(ReadWholeFile(log), "c");
}

}  // namespace
}  // namespace tavrolin::logging
