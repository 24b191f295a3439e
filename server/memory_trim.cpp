#include "server/memory_trim.h"

#include <malloc.h>

namespace tavrolin::server {

void TuneMalloc() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void IdleTrimmer::DefaultTrim() {
  malloc_trim(0);
}

IdleTrimmer::IdleTrimmer(std::function<uint64_t()> activity, std::chrono::milliseconds interval,
                         std::function<void()> trim)
    : activity_(std::move(activity)),
      interval_(interval),
      trim_(std::move(trim)),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

IdleTrimmer::~IdleTrimmer() {
  thread_.request_stop();
}

void IdleTrimmer::Loop(std::stop_token stop) {
  uint64_t last = activity_();
  bool busy = false;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    const uint64_t now = activity_();
    if (now != last) {
      busy = true;
    } else if (busy) {
      busy = false;
      trim_();
    }
    last = now;
  }
}

}  // namespace tavrolin::server
