#include "edgenode/edgenode.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/identity.h"
#include "daemon/program.h"
#include "emodels/edge_config.h"
#include "emodels/store.h"
#include "forward/publisher.h"
#include "forward/targets.h"
#include "logging/logging.h"
#include "models/config.h"
#include "monitor/monitor.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"
#include "socks/server.h"
#include "web/server.h"

namespace tavrolin::edgenode {

namespace log = logging;

namespace {

// The tasks the start-up leaves running.
struct Tasks {
  std::mutex mu;
  std::vector<std::jthread> threads;
};
Tasks& EdgeTasks() {
  static Tasks* t = new Tasks;
  return *t;
}

void StartTask(std::function<void(std::stop_token)> fn) {
  auto& t = EdgeTasks();
  std::lock_guard lock(t.mu);
  t.threads.emplace_back(std::move(fn));
}

// Set once the site has been created, so that a stop or a port change never creates it.
std::atomic<bool> web_started{false};

// Relays listen on the mesh address and published targets are judged against it: when a
// download brings a new one (the first registration, or a change on the server), the rules
// are applied again.
void FollowMeshAddress(const std::function<void()>& setup_forwards, std::stop_token stop) {
  std::string applied = forward::MeshAddress(models::GetConfigCopy());
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; }) || stop.stop_requested())
        return;
    }
    const std::string now = forward::MeshAddress(models::GetConfigCopy());
    if (now == applied) continue;
    log::Infof("Mesh address is now %s: publishing again", now.empty() ? "none" : now);
    applied = now;
    setup_forwards();
  }
}

}  // namespace

StartupSteps RealSteps() {
  StartupSteps s;
  s.wait_for_network = [](int attempts) { return netwk::WaitForNetwork(attempts); };
  s.check_nft_setup = [] { forward::GetPublisher().CheckNFTSetup(); };
  s.setup_forwards = [] { forward::GetPublisher().SetupForwards(); };
  s.monitor_startup = [](std::stop_token stop) {
    monitor::MonitorStartup(monitor::GetMonitorInst(), emodels::GetEdgeConfigManager(), stop);
  };
  s.scanner_startup = [] {
    scanner::ScannerStartup(scanner::GetScannerInstance(),
                            [] { return emodels::GetEdgeConfigManager().Copy().Scan; });
  };
  s.build_templates = [] { web::BuildTemplatesHTML(); };
  s.start_web = [](const std::string& port) {
    web::WebServerInst& w = web::GetWebServer();
    w.SetPort(port);
    w.ManageServer(true);
    web_started = true;
  };
  return s;
}

void EdgeNodeStartup(const StartupSteps& steps, std::stop_token stop) {
  log::Infof("Starting Edge Node Server");
  // The record types are registered by main before any task starts.
  if (Status s = emodels::GetStore().Init(); !s) log::Debugf("db init %v", s.error());
  if (steps.wait_for_network) steps.wait_for_network(30);

  emodels::EdgeConfigManager& manager = emodels::GetEdgeConfigManager();
  if (Status s = manager.Load(); !s) log::Debugf("edge config: %v", s.error());
  if (config::DevMode()) {
    (void)manager.Update([](emodels::EdgeConfig& c) { c.Scan.Auto = false; });
  }
  if (steps.check_nft_setup) steps.check_nft_setup();
  if (steps.scanner_startup) steps.scanner_startup();
  if (steps.monitor_startup) StartTask(steps.monitor_startup);
  if (steps.setup_forwards) {
    StartTask([f = steps.setup_forwards](std::stop_token stop) {
      f();
      FollowMeshAddress(f, stop);
    });
  }
  if (steps.build_templates) steps.build_templates();
  if (steps.start_web) steps.start_web(manager.Copy().Server.Port);

  // The edge services run until the agent stops.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  StopEdgeNode();
}

void StopEdgeNode() {
  if (web_started.exchange(false)) web::GetWebServer().ManageServer(false);
  monitor::GetMonitorInst().ManageMonitor(false);
  // The proxy runs only after a start from the pages and does not outlive the agent.
  socks::GetSocksServer().Shutdown();
  scanner::GetScannerInstance().Shutdown();
  forward::GetPublisher().StopRelays();
  auto& t = EdgeTasks();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(t.mu);
    threads.swap(t.threads);
  }
  threads.clear();  // requests stop and joins each
}

void InstallAgentHooks() {
  daemon::EdgeHooks hooks;
  hooks.startup = [](std::stop_token stop) { EdgeNodeStartup(RealSteps(), stop); };
  hooks.http_port = [] { return emodels::GetEdgeConfigManager().Copy().Server.Port; };
  hooks.scan_once = [] { scanner::GetScannerInstance().Start(false); };
  // Moves the running site only; the stored port stays for the next start.
  hooks.set_http_port = [](const std::string& port) {
    if (web_started) web::GetWebServer().SetPort(port);
  };
  daemon::SetEdgeHooks(std::move(hooks));
}

}  // namespace tavrolin::edgenode
