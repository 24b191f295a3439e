#include "daemon/program.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "core/identity.h"
#include "core/labels.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "sys/notify.h"
#include "sys/open_files.h"
#include "sys/service_signals.h"

namespace tavrolin::daemon {

namespace log = tavrolin::logging;
using namespace std::chrono_literals;

sys::ServiceConfig AgentServiceConfig(const std::string& executable) {
  sys::ServiceConfig c;
  c.name = kServiceName;
  c.display_name = kServiceDisplayName;
  c.dependencies = {"Requires=network.target", "After=network-online.target syslog.target"};
  // Type=notify: active only once the RPC socket listens (READY=1).
  c.options = {{"Type", "notify"}, {"Restart", "on-success"}, {"SuccessExitStatus", "1 2 8 SIGKILL"}};
  c.executable = executable;
  return c;
}

std::string StatusWord(sys::ServiceStatus status) {
  switch (status) {
    case sys::ServiceStatus::kRunning:
      return labels::StatusRunning;
    case sys::ServiceStatus::kStopped:
      return labels::StatusStopped;
    default:
      return labels::StatusUnknown;
  }
}

std::string SyncStatusLine(Agent& agent) {
  models::Config conf = agent.config().GetConfigCopy();
  std::string address = conf.Wireguard.SecureIP.empty() ? "none" : conf.Wireguard.SecureIP;
  return Sprintf("Tunnel %s, mesh address %s, last sync %s", agent.state().GetTunnel(), address,
                 timefmt::FormatRFC3339(timefmt::Now()));
}

Program::Program(Agent& agent, rpcclient::ClientInterface& rpc_client, MainLoopTasks tasks)
    : agent_(agent), rpc_client_(rpc_client), tasks_(std::move(tasks)) {}

Program::~Program() {
  {
    std::lock_guard lock(mu_);
    exit_ = true;
    sync_closed_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

Status Program::Start() {
  // glibc gives each thread that allocates an arena of its own (up to eight per core), and
  // memory freed in one stays with it: the agent's threads would keep several copies of a
  // mesh's worth of memory. Two arenas hold the agent's few concurrent allocators.
  mallopt(M_ARENA_MAX, 2);
  // A service starts with a soft limit of 1024 descriptors; the probes of a large mesh want one
  // socket per peer at once (the engine keeps half the limit for them). Nothing here uses
  // select(), so the hard limit is no risk; 8192 covers about 4,000 peers per wave.
  sys::RaiseOpenFileLimit(8192);
  if (!sys::SystemdAvailable() || sys::IsInteractive()) {
    log::Debugf("Starting Tavrolin Agent in the console");
  } else {
    log::Debugf("Starting Tavrolin Agent as a service");
  }
  {
    std::lock_guard lock(mu_);
    created_ = true;
    exit_ = false;
    sync_closed_ = false;
    sync_posted_ = false;
    loop_done_ = false;
    failure_.reset();
  }
  if (loop_.joinable()) loop_.join();
  agent_.ResetStop();
  loop_ = std::thread([this] {
    RunTavrolinAgent();
    std::lock_guard lock(mu_);
    loop_done_ = true;
    cv_.notify_all();
  });
  return Ok();
}

void Program::Sync() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return sync_closed_ || !sync_posted_; });
  if (sync_closed_) return;
  sync_posted_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return sync_closed_ || !sync_posted_; });
}

void Program::RunTavrolinAgent() {
  models::Config conf = agent_.config().GetConfigCopy();
  if (agent_.ops().wg_implementation) {
    auto impl = agent_.ops().wg_implementation();
    if (impl) {
      wg_implementation_ = *impl;
    } else {
      log::Debugf("Failed to determine WireGuard implementation: %s", impl.error().message());
    }
  }
  config::SetWgInterface(config::DefaultWgInterface);
  log::Infof("Starting Tavrolin %s Agent v%s (%s)", config::NodeType(), config::Version(), config::Build());
  log::Debugf("WireGuard is running in %s mode", wg_implementation_);

  if (config::IsEdgeNode() && tasks_.edge_startup) edge_ = std::jthread(tasks_.edge_startup);
  if (tasks_.start_services) {
    Status started = tasks_.start_services([this](const Error& e) { Fail(e); });
    if (!started) {
      Fail(started.error());
      return;
    }
  }
  std::jthread keeper([this](std::stop_token stop) { agent_.KeepTunnel(stop); });

  {
    std::unique_lock lock(mu_);
    // The settle delay ends early when the agent is stopped meanwhile.
    if (cv_.wait_for(lock, tasks_.settle, [this] { return exit_; })) return;
  }
  agent_.CheckAutoStart();
  {
    std::lock_guard lock(mu_);
    if (exit_) return;
  }

  int interval = conf.SyncInterval;
  if (interval <= 0) {
    log::Infof("SyncInterval %d is not a positive number of seconds; syncing every 60 seconds", interval);
    interval = 60;
  }
  const auto period = std::chrono::seconds(interval);
  auto next_tick = std::chrono::steady_clock::now() + period;
  // Stopped and joined when the loop ends; Stop closes sync first, so its request returns.
  std::jthread watcher;
  if (tasks_.watch_network) {
    watcher = std::jthread([this](std::stop_token st) { tasks_.watch_network(st, [this] { Sync(); }); });
  }
  for (;;) {
    agent_.RunSyncTask();
    sys::NotifyStatus(SyncStatusLine(agent_));
    // A sync frees what it built for the download; hand it back instead of keeping the peak.
    malloc_trim(0);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, next_tick, [this] { return exit_ || sync_posted_ || sync_closed_; });
    if (exit_) break;
    if (sync_posted_) {
      sync_posted_ = false;
      cv_.notify_all();
    }
    auto now = std::chrono::steady_clock::now();
    // A ticker drops the ticks it could not deliver.
    while (next_tick <= now) next_tick += period;
  }
}

