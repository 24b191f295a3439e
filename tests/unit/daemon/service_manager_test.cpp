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
    vendor_ = dir_.string() + "-vendor";
    fs::create_directories(vendor_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(vendor_);
  }
  fs::path dir_, vendor_;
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
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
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
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
  EXPECT_FALSE(m.Start());
  EXPECT_FALSE(m.Stop());
  EXPECT_FALSE(m.Restart());
  EXPECT_FALSE(m.Uninstall());
  EXPECT_FALSE(m.GetStatus().ok());
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ServiceManagerTest, ActionsRunSystemctlAndReportFailures) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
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
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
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
    ServiceManager mm(AgentLikeConfig(), r, dir_.string(), vendor_.string());
    auto st = mm.GetStatus();
    EXPECT_EQ(st.ok(), c.ok) << c.out;
    if (c.ok && st.ok()) {
      EXPECT_EQ(*st, c.want) << c.out;
    }
  }
}

// The package ships the unit: install and uninstall only switch it on and off, and a disabled,
// stopped unit counts as not installed so that `tavrolin install` enables it again.
TEST_F(ServiceManagerTest, PackagedUnitIsEnabledAndDisabledInPlace) {
  const std::string packaged = (vendor_ / "tavtest.service").string();
  std::ofstream(packaged) << ServiceUnitText(AgentLikeConfig());
  bool enabled = false, active = false;
  runner_.Otherwise([&](const Command& cmd) {
    std::string line;
    for (const auto& w : cmd.argv) line += (line.empty() ? "" : " ") + w;
    ProcessResult r;
    r.exit_code = 0;
    if (line == "systemctl enable tavtest.service") enabled = true;
    if (line == "systemctl disable tavtest.service") enabled = false;
    if (line == "systemctl start tavtest.service") active = true;
    if (line == "systemctl stop tavtest.service") active = false;
    if (line == "systemctl is-enabled --quiet tavtest.service") r.exit_code = enabled ? 0 : 1;
    if (line == "systemctl is-active --quiet tavtest.service") r.exit_code = active ? 0 : 3;
    if (line == "systemctl is-active tavtest.service") {
      r.out = active ? "active\n" : "inactive\n";
      r.exit_code = active ? 0 : 3;
    }
    return r;
  });
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
  EXPECT_FALSE(m.GetStatus().ok());  // shipped but disabled
  EXPECT_FALSE(m.Start());
  ASSERT_TRUE(m.Install());
  EXPECT_FALSE(fs::exists(m.UnitPath()));  // no copy that would hide the package's unit
  ASSERT_TRUE(m.GetStatus().ok());
  EXPECT_EQ(*m.GetStatus(), ServiceStatus::kStopped);
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(*m.GetStatus(), ServiceStatus::kRunning);
  ASSERT_TRUE(m.Stop());
  ASSERT_TRUE(m.Uninstall());
  EXPECT_TRUE(fs::exists(packaged));
  EXPECT_FALSE(m.GetStatus().ok());
  // A unit written by install takes precedence over the packaged one.
  ServiceManager own(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
  std::ofstream(own.UnitPath()) << "x";
  runner_.ClearCalls();
  EXPECT_TRUE(own.GetStatus().ok());
  EXPECT_EQ(runner_.calls(), (std::vector<std::string>{"systemctl is-active tavtest.service"}));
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
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
  RecordingProgram p;
  std::thread t([&] { EXPECT_TRUE(m.Run(p)); });
  // Run subscribes to the signals before it starts the program, so once started the signal counts.
  while (!p.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(p.stopped);
  DispatchSignalForTest(SIGTERM);
  t.join();
  EXPECT_TRUE(p.stopped);
}

TEST_F(ServiceManagerTest, RunEndsOnStopRequest) {
  ServiceManager m(AgentLikeConfig(), runner_, dir_.string(), vendor_.string());
  RecordingProgram p;
  std::thread t([&] { EXPECT_TRUE(m.Run(p)); });
  while (!p.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m.RequestStop();
  t.join();
  EXPECT_TRUE(p.stopped);
}

}  // namespace
}  // namespace tavrolin::sys
