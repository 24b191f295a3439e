// The hand-started test child: gone with its owner, and gone with the test program.
#include "support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>

namespace tavrolin::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, OwnerKillsAndReapsItsChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::Start({{"sleep", "60"}});
    ASSERT_TRUE(child.ok()) << child.error().message();
    pid = child->pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: no zombie left, and the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, ExitStatusEnvironmentAndStop) {
  auto exits = ChildProcess::Start({{"sh", "-c", "exit $TAV_CHILD_CODE"}, {"TAV_CHILD_CODE=7"}});
  ASSERT_TRUE(exits.ok());
  auto status = exits->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_FALSE(exits->running());

  auto sleeper = ChildProcess::Start({{"sleep", "60"}});
  ASSERT_TRUE(sleeper.ok());
  EXPECT_FALSE(sleeper->Wait(50ms).has_value());
  int stopped = sleeper->Stop();
  EXPECT_TRUE(WIFSIGNALED(stopped) && WTERMSIG(stopped) == SIGTERM) << stopped;

  // A child that ignores SIGTERM is killed after the grace period.
  auto stubborn = ChildProcess::Start({{"sh", "-c", "trap '' TERM; echo ready; sleep 60"}});
  ASSERT_TRUE(stubborn.ok());
  std::this_thread::sleep_for(200ms);  // let the shell set its trap first
  int killed = stubborn->Stop(SIGTERM, 300ms);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;

  auto missing = ChildProcess::Start({{"/nonexistent/program"}});
  ASSERT_TRUE(missing.ok());
  auto gone = missing->Wait(30s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(WEXITSTATUS(*gone), 127);
}

// A test program killed outright runs no destructor: the child must die with it all the same.
TEST(ChildProcess, DiesWithTheTestProgramKilledOutright) {
  // Orphans come back to us, so the grandchild's end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The stand-in test program: starts a child, reports its pid, waits to be killed.
    auto child = ChildProcess::Start({{"sleep", "60"}});
    pid_t pid = child.ok() ? child->pid() : -1;
    if (::write(ends[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(ends[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ends[0]);
  ASSERT_GT(grandchild, 0);
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  // Without the death signal the child would sleep on: wait a bounded time, then clean up.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 2000 && ended == 0; ++i) {
    ended = ::waitpid(grandchild, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ended, grandchild) << "the child outlived its test program";
  // Killed by the death signal, or, when the program was gone before the child could ask for
  // it, ended on its own check of the parent (status 127) before it ran anything.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 127))
      << status;
}

}  // namespace
}  // namespace tavrolin::testing
