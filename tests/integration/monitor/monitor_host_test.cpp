// The internet monitor on a LAN of test hosts: real ping to a target host that the test unplugs,
// and the stand-in smart plug on port 80 of a third host.
#include <filesystem>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "monitor/monitor.h"
#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::monitor {
namespace {

using testing::ReadWholeFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TestNet;

constexpr char kEdge[] = "10.99.40.1";
constexpr char kTarget[] = "10.99.40.2";
constexpr char kPlug[] = "10.99.40.3";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MonitorHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plug_bin_ = testing::Bin("tests/support/fake_plug/tav-fake-plug");
    TAV_SKIP_UNLESS_HOST_TEST_READY({}, {plug_bin_});
    dir_ = fs::path(::testing::TempDir()) / ("monitor-host-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_path_ = (dir_ / "agent.log").string();
    logging::EnableLogging(log_path_, logging::Level::Debug);

    net_ = std::make_unique<TestNet>();
    ASSERT_TRUE(net_->AddHostsOn("lan", {{"edge", std::string(kEdge) + "/24"},
                                         {"target", std::string(kTarget) + "/24"},
                                         {"plug", std::string(kPlug) + "/24"}})
                    .ok());
    StartPlug("ok");

    files_ = std::make_unique<emodels::MonitorFiles>((dir_ / "monitor-cfg.json").string(),
                                                     (dir_ / "monitor-log.json").string());
    emodels::MonitorConfig c = emodels::NewMonitor();
    c.TargetIP = kTarget;
    c.PlugIP = kPlug;
    c.ErrorLimit = 3;
    c.PollTime = 5;  // the shortest poll the monitor allows
    c.OffTime = 1;
    c.BootTime = 1;
    files_->SaveMonitor(c);
    monitor_ =
        std::make_unique<Monitor>(MonitorDeps{files_.get(), PlugHttpGet({1000ms, 3000ms, 64 * 1024}), Ping});
  }
  void TearDown() override {
    if (monitor_) monitor_->ManageMonitor(false);
    monitor_.reset();
    net_.reset();
    logging::LogToStderr();
    fs::remove_all(dir_);
  }

  void StartPlug(const std::string& mode) {
    if (plug_pid_ > 0) TestNet::Stop(plug_pid_);
    auto spawned = net_->Spawn("plug", {plug_bin_, "--port", "80", "--mode", mode, "--power-on-state", "0"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    plug_pid_ = spawned->pid;
    plug_log_ = spawned->log;
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(plug_log_).find("listening") != std::string::npos; }));
  }
  // Monitor calls from inside the edge host, so ping and the plug requests use its network.
  void InEdge(const std::function<void()>& fn) { ASSERT_TRUE(net_->InNetwork("edge", fn).ok()); }
  std::string Status() { return files_->GetMonitorLog().Status; }
  std::string History() {
    std::string all;
    for (const auto& line : files_->GetMonitorLog().Log) all += line + "\n";
    return all;
  }

  std::unique_ptr<TestNet> net_;
  std::unique_ptr<emodels::MonitorFiles> files_;
  std::unique_ptr<Monitor> monitor_;
  fs::path dir_;
  std::string log_path_, plug_bin_, plug_log_;
  pid_t plug_pid_ = -1;
};