void Program::SetStopRequester(std::function<void()> request_stop) {
  std::lock_guard lock(mu_);
  request_stop_ = std::move(request_stop);
}

void Program::Fail(const Error& error) {
  log::Errorf("%v", error);
  std::function<void()> request;
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = error;
    exit_ = true;
    sync_closed_ = true;
    request = request_stop_;
  }
  cv_.notify_all();
  if (request) request();
}

Status Program::Stop() {
  sys::NotifyStopping();
  {
    std::lock_guard lock(mu_);
    if (created_) {
      exit_ = true;
      sync_closed_ = true;
    }
  }
  cv_.notify_all();
  edge_.request_stop();
  agent_.RequestStop();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (agent_.TaskRunning().Get()) {
    log::Infof("%s is stopping...", Name());
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(1s);
  }
  {
    // A main loop caught between its checks (an auto-start in progress) finishes that step
    // first, so the tunnel it may start is stopped below rather than left running.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return loop_done_; });
  }
  // No new requests from here on; calls and tasks in progress end before the tunnel stops, so a
  // tunnel start or login racing the stop cannot leave the tunnel up.
  if (tasks_.stop_services) tasks_.stop_services();
  if (!agent_.WaitForTasks(deadline)) log::Infof("%s: tasks still running at stop", Name());
  if (edge_.joinable()) edge_.join();
  (void)agent_.StopTunnel();
  agent_.UpdateTunnelWord();
  agent_.state().SetAgent(labels::StatusStopped);
  log::Infof("%s is stopped.", Name());
  log::LogToStdoutOnly();
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  return Ok();
}

namespace {

std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/usr/bin/tavrolin") : p.string();
}

std::string QueryWord(sys::ServiceManager& manager) {
  auto st = manager.GetStatus();
  return st ? StatusWord(*st) : std::string(labels::StatusUnknown);
}

}  // namespace

ControlResult Control(const std::vector<std::string>& args, sys::ServiceManager& manager, Agent& agent,
                      rpcclient::ClientInterface& rpc_client, MainLoopTasks tasks) {
  std::string action = args.empty() ? "" : text::ToLower(args[0]);
  auto notify = [&] { rpcclient::NotifyUIofChange(rpc_client); };

  if (action.empty() || action == "run") {
    Program program(agent, rpc_client, std::move(tasks));
    program.SetStopRequester([&manager] { manager.RequestStop(); });
    Status s = manager.Run(program);
    if (!s) {
      log::Errorf("Cannot start the service in the console: %s", s.error().message());
      return {"", s.error()};
    }
    return {"", std::nullopt};
  }
  using Action = Status (sys::ServiceManager::*)();
  static const std::vector<std::pair<std::string, Action>> kActions = {
      {"start", &sys::ServiceManager::Start},         {"stop", &sys::ServiceManager::Stop},
      {"restart", &sys::ServiceManager::Restart},     {"install", &sys::ServiceManager::Install},
      {"uninstall", &sys::ServiceManager::Uninstall},
  };
  for (const auto& [word, fn] : kActions) {
    if (word != action) continue;
    if (Status s = (manager.*fn)(); !s) log::Errorf("%s", s.error().message());
    notify();
    return {QueryWord(manager), std::nullopt};
  }
  if (action == "status") return {QueryWord(manager), std::nullopt};
  if (action == "sync") {
    notify();
    return {"", std::nullopt};
  }
  std::fputs("usage: tavrolin [action]\n", stdout);
  std::fputs("valid actions: start, stop, status, restart, install, uninstall\n", stdout);
  std::fflush(stdout);
  return {QueryWord(manager), std::nullopt};
}

ControlResult Control(const std::vector<std::string>& args) {
  sys::ServiceManager manager(AgentServiceConfig(SelfPath()), sys::DefaultRunner());
  Agent& agent = GetAgent();
  return Control(args, manager, agent, rpcclient::DefaultClient(), MainLoopTasks::Default(agent));
}

void SetupConfigDir() {
  std::error_code ec;
  if (!std::filesystem::exists(config::ConfigDir, ec)) {
    log::Debugf("Creating %s", "/etc/tavrolin");
    std::filesystem::create_directories(config::ConfigDir, ec);
    chmod(config::ConfigDir, 0755);
  }
  models::ConfigManager& m = models::GetConfigManager();
  (void)m.Load();
}

namespace {

int RunAgent(log::Level level, bool as_service) {
  sys::InstallSignalHub();
  log::EnableLogging(config::AgentLogFile, level);
  // The configuration was read before the log file opened.
  if (const std::string& why = models::GetConfigManager().broken_reason(); !why.empty())
    log::Errorf("%s", why);
  if (as_service) log::Infof("Tavrolin Agent is running as a service");
  models::GetAppStateManager().SetAgent(labels::StatusRunning);
  // Only the service entry is the service; "tavrolin run" is not.
  if (as_service) models::GetAppStateManager().SetService(labels::StatusRunning);
  ControlResult r = Control({});
  return r.error ? 1 : 0;
}

}  // namespace

int RunAsService() {
  return RunAgent(log::Level::Info, true);
}

int RunForeground(const std::string& level) {
  log::Level l = log::Level::Info;
  if (!log::ParseLevel(text::ToLower(level), l)) l = log::Level::Info;
  return RunAgent(l, false);
}

}  // namespace tavrolin::daemon
