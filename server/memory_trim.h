// Keeping the server's resident memory near what it uses: downloads at thousands of nodes are
// megabytes each, built on many worker threads, and glibc keeps what they free per arena.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrolin::server {

// Few arenas, and large blocks always from mmap (no growing threshold), so that an answer's
// memory goes back to the system when the answer is sent. Call once at start, before threads.
void TuneMalloc();

// Returns freed heap to the system once traffic stops: each interval it reads an activity count
// and trims after an interval without change that followed one with change (once per burst).
class IdleTrimmer {
 public:
  IdleTrimmer(std::function<uint64_t()> activity, std::chrono::milliseconds interval,
              std::function<void()> trim = DefaultTrim);
  ~IdleTrimmer();
  static void DefaultTrim();

 private:
  void Loop(std::stop_token stop);

  std::function<uint64_t()> activity_;
  std::chrono::milliseconds interval_;
  std::function<void()> trim_;
  std::mutex mu_;  // for cv_ only
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts after the members it uses
};

}  // namespace tavrolin::server
