// Request-level tests of the internet monitor's settings page: stored values and their
// defaults, the monitor switch, and the plug's check, program, check sequence.
#include <mutex>
#include <string>
#include <vector>

#include "site_fixture.h"

namespace tavrolin::web {
namespace {

class MonitorConfigTest : public SiteTest {
 protected:
  void StartPage(std::vector<bool> plug_answers = {}) {
    files_ = std::make_unique<emodels::MonitorFiles>((dir_ / "monitor-cfg.json").string(),
                                                     (dir_ / "monitor-log.json").string());
    plug_answers_ = std::move(plug_answers);
    SiteDeps d = Deps();
    d.monitor_files = files_.get();
    d.services.monitor_running = [this] { return monitoring_.load(); };
    d.services.monitor_manage = [this](bool on) {
      Note(on ? "monitor-on" : "monitor-off");
      monitoring_ = on;
    };
    d.services.plug_okay = [this] {
      Note("okay");
      std::lock_guard lock(mu_);
      if (plug_answers_.empty()) return true;
      bool a = plug_answers_.front();
      plug_answers_.erase(plug_answers_.begin());
      return a;
    };
    d.services.plug_program = [this] {
      Note("program");
      return true;
    };
    d.services.plug_reboot = [this] { Note("reboot"); };
    StartSignedIn(std::move(d));
  }
  httplib::Result Post(const std::string& body) { return PostForm("/monitor/config", body); }

  std::unique_ptr<emodels::MonitorFiles> files_;
  std::mutex mu_;  // guards plug_answers_
  std::vector<bool> plug_answers_;
  std::atomic<bool> monitoring_{false};
};

TEST_F(MonitorConfigTest, SavedValuesAndTheirDefaults) {
  struct Case {
    std::string body;
    emodels::MonitorConfig want;  // Updated is not compared
  };
  auto cfg = [](std::string name, std::string plug, std::string target, int poll, int limit, int off,
                int boot) {
    emodels::MonitorConfig c;
    c.Name = name;
    c.PlugIP = plug;
    c.TargetIP = target;
    c.PollTime = poll;
    c.ErrorLimit = limit;
    c.OffTime = off;
    c.BootTime = boot;
    return c;
  };
  const std::vector<Case> cases = {
      {"name=+Modem+&plugip=192.168.1.9&targetip=9.9.9.9&polltime=15&errorlimit=5&offtime=20&boottime=120",
       cfg("Modem", "192.168.1.9", "9.9.9.9", 15, 5, 20, 120)},
      {"name=p&plugip=192.168.1.9&targetip=&polltime=abc&errorlimit=&offtime=1.5&boottime=99999999999",
       cfg("p", "192.168.1.9", "1.1.1.1", 30, 3, 10, 300)},
      // A target that is no address is replaced.
      {"name=p&plugip=10.1.2.3:8080&targetip=example.net&polltime=+7+&errorlimit=2&offtime=3&boottime=4",
       cfg("p", "10.1.2.3:8080", "1.1.1.1", 7, 2, 3, 4)},
  };
  StartPage();
  for (const auto& c : cases) {
    auto r = Post(c.body + "&action=update");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/monitor/config");
    emodels::MonitorConfig got = files_->GetMonitor();
    EXPECT_EQ(got.Updated, timefmt::Time(std::chrono::seconds(clock_.load())));
    got.Updated = {};
    EXPECT_EQ(got, c.want) << c.body;
  }
  auto r = Post("name=x&plugip=192.168.1.9&action=save");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Location"), "/tools");
}

// A poll time of 0 would ping without pause, an error limit of 0 power-cycle at every failure,
// and the plug must be a LAN device: such a form is shown again with the reasons, and neither
// stored nor sent to the plug.
TEST_F(MonitorConfigTest, SettingsOutOfBoundsAndForeignPlugAddressesAreRefused) {
  StartPage();
  const emodels::MonitorConfig before = files_->GetMonitor();
  struct Case {
    std::string body;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"plugip=192.168.1.9&polltime=0", {"Ping every 5 to 3600 seconds."}},
      {"plugip=192.168.1.9&errorlimit=0", {"Failed pings before a power cycle: 1 to 100."}},
      {"plugip=192.168.1.9&offtime=0&boottime=86400",
       {"Keep the power off for 1 to 600 seconds.", "Allow 0 to 3600 seconds for the device to boot."}},
      {"plugip=plug.lan",
       {"Smart-plug address &quot;plug.lan&quot;: must be a private LAN IPv4 address (10.x.x.x, "
        "172.16-31.x.x or "
        "192.168.x.x)."}},
      {"plugip=127.0.0.1:80", {"Smart-plug address &quot;127.0.0.1:80&quot;: must be a private LAN IPv4"}},
      {"plugip=224.0.0.1", {"Smart-plug address &quot;224.0.0.1&quot;: must be a private LAN IPv4"}},
      {"plugip=8.8.8.8&polltime=3601",
       {"Smart-plug address &quot;8.8.8.8&quot;: must be", "Ping every 5 to 3600 seconds."}},
  };
  for (const auto& c : cases) {
    auto r = Post("name=p&" + c.body + "&action=update");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_NE(r->body.find("id=\"errors\""), std::string::npos) << c.body;
    for (const auto& m : c.messages) EXPECT_NE(r->body.find(m), std::string::npos) << c.body << "\n" << m;
    // The typed values stay in the form.
    EXPECT_NE(r->body.find("Internet Monitor"), std::string::npos);
    EXPECT_EQ(files_->GetMonitor(), before) << c.body;
  }
  EXPECT_TRUE(TakeCalls().empty()) << "the plug was asked about a refused setting";
  // The bounds themselves are accepted.
  auto ok = Post("name=p&plugip=172.16.0.9&polltime=5&errorlimit=100&offtime=600&boottime=0&action=update");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(files_->GetMonitor().PollTime, 5);
}

TEST_F(MonitorConfigTest, ThePlugIsProgrammedOnlyWhenItsCheckFails) {
  StartPage({true, false, false});
  ASSERT_TRUE(Post("plugip=192.168.1.9&action=update&monitor=true"));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"monitor-on", "okay"}));
  ASSERT_TRUE(Post("plugip=192.168.1.9&action=update&monitor=true"));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"okay", "program", "okay"}));
}

