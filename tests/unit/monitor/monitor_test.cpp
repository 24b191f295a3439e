// The monitor's counting rules, history and plug commands against a scripted ping, a recording
// plug and waits that only record their length.
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "monitor/monitor.h"

namespace tavrolin::monitor {
namespace {

namespace fs = std::filesystem;
using emodels::MonitorConfig;
using emodels::MonitorLog;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("monitor-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    files_ =
        std::make_unique<emodels::MonitorFiles>((dir_ / "cfg.json").string(), (dir_ / "log.json").string());
    MonitorConfig c = emodels::NewMonitor();
    c.TargetIP = "10.99.5.1";
    c.PlugIP = "10.99.5.2";
    files_->SaveMonitor(c);
  }
  void TearDown() override { fs::remove_all(dir_); }

  MonitorDeps Deps() {
    MonitorDeps d;
    d.files = files_.get();
    d.http = [this](const std::string& url) -> Result<std::string> {
      std::lock_guard lock(mu_);
      urls_.push_back(url);
      if (plug_down_) return Error("connection refused");
      return answer_;
    };
    d.ping = [this](const std::string& target) {
      std::unique_lock lock(mu_);
      EXPECT_EQ(target, "10.99.5.1");
      if (next_ < script_.size()) {
        events_.push_back(script_[next_] ? "ping ok" : "ping fail");
        return bool(script_[next_++]);
      }
      // Script done: hold the loop here until the test has read the files.
      if (!done_set_) {
        done_set_ = true;
        done_.set_value();
        release_cv_.wait(lock, [this] { return released_; });
      }
      return true;
    };
    d.sleep = [this](std::stop_token stop, std::chrono::seconds s) {
      std::lock_guard lock(mu_);
      if (next_ < script_.size() || !done_set_) events_.push_back("wait " + std::to_string(s.count()));
      if (next_ >= script_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return !stop.stop_requested();
    };
    return d;
  }

  // Runs the loop through the ping script and stops it.
  void RunScript(std::vector<bool> script) {
    script_ = std::move(script);
    Monitor m(Deps());
    auto done = done_.get_future();
    m.ManageMonitor(true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    at_end_ = files_->GetMonitorLog();
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    release_cv_.notify_all();
    m.ManageMonitor(false);
    EXPECT_FALSE(m.Running());
    EXPECT_EQ(m.LiveLoops(), 0);
  }
  // The history texts of the log as the script left it (or as it is now, without a script).
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& line : (script_.empty() ? files_->GetMonitorLog() : at_end_).Log)
      out.push_back(line.substr(21));  // after "YYYY/MM/DD hh:mm:ss: "
    return out;
  }

  fs::path dir_;
  std::unique_ptr<emodels::MonitorFiles> files_;
  std::mutex mu_;
  std::vector<bool> script_;
  size_t next_ = 0;
  std::promise<void> done_;
  bool done_set_ = false;
  std::condition_variable release_cv_;
  bool released_ = false;
  MonitorLog at_end_;
  std::vector<std::string> events_, urls_;
  std::string answer_ = "{\"POWER\":\"OFF\"}";
  bool plug_down_ = false;
};

const std::string kCycle = "http://10.99.5.2/cm?cmnd=Backlog+Power+off%3B+Delay+100%3B+Power+on";

TEST_F(MonitorTest, ThirdFailurePowerCyclesThePlugAndWaitsOffAndBootTimes) {
  RunScript({true, false, false, false, true});
  EXPECT_EQ(events_,
            (std::vector<std::string>{"ping ok", "wait 30", "ping fail", "wait 30", "ping fail", "wait 30",
                                      "ping fail", "wait 10", "wait 300", "wait 30", "ping ok", "wait 30"}));
  EXPECT_EQ(urls_, std::vector<std::string>{kCycle});
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Network is active", "Network is Down to 10.99.5.1",
                                               "Rebooting smartplug at 10.99.5.2", "Network is active"}));
  EXPECT_EQ(at_end_.Status, "Up");
  EXPECT_EQ(at_end_.ErrorCount, 0);
}

// A settings file edited by hand with a poll time of 0 and an off time of 0 would ping without
// pause and power-cycle with no off time; the loop keeps to the bounds instead.
TEST_F(MonitorTest, SettingsOutOfBoundsInTheFileAreKeptToTheBounds) {
  MonitorConfig c = files_->GetMonitor();
  c.PollTime = 0;
  c.ErrorLimit = 0;
  c.OffTime = 0;
  c.BootTime = -1;
  files_->SaveMonitor(c);
  RunScript({true, false, true});
  EXPECT_EQ(events_, (std::vector<std::string>{"ping ok", "wait 5", "ping fail", "wait 1", "wait 0", "wait 5",
                                               "ping ok", "wait 5"}));
  EXPECT_EQ(urls_,
            std::vector<std::string>{"http://10.99.5.2/cm?cmnd=Backlog+Power+off%3B+Delay+10%3B+Power+on"});
}

