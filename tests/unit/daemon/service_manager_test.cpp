#include "sys/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_process_runner.h"
#include "sys/service_signals.h"

namespace tavrolin::sys {
namespace {

namespace fs = std::filesystem;

ServiceConfig AgentLikeConfig() {
  ServiceConfig c;
  c.name = "tavtest";
  c.display_name = "Test Agent";
  c.dependencies = {"Requires=network.target", "After=network-online.target syslog.target"};
  c.options = {{"Restart", "on-success"}, {"SuccessExitStatus", "1 2 8 SIGKILL"}};
  c.executable = "/usr/bin/tav test";
  return c;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("svc-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  testing::FakeProcessRunner runner_;
};

TEST_F(ServiceManagerTest, UnitTextPutsSettingsInTheirSections) {
  std::string t = ServiceUnitText(AgentLikeConfig());
  auto unit = t.find("[Unit]\n"), service = t.find("\n[Service]\n"), install = t.find("\n[Install]\n");
  ASSERT_NE(unit, std::string::npos);
  ASSERT_NE(service, std::string::npos);
  ASSERT_NE(install, std::string::npos);
  auto in = [&](const std::string& line, size_t from, size_t to) {
    auto p = t.find("\n" + line + "\n");
    return p != std::string::npos && p >= from && p < to;
  };
  EXPECT_TRUE(in("Description=Test Agent", unit, service));
  EXPECT_TRUE(in("Requires=network.target", unit, service));
  EXPECT_TRUE(in("After=network-online.target syslog.target", unit, service));
  EXPECT_TRUE(in("Restart=on-success", service, install));
  EXPECT_TRUE(in("SuccessExitStatus=1 2 8 SIGKILL", service, install));
  // A path with a space is quoted so systemd does not split it.
  EXPECT_TRUE(in("ExecStart=\"/usr/bin/tav test\"", service, install));
  EXPECT_TRUE(in("WantedBy=multi-user.target", install, t.size()));
}

TEST_F(ServiceManagerTest, InstallWritesUnitAndEnablesIt) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string());
  ASSERT_TRUE(m.Install());
  std::ifstream in(m.UnitPath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, ServiceUnitText(AgentLikeConfig()));
  EXPECT_EQ(fs::status(m.UnitPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(runner_.calls(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable tavtest.service"}));
  // A second install refuses to overwrite.
  auto again = m.Install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Init already exists: " + m.UnitPath());
}

TEST_F(ServiceManagerTest, ActionsOnMissingServiceFailWithoutRunningSystemctl) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string());
  EXPECT_FALSE(m.Start());
  EXPECT_FALSE(m.Stop());
  EXPECT_FALSE(m.Restart());
  EXPECT_FALSE(m.Uninstall());
  EXPECT_FALSE(m.GetStatus().ok());
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ServiceManagerTest, ActionsRunSystemctlAndReportFailures) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string());
  ASSERT_TRUE(m.Install());
  runner_.ClearCalls();
  EXPECT_TRUE(m.Start());
  EXPECT_TRUE(m.Restart());
  runner_.OnOutput("systemctl stop tavtest.service", "Access denied\n", 4);
  auto s = m.Stop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 4: Access denied");
  EXPECT_TRUE(m.Uninstall());
  EXPECT_FALSE(fs::exists(m.UnitPath()));
  EXPECT_EQ(runner_.calls(),
            (std::vector<std::string>{"systemctl start tavtest.service", "systemctl restart tavtest.service",
                                      "systemctl stop tavtest.service", "systemctl disable tavtest.service",
                                      "systemctl daemon-reload"}));
}

TEST_F(ServiceManagerTest, StatusMapsSystemdStates) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string());
  ASSERT_TRUE(m.Install());
  struct Case {
    std::string out;
    int code;
    bool ok;
    ServiceStatus want;
  } cases[] = {
      {"active\n", 0, true, ServiceStatus::kRunning},   {"activating\n", 3, true, ServiceStatus::kRunning},
      {"inactive\n", 3, true, ServiceStatus::kStopped}, {"failed\n", 3, true, ServiceStatus::kStopped},
      {"garbage\n", 4, false, ServiceStatus::kUnknown},
  };
  for (const auto& c : cases) {
    testing::FakeProcessRunner r;
    r.OnOutput("systemctl is-active tavtest.service", c.out, c.code);
    ServiceManager mm(AgentLikeConfig(), r, dir_.string());
    auto st = mm.GetStatus();
    EXPECT_EQ(st.ok(), c.ok) << c.out;
    if (c.ok && st.ok()) {
      EXPECT_EQ(*st, c.want) << c.out;
    }
  }
}

class RecordingProgram : public ServiceProgram {
 public:
  Status Start() override {
    started = true;
    return Ok();
  }
  Status Stop() override {
    stopped = true;
    return Ok();
  }
  std::atomic<bool> started{false}, stopped{false};
};

TEST_F(ServiceManagerTest, RunCallsStartThenStopOnSignal) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string());
  RecordingProgram p;
  std::thread t([&] { EXPECT_TRUE(m.Run(p)); });
  while (!p.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(p.stopped);
  // Give Run time to subscribe before the signal is dispatched.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DispatchSignalForTest(SIGTERM);
  t.join();
  EXPECT_TRUE(p.stopped);
}

TEST_F(ServiceManagerTest, RunEndsOnStopRequest) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string());
  RecordingProgram p;
  std::thread t([&] { EXPECT_TRUE(m.Run(p)); });
  while (!p.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m.RequestStop();
  t.join();
  EXPECT_TRUE(p.stopped);
}

}  // namespace
}  // namespace tavrolin::sys
