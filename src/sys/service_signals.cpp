#include "sys/service_signals.h"

#include <pthread.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <thread>

namespace tavrolin::sys {
namespace {

struct Hub {
  std::mutex mu;
  std::map<int, std::function<void(int)>> subscribers;
  int next_id = 1;
  bool installed = false;
};

Hub& GetHub() {
  static Hub* hub = new Hub();  // never destroyed: the waiter thread outlives static teardown
  return *hub;
}

void Dispatch(int sig) {
  std::map<int, std::function<void(int)>> copy;
  {
    std::lock_guard lock(GetHub().mu);
    copy = GetHub().subscribers;
  }
  for (auto& [id, fn] : copy) fn(sig);
}

}  // namespace

void InstallSignalHub() {
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (hub.installed) return;
  hub.installed = true;
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) Dispatch(sig);
    }
  }).detach();
}

int SubscribeSignals(std::function<void(int)> fn) {
  InstallSignalHub();
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  int id = hub.next_id++;
  hub.subscribers[id] = std::move(fn);
  return id;
}

void UnsubscribeSignals(int id) {
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  hub.subscribers.erase(id);
}

void DispatchSignalForTest(int signal) {
  Dispatch(signal);
}

}  // namespace tavrolin::sys
