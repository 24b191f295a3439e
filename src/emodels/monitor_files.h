// The internet monitor's settings (monitor-cfg.json) and its status record (monitor-log.json).
// Every read goes to the file again: the settings page and the monitor loop share them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"

namespace tavrolin::emodels {

struct MonitorConfig {
  std::string Name = "SmartPlug";
  std::string TargetIP = "8.8.8.8";
  std::string PlugIP;
  int ErrorLimit = 3;
  int PollTime = 30;
  int OffTime = 10;
  int BootTime = 300;
  timefmt::Time Updated{};
  bool operator==(const MonitorConfig&) const = default;
};

struct MonitorLog {
  std::string Status = "Inactive";
  int ErrorCount = 0;
  std::vector<std::string> Log;
  timefmt::Time LastScan{};
  timefmt::Time Updated{};
  bool operator==(const MonitorLog&) const = default;
};

MonitorConfig NewMonitor();
MonitorLog NewMonitorLog();

// Bounds of the numeric settings, both ends included. A poll time of 0 would ping without
// pause; an error limit of 0 would power-cycle the modem at every failed ping.
struct MonitorBound {
  const char* field;  // the settings page's field
  int MonitorConfig::*member;
  int min;
  int max;
  const char* message;  // "%d" and "%d": the bounds
};
inline constexpr MonitorBound kMonitorBounds[] = {
    {"polltime", &MonitorConfig::PollTime, 5, 3600, "Ping every %d to %d seconds."},
    {"errorlimit", &MonitorConfig::ErrorLimit, 1, 100, "Failed pings before a power cycle: %d to %d."},
    {"offtime", &MonitorConfig::OffTime, 1, 600, "Keep the power off for %d to %d seconds."},
    {"boottime", &MonitorConfig::BootTime, 0, 3600, "Allow %d to %d seconds for the device to boot."},
};

// One refused setting: the page's field and the message shown beside it.
struct SettingError {
  std::string field;
  std::string message;
  bool operator==(const SettingError&) const = default;
};

// Ok, or why the smart plug's address is refused: it must be a private-LAN IPv4 address
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16; a ":port" may follow) outside the mesh network
// (mesh_network, "a.b.c.d/n", may be empty). An empty address (no plug) is allowed.
Status CheckPlugAddress(const std::string& address, const std::string& mesh_network);

// Every refused setting of c, in the page's order; empty when c may be saved.
std::vector<SettingError> CheckMonitorConfig(const MonitorConfig& c, const std::string& mesh_network);

// c with every number brought into its bounds, so that a file edited by hand never makes the
// monitor ping without pause or power-cycle at every failure.
MonitorConfig BoundedMonitor(MonitorConfig c);

std::string EncodeMonitorConfig(const MonitorConfig& c);
std::string EncodeMonitorLog(const MonitorLog& l);
Status DecodeMonitorConfig(const std::string& text, MonitorConfig& c);
Status DecodeMonitorLog(const std::string& text, MonitorLog& l);

// The two files. Writes are atomic and serialised; Change* read, edit and write under one lock
// so that the loop and the pages do not drop each other's changes.
class MonitorFiles {
 public:
  MonitorFiles(std::string config_path, std::string log_path);

  MonitorConfig GetMonitor();
  void SaveMonitor(const MonitorConfig& c);
  MonitorLog GetMonitorLog();
  void SaveMonitorLog(const MonitorLog& l);
  MonitorLog ChangeLog(const std::function<void(MonitorLog&)>& change);

  const std::string& config_path() const { return config_path_; }
  const std::string& log_path() const { return log_path_; }

 private:
  template <class T>
  T Read(const std::string& path, T (*fresh)(), Status (*decode)(const std::string&, T&),
         std::string (*encode)(const T&));
  void Write(const std::string& path, const std::string& text);

  std::string config_path_;
  std::string log_path_;
  std::recursive_mutex mu_;  // a change reads and writes under the one lock
};

// The process's monitor files in /etc/tavrolin.
MonitorFiles& GetMonitorFiles();

}  // namespace tavrolin::emodels
