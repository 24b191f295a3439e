#include "idserver/alert_queue.h"

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrolin::idserver {
namespace {

using namespace std::chrono_literals;

models::Alert Named(const std::string& id) {
  models::Alert a;
  a.ID = id;
  return a;
}

// A sender that records what it sends and on which threads; the first call can be held.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> sent;
  std::set<std::thread::id> threads;
  std::atomic<int> in_call{0};
  std::atomic<int> most_at_once{0};
  std::promise<void> first_entered;
  std::shared_future<void> release;
  bool hold_first = false;

  AlertQueue::Sender Sender() {
    return [this](const models::Alert& a) {
      const int now = ++in_call;
      int seen = most_at_once;
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      bool first = false;
      {
        std::lock_guard lock(mu);
        first = sent.empty();
        sent.push_back(a.ID);
        threads.insert(std::this_thread::get_id());
      }
      if (first && hold_first) {
        first_entered.set_value();
        release.wait();
      }
      --in_call;
    };
  }
};

// A recorder whose first call waits until Release.
struct HeldRecorder : Recorder {
  std::promise<void> released;
  HeldRecorder() {
    hold_first = true;
    release = released.get_future().share();
  }
  void Release() { released.set_value(); }
};

// Pushes "a0" and returns once the sender holds it: what comes next waits in the queue.
void PushHeld(AlertQueue& queue, HeldRecorder& rec) {
  queue.Push(Named("a0"));
  rec.first_entered.get_future().wait();
}

TEST(AlertQueue, FullQueueDropsTheOldestWaitingAlertAndOneThreadSends) {
  HeldRecorder rec;
  AlertQueue queue(rec.Sender(), 3);
  PushHeld(queue, rec);
  for (int i = 1; i <= 5; ++i) queue.Push(Named("a" + std::to_string(i)));
  rec.Release();
  queue.WaitIdle();

  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"a0", "a3", "a4", "a5"}));
  EXPECT_EQ(rec.threads.size(), 1u);
  EXPECT_EQ(rec.most_at_once, 1);
}

TEST(AlertQueue, StopSendsWhatIsQueuedAndLaterAlertsWaitForStart) {
  HeldRecorder rec;
  AlertQueue queue(rec.Sender());
  PushHeld(queue, rec);
  queue.Push(Named("a1"));
  queue.Push(Named("a2"));
  std::thread stopper([&] { queue.Stop(30s); });
  rec.Release();
  stopper.join();
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.sent, (std::vector<std::string>{"a0", "a1", "a2"}));
  }

  queue.Push(Named("late"));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.sent.size(), 3u) << "sent while stopped";
  }
  queue.Start();
  queue.WaitIdle();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.sent.back(), "late");
}

// With no time left, Stop ends after the call in progress and drops the waiting alerts.
TEST(AlertQueue, StopWithoutBudgetDropsWaitingAlerts) {
  HeldRecorder rec;
  AlertQueue queue(rec.Sender());
  PushHeld(queue, rec);
  queue.Push(Named("a1"));
  std::thread stopper([&] { queue.Stop(0ms); });
  // The sender is held, so only Stop can empty the queue.
  while (queue.Pending() != 0) std::this_thread::sleep_for(5ms);
  rec.Release();
  stopper.join();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"a0"}));
}

}  // namespace
}  // namespace tavrolin::idserver
