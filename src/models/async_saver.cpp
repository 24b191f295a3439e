#include "models/async_saver.h"

namespace tavrolin::models {

AsyncSaver::AsyncSaver(std::function<void()> save)
    : save_(std::move(save)), worker_([this](std::stop_token st) { Run(st); }) {}

AsyncSaver::~AsyncSaver() {
  Flush();
  worker_.request_stop();
  cv_.notify_all();
}

void AsyncSaver::Request() {
  {
    std::lock_guard lock(mu_);
    ++requested_;
  }
  cv_.notify_all();
}

void AsyncSaver::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = requested_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void AsyncSaver::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return done_ < requested_; });
    if (done_ >= requested_) return;  // stop asked and nothing pending
    const uint64_t upto = requested_;
    lock.unlock();
    try {
      save_();
    } catch (...) {
      // A failed save must not end the process; the next request writes again.
    }
    lock.lock();
    done_ = upto;
    cv_.notify_all();
  }
}

}  // namespace tavrolin::models
