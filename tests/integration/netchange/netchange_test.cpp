// A machine that moves to another network syncs at once: the agent in a test host sees its
// default route change and starts a sync within seconds, and a flapping route does not make it
// sync over and over.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/build_tree.h"
#include "support/files.h"
#include "support/prom_text.h"
#include "support/testhost.h"

namespace tavrolin::testing {
namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Seconds of the day of each "network changed" line ("2026/12/15 22:05:24 sync - ...").
std::vector<int> ChangeSyncSeconds(const std::string& log) {
  std::vector<int> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!Contains(line, "sync - network changed") || line.size() < 19) continue;
    out.push_back(std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
                  std::stoi(line.substr(17, 2)));
  }
  return out;
}

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    agent_ = testing::Bin("apps/tavrolin/tavrolin");
    if (!std::filesystem::exists(agent_)) GTEST_SKIP() << "not built: " << agent_;
    // The internet probes go to a closed port of the host itself, so every sync ends early
    // with one "no Internet" line: a count of syncs.
    ::setenv("TAVROLIN_PROBE_URL1", "http://10.84.0.2:9/", 1);
    ::setenv("TAVROLIN_PROBE_URL2", "http://10.84.0.2:9/", 1);
    ::setenv("TAVROLIN_PROBE_SITE", "10.84.0.2:9", 1);
    ::setenv("TAVROLIN_DEFAULT_CONFIG_SERVER", "http://10.84.0.2:9", 1);
    ::unsetenv("INVOCATION_ID");
    ASSERT_TRUE(net_.AddHost("laptop").ok());
    auto dev = net_.Link("laptop", "lan", "10.84.0.2/24");
    ASSERT_TRUE(dev.ok());
    dev_ = *dev;
    ASSERT_TRUE(net_.Route("laptop", "default", "10.84.0.1").ok());
    auto spawned = net_.Spawn("laptop", {agent_, "run"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    spawned_ = *spawned;
    // The first (timer) sync has run: the watcher is up from here on.
    ASSERT_TRUE(Eventually([&] { return Syncs() >= 1; }, 30s)) << Log();
  }

  std::string Log() {
    return ReadWholeFile("/proc/" + std::to_string(net_.HolderPid("laptop")) +
                         "/root/var/log/tavrolin/tavrolin.log");
  }
  int Syncs() { return Count(Log(), "sync - no Internet - waiting"); }
  int NetworkSyncs() { return Count(Log(), "sync - network changed"); }

  TestNet net_;
  std::string agent_, dev_;
  Spawned spawned_;
};

TEST_F(NetworkChangeTest, DefaultRouteChangeStartsASyncAndFlappingDoesNotStorm) {
  int before = Syncs();
  ASSERT_TRUE(net_.Route("laptop", "default", "10.84.0.3").ok());
  EXPECT_TRUE(Eventually([&] { return Syncs() > before; }, 5s)) << "no sync after the route change\n"
                                                                << Log();
  EXPECT_EQ(NetworkSyncs(), 1) << Log();
  EXPECT_TRUE(Contains(Log(), "sync - network changed (default route of " + dev_ + ")")) << Log();

  // Twenty changes in a few seconds: one sync soon after the burst begins, then at most one
  // per gap (5 s), never one per change.
  std::this_thread::sleep_for(6s);  // past the gap of the sync above
  int net_before = NetworkSyncs();
  int syncs_before = Syncs();
  auto burst_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(net_.Route("laptop", "default", i % 2 ? "10.84.0.1" : "10.84.0.3").ok());
    std::this_thread::sleep_for(200ms);
  }
  auto burst = std::chrono::steady_clock::now() - burst_start;
  std::this_thread::sleep_for(7s);  // room for the one sync the gap allows after the burst
  int extra = NetworkSyncs() - net_before;
  int allowed = 2 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(burst).count() / 5);
  EXPECT_GE(extra, 1) << Log();
  EXPECT_LE(extra, allowed) << Log();
  EXPECT_EQ(Syncs() - syncs_before, extra) << "syncs other than the network-change ones\n" << Log();
  auto times = ChangeSyncSeconds(Log());
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 4) << "network syncs closer than the gap\n" << Log();
  }

  // An address on a LAN interface counts too.
  std::this_thread::sleep_for(5s);
  int addr_before = NetworkSyncs();
  ASSERT_TRUE(net_.Exec("laptop", {"ip", "addr", "add", "10.84.0.20/24", "dev", dev_}).ok());
  EXPECT_TRUE(Eventually([&] { return NetworkSyncs() > addr_before; }, 5s)) << Log();
  EXPECT_TRUE(Contains(Log(), "(address of " + dev_ + ")")) << Log();
}

// `tavrolin metrics` from the running agent, as root and as an ordinary user (who may read it:
// nothing in it is secret).
TEST_F(NetworkChangeTest, MetricsCountTheSyncs) {
  for (const std::vector<std::string>& who :
       {std::vector<std::string>{},
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}}) {
    std::vector<std::string> argv = who;
    argv.insert(argv.end(), {agent_, "metrics"});
    auto r = net_.Exec("laptop", argv);
    ASSERT_TRUE(r.ok()) << r.combined;
    auto m = ParsePromText(r.out);
    ASSERT_TRUE(m.ok()) << m.error().message() << "\n" << r.out;
    auto runs = m->Value("tavrolin_syncs_total");
    ASSERT_TRUE(runs.ok());
    EXPECT_GE(*runs, 1);
    // Each of these syncs ended early (no Internet).
    EXPECT_EQ(*m->Value("tavrolin_sync_failures_total"), *runs);
    EXPECT_GT(*m->Value("tavrolin_last_sync_timestamp_seconds"), 0);
    EXPECT_EQ(*m->Value("tavrolin_peers"), 0);
  }
}

}  // namespace
}  // namespace tavrolin::testing
