// Runs a store's file save on a task of its own. Requests made while a save is pending are
// merged (the save writes the store's state at the time it runs), so saves never pile up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrolin::models {

class AsyncSaver {
 public:
  explicit AsyncSaver(std::function<void()> save);
  ~AsyncSaver();  // finishes a pending save, then stops
  AsyncSaver(const AsyncSaver&) = delete;
  AsyncSaver& operator=(const AsyncSaver&) = delete;

  // Asks for a save and returns at once.
  void Request();
  // Waits until every save requested before this call has been written.
  void Flush();

 private:
  void Run(std::stop_token stop);

  std::function<void()> save_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t requested_ = 0;  // guarded by mu_
  uint64_t done_ = 0;       // guarded by mu_
  std::jthread worker_;     // last: starts after the fields above exist
};

}  // namespace tavrolin::models
