#include "sys/process_runner.h"

#include <gtest/gtest.h>

#include "support/fake_process_runner.h"

namespace tavrolin::sys {
namespace {

using namespace std::chrono_literals;

TEST(RealProcessRunner, SeparatesAndCombinesOutput) {
  RealProcessRunner r;
  auto res = r.Run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.out, "out\n");
  EXPECT_EQ(res.err, "err\n");
  EXPECT_NE(res.combined.find("out\n"), std::string::npos);
  EXPECT_NE(res.combined.find("err\n"), std::string::npos);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "exit status 3");
}

TEST(RealProcessRunner, ArgumentsAreNeverShellExpanded) {
  RealProcessRunner r;
  auto res = r.Run({"echo", "$(id)", "a;b", "*"});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "$(id) a;b *\n");
}

TEST(RealProcessRunner, FeedsStandardInput) {
  RealProcessRunner r;
  auto res = r.Run(Command{{"cat"}, 0ms, std::string("hello\nworld")});
  EXPECT_EQ(res.out, "hello\nworld");
}

TEST(RealProcessRunner, KillsOnTimeLimit) {
  RealProcessRunner r;
  auto res = r.Run(Command{{"sleep", "30"}, 200ms, std::nullopt});
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "signal: killed");
}

TEST(RealProcessRunner, MissingProgramIsAStartError) {
  RealProcessRunner r;
  auto res = r.Run({"no-such-program-tavrolin"});
  ASSERT_TRUE(res.start_error.has_value());
  EXPECT_EQ(res.error().message(), "exec: \"no-such-program-tavrolin\": executable file not found in $PATH");
  auto out = r.Output({"no-such-program-tavrolin"});
  EXPECT_FALSE(out.ok());
}

TEST(FakeProcessRunner, ReplaysQueuedAnswersAndRecordsCalls) {
  testing::FakeProcessRunner fake;
  fake.OnOutput("ip link show", "first", 0);
  fake.OnOutput("ip link show", "second", 1);
  EXPECT_EQ(fake.Run({"ip", "link", "show"}).out, "first");
  EXPECT_EQ(fake.Run({"ip", "link", "show"}).exit_code, 1);
  EXPECT_EQ(fake.Run({"ip", "link", "show"}).out, "second");  // last answer repeats
  EXPECT_TRUE(fake.Run({"true"}).ok());
  EXPECT_EQ(fake.calls().size(), 4u);
  EXPECT_EQ(fake.calls()[3], "true");
}

}  // namespace
}  // namespace tavrolin::sys
