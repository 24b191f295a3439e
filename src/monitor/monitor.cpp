#include "monitor/monitor.h"

#include <ctime>

#include "core/error.h"
#include "logging/logging.h"
#include "sys/process_runner.h"

namespace tavrolin::monitor {

namespace log = logging;
using emodels::MonitorConfig;
using emodels::MonitorLog;

namespace {

constexpr char kDown[] = "Network is Down to ";
constexpr char kRebooting[] = "Rebooting smartplug at ";
constexpr char kActive[] = "Network is active";
constexpr char kNoAnswer[] = "SmartPlug - device did not respond";
constexpr char kWorking[] = "SmartPlug - device is working";
constexpr char kNeedsProgram[] = "SmartPlug - detected device needs programming";
constexpr char kProgrammed[] = "SmartPlug - device has been programmed";
constexpr char kNotProgrammed[] = "SmartPlug - device did not accept program";

// The "PowerOnState" member when the answer is an object holding it as a number.
std::optional<int> PowerOnState(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("PowerOnState");
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  return static_cast<int>(it->get<double>());
}

// The plug's answer to a command; a plug that does not answer is noted in the history.
Result<nlohmann::json> AskPlug(const MonitorDeps& deps, const std::string& command, timefmt::Time now) {
  const MonitorConfig cfg = deps.files->GetMonitor();
  auto answer = TasmotaCmd(deps.http, cfg.PlugIP, command);
  if (!answer) {
    log::Debugf("Monitor: Failed to contact Tasmota device at %s", cfg.PlugIP);
    deps.files->ChangeLog([&](MonitorLog& l) { AddHistory(l, HistoryLine(now, kNoAnswer)); });
  }
  return answer;
}

}  // namespace

std::string HistoryLine(timefmt::Time t, const std::string& text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf) + ": " + text;
}

void AddHistory(MonitorLog& l, const std::string& line) {
  if (l.Log.size() > 10) l.Log.erase(l.Log.begin(), l.Log.end() - 10);
  l.Log.push_back(line);
}

bool Ping(const std::string& address) {
  // The target is a setting: never let it read as an option of ping.
  if (address.empty() || address[0] == '-' ||
      address.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:") !=
          std::string::npos) {
    log::Debugf("Monitor: refusing ping target %q", address);
    return false;
  }
  sys::Command cmd{{"ping", "-c", "1", address}};
  cmd.timeout = std::chrono::seconds(15);
  return sys::DefaultRunner().Run(cmd).ok();
}

Monitor::Monitor(MonitorDeps deps) : deps_(std::move(deps)) {}

Monitor::~Monitor() {
  ManageMonitor(false);
}

void Monitor::ManageMonitor(bool start) {
  std::lock_guard control(control_mu_);
  if (loop_.joinable()) {
    bool was_running = running_.exchange(false);
    loop_.request_stop();
    wait_cv_.notify_all();
    // The old loop ends before a new one begins: two loops would power-cycle the plug twice.
    loop_.join();
    if (was_running && !start) log::Debugf("Monitor has stopped");
  }
  if (!start) return;
  running_ = true;
  ++live_loops_;  // counted from here, so a caller never sees the new loop missing
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  log::Debugf("Monitor is running");
}

bool Monitor::Sleep(std::stop_token stop, std::chrono::seconds d) {
  if (deps_.sleep) return deps_.sleep(stop, d);
  std::unique_lock lock(wait_mu_);
  wait_cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Monitor::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    log::Debugf("Monitor is starting");
    last_scan_ = std::chrono::duration_cast<timefmt::Duration>(timefmt::Now().time_since_epoch()).count();
    MonitorNetwork(stop);
  }
  --live_loops_;
}