TEST_F(MonitorConfigTest, MonitorSwitchAndPlugActions) {
  const std::vector<ActionCase> cases = {
      // Without the "monitor" field a running monitor stops, whatever the action.
      {"action=close", true, {"monitor-off"}, "/tools"},
      {"action=close&monitor=true", false, {"monitor-on"}, "/tools"},
      {"action=close&monitor=true", true, {}, "/tools"},
      {"action=plug-prog&monitor=true", true, {"program"}, "/monitor/config"},
      {"action=plug-stat&monitor=true", true, {"okay"}, "/monitor/config"},
      {"action=plug-reboot&monitor=true", true, {"reboot"}, "/monitor/config"},
      {"action=other", false, {}, "/monitor/config"},
  };
  StartPage();
  CheckActions("/monitor/config", cases, [this](bool on) { monitoring_ = on; });
}

TEST_F(MonitorConfigTest, PageShowsSettingsHistoryAndTheRebootConfirmation) {
  StartPage();
  emodels::MonitorConfig c = files_->GetMonitor();
  c.PlugIP = "192.168.1.9";
  files_->SaveMonitor(c);
  emodels::MonitorLog l = files_->GetMonitorLog();
  l.Log = {"2026/12/16 01:00:00: Ping failed", "2026/12/16 01:00:30: <b>Power cycled</b>"};
  files_->SaveMonitorLog(l);
  auto r = GetPage("/monitor/config");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  for (const char* want : {"Internet Monitor", "Smart-Plug Name", "href=\"http://192.168.1.9\"",
                           "value=\"8.8.8.8\"", "value=\"300\"", "Are you sure you want to reboot power?",
                           "Ping failed", "&lt;b&gt;Power cycled&lt;/b&gt;"}) {
    EXPECT_NE(r->body.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace tavrolin::web
