// A child process that a test starts by hand. It dies with the test program (PR_SET_PDEATHSIG),
// even when the test program is killed, and is killed and reaped when its owner goes out of
// scope, so no server or agent started by a failed test keeps a port or a test host busy.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavrolin::testing {

// For a child made with fork() or forkpty(): call first thing in the child with the pid the
// parent had before the fork. Asks for SIGKILL when the parent's thread that forked ends (so
// fork from a thread that outlives the child, such as the test's own), and ends the child at once
// if the parent is already gone. Async-signal-safe.
void DieWithParent(pid_t parent);

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
    std::vector<std::string> env;   // extra NAME=value entries over this process's environment
    int stdin_fd = -1;              // handed to the child as 0, 1 and 2 when not -1
    int stdout_fd = -1;
    int stderr_fd = -1;
  };

  ChildProcess() = default;
  // Starts the program (a clean signal mask, default dispositions, PR_SET_PDEATHSIG).
  static Result<ChildProcess> Start(Options opts);
  // Takes over a child started otherwise (forkpty), for the kill and reap at the end.
  static ChildProcess Adopt(pid_t pid);

  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Waits up to limit for the child to end; its wait status, or nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends sig and waits up to grace; then SIGKILL. The wait status (or -1 without a child).
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void KillAndReap();

  pid_t pid_ = -1;
};

}  // namespace tavrolin::testing
