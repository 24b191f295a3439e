#include "util/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrolin::util {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;

// The file name in the directory, written with the content.
std::string Put(const TempDir& dir, const std::string& name, const std::string& content) {
  std::ofstream(dir.File(name), std::ios::binary) << content;
  return dir.File(name);
}

TEST(TailFile, LastLinesTable) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";  // spans many blocks
  struct Case {
    std::string content;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc\n", 2, {"b\n", "c\n"}},
      {"a\nb\nc\n", 10, {"a\n", "b\n", "c\n"}},
      {"a\nb\nc\n", 3, {"a\n", "b\n", "c\n"}},
      {"a\nb\nc", 2, {"b\n", "c"}},  // the last line has no line end
      {"a\n\nc\n", 2, {"\n", "c\n"}},
      {"", 5, {}},
      {"only", 1, {"only"}},
      {big, 2, {"line 2998\n", "line 2999\n"}},
      {std::string(5000, 'x') + "\nend\n", 2, {std::string(5000, 'x') + "\n", "end\n"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto got = TailFile(Put(dir, "f.log", c.content), c.n, out);
    EXPECT_EQ(got, c.want) << c.content.substr(0, 20) << " n=" << c.n;
    EXPECT_EQ(out.str(), "");
  }
  auto many = TailFile(Put(dir, "big.log", big), 1000);
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.front(), "line 2000\n");
}

TEST(TailFile, MissingFilePrintsError) {
  std::ostringstream out;
  EXPECT_TRUE(TailFile("/nonexistent/x.log", 10, out).empty());
  EXPECT_EQ(out.str(), "Error: open /nonexistent/x.log: No such file or directory\n");
}

// Output shared between the follow thread and the test.
class SyncStream : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard lock(mu_);
    return str();
  }

 protected:
  int sync() override { return 0; }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int overflow(int c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(TailAndFollow, PrintsTailThenAppendedLines) {
  TempDir dir;
  fs::path f = Put(dir, "agent.log", "one\ntwo\nthree\n");
  SyncStream buf;
  std::ostream out(&buf);
  std::jthread follower([&](std::stop_token st) { TailAndFollow(f, 2, out, st, 20ms); });
  ASSERT_TRUE(WaitFor([&] { return buf.Text() == "two\nthree\n"; })) << buf.Text();
  {
    std::ofstream app(f, std::ios::app);
    app << "four\nfive\n";
  }
  ASSERT_TRUE(WaitFor([&] { return buf.Text() == "two\nthree\nfour\nfive\n"; })) << buf.Text();
  {
    std::ofstream app(f, std::ios::app);
    app << "six\n";
  }
  ASSERT_TRUE(WaitFor([&] { return buf.Text() == "two\nthree\nfour\nfive\nsix\n"; })) << buf.Text();
  follower.request_stop();
}

TEST(FollowFile, MissingFilePrintsErrorAndReturns) {
  std::ostringstream out;
  FollowFile("/nonexistent/y.log", out, std::stop_token{}, 1ms);
  EXPECT_EQ(out.str(), "Error: open /nonexistent/y.log: No such file or directory\n");
}

TEST(InputText, PromptsAndTrimsSharingTheReader) {
  std::istringstream in("  alice \n secret\n");
  std::ostringstream out;
  EXPECT_EQ(InputText("Username", in, out), "alice");
  EXPECT_EQ(InputText("Other", in, out), "secret");  // the typed-ahead line is not lost
  EXPECT_EQ(out.str(), "Username:Other:");
  EXPECT_EQ(InputText("Again", in, out), "");
  EXPECT_EQ(out.str(), "Username:Other:Again:EOF\n");
}

TEST(InputPass, ReadsWithoutEchoOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::ostringstream out;
  auto result = std::async(std::launch::async, [&] { return InputPass("Password", slave, out); });
  // Wait until echo is off before typing, as a person would after seeing the prompt.
  ASSERT_TRUE(WaitFor([&] {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) == 0;
  }));
  ASSERT_EQ(write(master, " s3cr3t \n", 9), 9);
  EXPECT_EQ(result.get(), "s3cr3t");
  EXPECT_EQ(out.str(), "Password:\n");
  // Nothing was echoed back, and echo is on again afterwards.
  pollfd p{master, POLLIN, 0};
  std::string echoed;
  while (poll(&p, 1, 50) > 0) {
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed.find("s3cr3t"), std::string::npos) << echoed;
  termios t{};
  tcgetattr(slave, &t);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  close(master);
  close(slave);
}

TEST(InputPass, NotATerminalPrintsErrorAndReturnsEmpty) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "pw\n", 3), 3);
  std::ostringstream out;
  EXPECT_EQ(InputPass("Password", fds[0], out), "");
  EXPECT_EQ(out.str(), "Password:Inappropriate ioctl for device\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(IsElevated, RootOnly) {
  if (::getuid() != 0) {
    auto r = IsElevated();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    return;
  }
  auto r = IsElevated();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // The same process once it has become an ordinary user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto as_user = IsElevated();
    ::_exit(as_user.ok() && !*as_user ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: elevated as an ordinary user; 2: could not drop root";
}

TEST(Pprint, IndentedJsonOnItsOwnLine) {
  std::ostringstream out;
  ASSERT_TRUE(Pprint(nlohmann::json{{"a", 1}, {"b", {true}}}, out).ok());
  EXPECT_EQ(out.str(), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}\n");
  std::ostringstream out2;
  EXPECT_FALSE(Pprint(nlohmann::json(std::string("\xff\xfe")), out2).ok());
  EXPECT_EQ(out2.str(), "");
}

}  // namespace
}  // namespace tavrolin::util