TEST_F(MonitorHostTest, OutageCountsErrorsPowerCyclesThePlugAndRecovers) {
  InEdge([&] { monitor_->ManageMonitor(true); });
  ASSERT_TRUE(Eventually([&] { return Status() == "Up"; }, 20s)) << ReadWholeFile(log_path_);

  ASSERT_TRUE(net_->Run("target", {"ip", "link", "set", "eth0", "down"}).ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "Down"; }, 120s)) << ReadWholeFile(log_path_);
  ASSERT_TRUE(Eventually([&] { return Count(ReadWholeFile(plug_log_), "command: Backlog") >= 1; }, 10s));
  const std::string plug = ReadWholeFile(plug_log_);
  EXPECT_NE(plug.find("command: Backlog Power off; Delay 10; Power on\n"), std::string::npos) << plug;

  const std::string log = ReadWholeFile(log_path_);
  for (const char* line :
       {"Monitor: Ping to 10.99.40.2 failed (1x)", "Monitor: Ping to 10.99.40.2 failed (2x)",
        "Monitor: Ping to 10.99.40.2 failed (3x)", "Monitor: Network is Down to 10.99.40.2",
        "Monitor: Rebooting smartplug at 10.99.40.3"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  std::string history = History();
  EXPECT_NE(history.find(": Network is Down to 10.99.40.2\n"), std::string::npos) << history;
  EXPECT_NE(history.find(": Rebooting smartplug at 10.99.40.3\n"), std::string::npos) << history;
  EXPECT_LE(files_->GetMonitorLog().Log.size(), 11u);

  ASSERT_TRUE(net_->Run("target", {"ip", "link", "set", "eth0", "up"}).ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "Up"; }, 60s)) << ReadWholeFile(log_path_);
  emodels::MonitorLog after = files_->GetMonitorLog();
  EXPECT_EQ(after.ErrorCount, 0);
  ASSERT_FALSE(after.Log.empty());
  EXPECT_NE(after.Log.back().find(": Network is active"), std::string::npos);
  EXPECT_EQ(monitor_->LiveLoops(), 1);
}

TEST_F(MonitorHostTest, PlugThatHangsOrRefusesTimesOutAndIsReported) {
  for (const std::string mode : {"hang", "refuse"}) {
    StartPlug(mode);
    bool okay = true;
    InEdge([&] {
      okay = monitor_->SmartPlugOkay();
      monitor_->RebootSmartPlug();
    });
    EXPECT_FALSE(okay) << mode;
    EXPECT_NE(History().rfind(": SmartPlug - device did not respond\n"), std::string::npos) << mode;
    const std::string log = ReadWholeFile(log_path_);
    EXPECT_NE(log.find("Monitor: Failed to contact Tasmota device at 10.99.40.3"), std::string::npos) << mode;
    EXPECT_NE(log.find("Monitor: Failed to reboot device at 10.99.40.3"), std::string::npos) << mode;
  }
  EXPECT_NE(ReadWholeFile(log_path_).find("deadline exceeded"), std::string::npos)
      << "the hanging plug times out";

  // A plug that needs programming, then accepts it.
  StartPlug("ok");
  bool okay = true, programmed = false;
  InEdge([&] {
    okay = monitor_->SmartPlugOkay();
    programmed = monitor_->SmartPlugProgram();
  });
  EXPECT_FALSE(okay);
  EXPECT_TRUE(programmed);
  const std::string plug = ReadWholeFile(plug_log_);
  EXPECT_NE(plug.find("command: PowerOnState\n"), std::string::npos) << plug;
  EXPECT_NE(plug.find("command: PowerOnState 1\n"), std::string::npos) << plug;
  std::string history = History();
  EXPECT_NE(history.find(": SmartPlug - detected device needs programming\n"), std::string::npos) << history;
  EXPECT_NE(history.find(": SmartPlug - device has been programmed\n"), std::string::npos) << history;
}

TEST_F(MonitorHostTest, RestartDuringAWaitLeavesExactlyOneLoop) {
  emodels::MonitorConfig c = files_->GetMonitor();
  c.PollTime = 600;  // the loop sits in its wait after the first ping
  files_->SaveMonitor(c);
  InEdge([&] { monitor_->ManageMonitor(true); });
  ASSERT_TRUE(Eventually([&] { return Status() == "Up"; }, 20s)) << ReadWholeFile(log_path_);

  InEdge([&] { monitor_->ManageMonitor(true); });
  EXPECT_TRUE(monitor_->Running());
  EXPECT_EQ(monitor_->LiveLoops(), 1);
  ASSERT_TRUE(Eventually([&] { return Count(ReadWholeFile(log_path_), "Monitor is starting") == 2; }));
  EXPECT_EQ(monitor_->LiveLoops(), 1);

  monitor_->ManageMonitor(false);  // returns once the loop has ended, although it was waiting
  EXPECT_FALSE(monitor_->Running());
  EXPECT_EQ(monitor_->LiveLoops(), 0);
  EXPECT_NE(ReadWholeFile(log_path_).find("Monitor has stopped"), std::string::npos);
}

}  // namespace
}  // namespace tavrolin::monitor