TEST_F(MonitorTest, SuccessWhileUpDoesNotResetTheCount) {
  RunScript({true, false, true, false, true, false});
  EXPECT_EQ(urls_, std::vector<std::string>{kCycle})
      << "third failure counts although pings succeeded between";
  EXPECT_EQ(at_end_.Status, "Down");
  EXPECT_EQ(at_end_.ErrorCount, 0) << "reset by the power cycle";
}

TEST_F(MonitorTest, UnreachablePlugStillResetsTheCountAndWaits) {
  plug_down_ = true;
  RunScript({false, false, false, false});
  EXPECT_EQ(urls_.size(), 1u);
  EXPECT_EQ(at_end_.ErrorCount, 1) << "reset by the power cycle, then one more failure";
  EXPECT_EQ(at_end_.Status, "Down");
}

TEST_F(MonitorTest, FirstSuccessTurnsInactiveToUp) {
  EXPECT_EQ(files_->GetMonitorLog().Status, "Inactive");
  RunScript({true, true});
  EXPECT_EQ(Texts(), std::vector<std::string>{"Network is active"});
  EXPECT_EQ(at_end_.Status, "Up");
}

TEST(MonitorHistory, KeepsTheLastTenOldLinesPlusTheNewOne) {
  MonitorLog l;
  for (int i = 0; i < 11; ++i) l.Log.push_back("old " + std::to_string(i));
  AddHistory(l, "new");
  ASSERT_EQ(l.Log.size(), 11u);
  EXPECT_EQ(l.Log.front(), "old 1");
  EXPECT_EQ(l.Log.back(), "new");
  EXPECT_EQ(HistoryLine(timefmt::Time{}, "x").size(), std::string("2006/01/02 15:04:05: x").size());
}

TEST_F(MonitorTest, PlugCheckAndProgramming) {
  struct Case {
    const char* name;
    std::string answer;
    bool down;
    bool okay;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"state 1", R"({"PowerOnState":1})", false, true, {"SmartPlug - device is working"}},
      {"state 3", R"({"PowerOnState":3})", false, false, {"SmartPlug - detected device needs programming"}},
      {"not json", "<html>", false, false, {}},
      {"no member", R"({"POWER":"ON"})", false, false, {}},
      {"text member", R"({"PowerOnState":"1"})", false, false, {}},
      {"unreachable", "", true, false, {"SmartPlug - device did not respond"}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "log.json");
    answer_ = c.answer;
    plug_down_ = c.down;
    urls_.clear();
    Monitor m(Deps());
    EXPECT_EQ(m.SmartPlugOkay(), c.okay) << c.name;
    EXPECT_EQ(urls_, std::vector<std::string>{"http://10.99.5.2/cm?cmnd=PowerOnState"}) << c.name;
    EXPECT_EQ(Texts(), c.lines) << c.name;
  }

  fs::remove(dir_ / "log.json");
  urls_.clear();
  plug_down_ = false;
  answer_ = R"({"PowerOnState":1})";
  Monitor m(Deps());
  EXPECT_TRUE(m.SmartPlugProgram());
  answer_ = R"({"PowerOnState":0})";
  EXPECT_FALSE(m.SmartPlugProgram());
  EXPECT_EQ(urls_, std::vector<std::string>(2, "http://10.99.5.2/cm?cmnd=PowerOnState+1"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"SmartPlug - device has been programmed",
                                               "SmartPlug - device did not accept program"}));
}

TEST_F(MonitorTest, PlugAddressMustBeIPv4WithAnOptionalPort) {
  for (const std::string addr : {"", "plug.lan", "10.0.0.1/x", "10.0.0.1:0", "10.0.0.1:70000", "10.0.0.1:8a",
                                 "10.0.0.1@evil.example", "[::1]:80", "10.0.0.1:80/../"}) {
    urls_.clear();
    auto r = TasmotaCmd(Deps().http, addr, "PowerOnState");
    EXPECT_FALSE(r.ok()) << addr;
    EXPECT_TRUE(urls_.empty()) << addr;
  }
  for (const std::string addr : {"10.0.0.1", "10.0.0.1:8080"}) EXPECT_TRUE(IsPlugAddress(addr)) << addr;
}

TEST(QueryEscape, EscapesLikeAQueryComponent) {
  EXPECT_EQ(QueryEscape("Backlog Power off; Delay 100; Power on"),
            "Backlog+Power+off%3B+Delay+100%3B+Power+on");
  EXPECT_EQ(QueryEscape("a&b=c/d?e#f%g~h_i-j.k"), "a%26b%3Dc%2Fd%3Fe%23f%25g~h_i-j.k");
}

TEST(MonitorPing, TargetsThatReadAsOptionsAreRefused) {
  for (const std::string target : {"-f", "--help", "", "10.0.0.1 -f", "$(reboot)"}) {
    EXPECT_FALSE(Ping(target)) << target;
  }
}

}  // namespace
}  // namespace tavrolin::monitor