void Monitor::MonitorNetwork(std::stop_token stop) {
  emodels::MonitorFiles& files = *deps_.files;
  while (!stop.stop_requested()) {
    MonitorConfig cfg = emodels::BoundedMonitor(files.GetMonitor());
    MonitorLog mlog = files.GetMonitorLog();
    if (!deps_.ping(cfg.TargetIP)) {
      mlog = files.ChangeLog([](MonitorLog& l) { ++l.ErrorCount; });
      log::Debugf("Monitor: Ping to %s failed (%vx)", cfg.TargetIP, mlog.ErrorCount);
      if (mlog.ErrorCount >= cfg.ErrorLimit) {
        std::string down = kDown + cfg.TargetIP;
        std::string reboot = kRebooting + cfg.PlugIP;
        log::Debugf("Monitor: %s", down);
        log::Debugf("Monitor: %s", reboot);
        auto now = timefmt::Now();
        files.ChangeLog([&](MonitorLog& l) {
          AddHistory(l, HistoryLine(now, down));
          AddHistory(l, HistoryLine(now, reboot));
          l.Status = "Down";
          l.Updated = now;
        });
        RebootSmartPlug();
        if (!Sleep(stop, std::chrono::seconds(cfg.OffTime))) return;
        log::Debugf("Monitor: Waiting for reboot");
        if (!Sleep(stop, std::chrono::seconds(cfg.BootTime))) return;
      }
    } else if (mlog.Status != "Up") {
      log::Debugf("Monitor: %s", kActive);
      auto now = timefmt::Now();
      files.ChangeLog([&](MonitorLog& l) {
        AddHistory(l, HistoryLine(now, kActive));
        l.ErrorCount = 0;
        l.Status = "Up";
        l.Updated = now;
      });
    }
    if (!Sleep(stop, std::chrono::seconds(cfg.PollTime))) return;
  }
}

void Monitor::RebootSmartPlug() {
  MonitorConfig cfg = emodels::BoundedMonitor(deps_.files->GetMonitor());
  std::string command = Sprintf("Backlog Power off; Delay %v; Power on", cfg.OffTime * 10);
  auto answer = TasmotaCmd(deps_.http, cfg.PlugIP, command);
  if (!answer) {
    log::Debugf("Monitor: Failed to reboot device at %s", cfg.PlugIP);
    log::Errorf("%s", answer.error().message());
  }
  deps_.files->ChangeLog([](MonitorLog& l) { l.ErrorCount = 0; });
}

bool Monitor::SmartPlugOkay() {
  auto now = timefmt::Now();
  auto answer = AskPlug(deps_, "PowerOnState", now);
  if (!answer) return false;
  auto state = PowerOnState(*answer);
  if (!state) {
    log::Debugf("Monitor: Failed to parse SmartPlug device status");
    return false;
  }
  log::Debugf("PowerOnState: %d", *state);
  deps_.files->ChangeLog(
      [&](MonitorLog& l) { AddHistory(l, HistoryLine(now, *state == 1 ? kWorking : kNeedsProgram)); });
  return *state == 1;
}

bool Monitor::SmartPlugProgram() {
  auto now = timefmt::Now();
  auto answer = AskPlug(deps_, "PowerOnState 1", now);
  if (!answer) return false;
  std::fputs((answer->dump(2) + "\n").c_str(), stdout);
  auto state = PowerOnState(*answer);
  if (!state) return false;
  log::Debugf("PowerOnState: %d", *state);
  deps_.files->ChangeLog(
      [&](MonitorLog& l) { AddHistory(l, HistoryLine(now, *state == 1 ? kProgrammed : kNotProgrammed)); });
  return *state == 1;
}

Monitor& GetMonitorInst() {
  static Monitor* m = new Monitor({&emodels::GetMonitorFiles(), PlugHttpGet(), Ping});
  return *m;
}

void MonitorStartup(Monitor& m, emodels::EdgeConfigManager& config, std::stop_token stop,
                    std::chrono::seconds delay) {
  log::Debugf("Starting Intenet Monitor...");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, delay, [] { return false; });
  if (stop.stop_requested()) return;
  if (config.Copy().Monitor.Auto) m.ManageMonitor(true);
}

}  // namespace tavrolin::monitor
