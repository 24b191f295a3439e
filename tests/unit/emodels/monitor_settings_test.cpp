// The monitor settings' bounds and the smart plug's address: what the settings page refuses,
// and what the monitor loop makes of a file edited by hand.
#include <gtest/gtest.h>

#include "emodels/monitor_files.h"

namespace tavrolin::emodels {
namespace {

TEST(MonitorSettings, DefaultsAreWithinTheBounds) {
  EXPECT_TRUE(CheckMonitorConfig(NewMonitor(), "10.64.0.0/16").empty());
  const MonitorConfig fresh = NewMonitor();
  EXPECT_EQ(BoundedMonitor(fresh), fresh);
}

TEST(MonitorSettings, NumbersOutOfBoundsAreRefusedWithTheirMessage) {
  struct Case {
    int MonitorConfig::*member;
    int value;
    const char* field;  // empty: accepted
    const char* message;
  };
  const std::vector<Case> cases = {
      {&MonitorConfig::PollTime, 0, "polltime", "Ping every 5 to 3600 seconds."},
      {&MonitorConfig::PollTime, 4, "polltime", "Ping every 5 to 3600 seconds."},
      {&MonitorConfig::PollTime, 5, "", ""},
      {&MonitorConfig::PollTime, 3600, "", ""},
      {&MonitorConfig::PollTime, 3601, "polltime", "Ping every 5 to 3600 seconds."},
      {&MonitorConfig::PollTime, -30, "polltime", "Ping every 5 to 3600 seconds."},
      {&MonitorConfig::ErrorLimit, 0, "errorlimit", "Failed pings before a power cycle: 1 to 100."},
      {&MonitorConfig::ErrorLimit, 1, "", ""},
      {&MonitorConfig::ErrorLimit, 100, "", ""},
      {&MonitorConfig::ErrorLimit, 101, "errorlimit", "Failed pings before a power cycle: 1 to 100."},
      {&MonitorConfig::OffTime, 0, "offtime", "Keep the power off for 1 to 600 seconds."},
      {&MonitorConfig::OffTime, 601, "offtime", "Keep the power off for 1 to 600 seconds."},
      {&MonitorConfig::BootTime, 0, "", ""},
      {&MonitorConfig::BootTime, -1, "boottime", "Allow 0 to 3600 seconds for the device to boot."},
      {&MonitorConfig::BootTime, 3601, "boottime", "Allow 0 to 3600 seconds for the device to boot."},
  };
  for (const auto& c : cases) {
    MonitorConfig m = NewMonitor();
    m.*c.member = c.value;
    const auto errors = CheckMonitorConfig(m, "");
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(errors.empty()) << c.value;
    } else {
      EXPECT_EQ(errors, (std::vector<SettingError>{{c.field, c.message}})) << c.value;
    }
  }
  // Every refused setting is reported, in the page's order.
  MonitorConfig all = NewMonitor();
  all.PlugIP = "127.0.0.1";
  all.PollTime = 0;
  all.BootTime = 99999;
  const auto errors = CheckMonitorConfig(all, "");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].field, "plugip");
  EXPECT_EQ(errors[1].field, "polltime");
  EXPECT_EQ(errors[2].field, "boottime");
}

TEST(MonitorSettings, PlugAddressIsAPrivateLanAddressOutsideTheMesh) {
  struct Case {
    const char* address;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},  // no plug
           {"192.168.1.9", true},
           {"10.0.0.3", true},
           {"172.16.0.1", true},
           {"172.31.255.254", true},
           {"192.168.1.9:8080", true},
           {"172.32.0.1", false},
           {"172.15.0.1", false},
           {"127.0.0.1", false},
           {"127.0.0.1:80", false},
           {"8.8.8.8", false},
           {"224.0.0.1", false},
           {"255.255.255.255", false},
           {"169.254.1.1", false},
           {"100.64.0.3", false},
           {"10.64.1.1", false},  // inside the mesh network
           {"plug.lan", false},
           {"192.168.001.009", false},
           {"192.168.1.9:0", false},
           {"192.168.1.9:65536", false},
           {"192.168.1.9:", false},
           {"192.168.1.9:80/x", false},
           {" 192.168.1.9", false},
       }) {
    Status s = CheckPlugAddress(c.address, "10.64.0.0/16");
    EXPECT_EQ(s.ok(), c.ok) << c.address;
    if (!s.ok()) {
      EXPECT_NE(s.error().message().find(c.address), std::string::npos) << s.error().message();
    }
  }
  EXPECT_EQ(CheckPlugAddress("10.64.1.1", "10.64.0.0/16").error().message(),
            "Smart-plug address \"10.64.1.1\": inside the mesh network 10.64.0.0/16, not on the LAN.");
  // Without a mesh network (before the first download) only the private ranges count.
  EXPECT_TRUE(CheckPlugAddress("10.64.1.1", ""));
}

TEST(MonitorSettings, AFileEditedByHandIsBroughtIntoTheBounds) {
  MonitorConfig m = NewMonitor();
  m.PollTime = 0;
  m.ErrorLimit = 0;
  m.OffTime = -5;
  m.BootTime = 1000000;
  const MonitorConfig b = BoundedMonitor(m);
  EXPECT_EQ(b.PollTime, 5);
  EXPECT_EQ(b.ErrorLimit, 1);
  EXPECT_EQ(b.OffTime, 1);
  EXPECT_EQ(b.BootTime, 3600);
  EXPECT_EQ(b.TargetIP, m.TargetIP);
}

}  // namespace
}  // namespace tavrolin::emodels
