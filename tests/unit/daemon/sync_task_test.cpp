#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "agent_fixture.h"
#include "core/fileutil.h"
#include "core/labels.h"

namespace tavrolin::daemon::testing {
namespace {

using namespace std::chrono_literals;

class SyncTaskTest : public AgentFixture {};

TEST_F(SyncTaskTest, EarlyEndsInOrder) {
  struct Case {
    const char* name;
    std::function<void(SyncTaskTest&)> setup;
    std::string want;
  } cases[] = {
      {"offline", [](SyncTaskTest& t) { t.host_.internet = false; }, "sync - no Internet - waiting"},
      {"scanning", [](SyncTaskTest& t) { t.state_.SetSync(labels::StatusScanning); },
       "sync - already running"},
      {"no guid", [](SyncTaskTest& t) { t.Edit([](models::Config& c) { c.GUID = ""; }); },
       "sync - no config yet - waiting"},
      {"logged out", [](SyncTaskTest& t) { t.Edit([](models::Config& c) { c.Authenticated = false; }); },
       "sync - not authenticated - waiting"},
      {"no token", [](SyncTaskTest& t) { t.Edit([](models::Config& c) { c.AuthToken = ""; }); },
       "sync - not authenticated - waiting"},
      {"no tunnel", [](SyncTaskTest& t) { t.host_.tunnel = false; }, "sync - no tunnel - waiting"},
  };
  for (const auto& c : cases) {
    SetUp();
    host_.internet = true;
    host_.tunnel = true;
    state_.SetSync(labels::StatusUnknown);
    c.setup(*this);
    std::string sync_before = state_.GetSync();
    Status s = agent_->SyncTask();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_EQ(state_.GetSync(), sync_before) << c.name;
    EXPECT_TRUE(server_.seen().empty()) << c.name;
    EXPECT_EQ(state_.GetInternet(), std::string(c.name) == "offline" ? "Offline" : "Online") << c.name;
    TearDown();
  }
  SetUp();
}

TEST_F(SyncTaskTest, LoggedOutNodeHasItsTunnelStopped) {
  Edit([](models::Config& c) { c.Authenticated = false; });
  agent_->RunSyncTask();
  EXPECT_EQ(host_.stops.load(), 1);
  EXPECT_FALSE(host_.tunnel.load());
  EXPECT_EQ(CountInLog("sync - not authenticated - waiting"), 1);
  EXPECT_FALSE(agent_->TaskRunning().Get());
}

TEST_F(SyncTaskTest, CompleteSyncAppliesSavesAndLogs) {
  server_.OnDownload(FakeConfigServer::Json(DownloadAnswer(2)));
  agent_->RunSyncTask();
  EXPECT_EQ(state_.GetSync(), "Waiting");
  EXPECT_EQ(state_.GetAgent(), "Running");
  EXPECT_EQ(state_.GetTunnel(), "Running");
  EXPECT_EQ(host_.applies.load(), 1);
  EXPECT_EQ(host_.applied.Wireguard.Peers.size(), 2u);
  EXPECT_EQ(host_.notifies.load(), 1);
  EXPECT_EQ(Stored().Wireguard.Peers.size(), 2u);
  std::string log = Log();
  auto complete = log.find("sync - complete - 2 peers in ");
  ASSERT_NE(complete, std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find('s', complete + 29), 2), "s\n");
  auto a = log.find("sync - checking peer node-a"), b = log.find("sync - checking peer node-b"),
       hub = log.find("sync - checking peer srv-hub1");
  EXPECT_TRUE(complete < a && a < b && b < hub) << log;
}

TEST_F(SyncTaskTest, SyncWritesTheConfigOnlyWhenItChanges) {
  auto writes = [&] {
    std::shared_lock lock(config_->ConfigLock);
    return config_->WritesWhileLocked();
  };
  server_.OnDownload(FakeConfigServer::Json(DownloadAnswer(2)));
  ASSERT_TRUE(agent_->SyncTask());
  // The same answer again: only "Updated" can differ (it has whole seconds).
  std::string updated = Stored().Updated;
  size_t before = writes();
  ASSERT_TRUE(agent_->SyncTask());
  EXPECT_EQ(writes() - before, Stored().Updated == updated ? 0u : 1u);
  // A changed answer is written once, not once per save of the sync.
  server_.OnDownload(FakeConfigServer::Json(DownloadAnswer(3)));
  before = writes();
  ASSERT_TRUE(agent_->SyncTask());
  EXPECT_EQ(writes() - before, 1u);
  EXPECT_EQ(Stored().Wireguard.Peers.size(), 3u);
  EXPECT_EQ(fileutil::ReadFile(ConfigPath()).value_or(""),
            models::EncodeConfigFile(config_->GetConfigCopy()));
}

TEST_F(SyncTaskTest, FailedDownloadEndsWaitingWithPeersKept) {
  server_.OnDownload(FakeConfigServer::Json(DownloadAnswer(2)));
  agent_->RunSyncTask();
  server_.OnDownload(FakeConfigServer::Raw("down", 503));
  Status s = agent_->SyncTask();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sync - cannot download config - waiting");
  EXPECT_EQ(state_.GetSync(), "Waiting");
  EXPECT_EQ(Stored().Wireguard.Peers.size(), 2u);
  EXPECT_EQ(CountInLog("returned status code 503"), 1);
}

TEST_F(SyncTaskTest, ConcurrentSyncEndsAlreadyRunning) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool downloading = false;
  server_.OnDownload([&](const httplib::Request&, httplib::Response& r) {
    std::unique_lock lock(mu);
    downloading = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    r.set_content(DownloadAnswer(2).dump(), "application/json");
  });
  std::thread first([&] { agent_->RunSyncTask(); });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return downloading; });
  }
  ASSERT_EQ(state_.GetSync(), "Scanning");
  agent_->RunSyncTask();
  EXPECT_EQ(state_.GetSync(), "Scanning");
  EXPECT_EQ(CountInLog("sync - already running"), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(state_.GetSync(), "Waiting");
  EXPECT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(CountInLog("sync - complete - 2 peers in"), 1);
}

TEST_F(SyncTaskTest, ManySimultaneousSyncsDownloadOnce) {
  // All six start together; the one download is held until the other five have returned, so
  // a second download could only come from a sync that did not see the first one running.
  std::mutex mu;
  std::condition_variable cv;
  int returned = 0;
  server_.OnDownload([&](const httplib::Request&, httplib::Response& r) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return returned == 5; });
    r.set_content(DownloadAnswer(1).dump(), "application/json");
  });
  std::latch start(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      agent_->RunSyncTask();
      {
        std::lock_guard lock(mu);
        ++returned;
      }
      cv.notify_all();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(CountInLog("sync - already running"), 5);
  EXPECT_EQ(state_.GetSync(), "Waiting");
}

}  // namespace
}  // namespace tavrolin::daemon::testing
