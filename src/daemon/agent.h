// The agent's sync, its configuration-server exchanges and the operations they drive. Every
// operation of another subsystem goes through Ops, so tests run the real logic against a fake
// host, and the process wires the real implementations once (ops_real.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"
#include "daemon/agent_metrics.h"
#include "models/agent_state.h"
#include "models/alert.h"
#include "models/app_state.h"
#include "models/config.h"
#include "models/peer_status.h"
#include "rpc/value.h"

namespace tavrolin::daemon {

using timefmt::Time;

// Reachability of one peer, keyed by public key in the maps below.
struct ReachResult {
  std::map<std::string, bool> reachable;
  std::map<std::string, bool> local;
};

struct Ops {
  // Host queries.
  std::function<bool()> internet_up;
  std::function<Result<std::vector<std::string>>()> macs;  // all MAC addresses
  std::function<std::string()> primary_mac;
  std::function<std::string()> outbound_ip;
  std::function<std::string()> hostname;
  // Tunnel.
  std::function<bool()> tunnel_running;
  std::function<Status()> tunnel_start;
  std::function<Status()> tunnel_stop;
  // Calls the callback with the name of every link removed until the token stops it.
  std::function<Status(std::stop_token, const std::function<void(const std::string&)>&)> watch_links;
  // How many hub servers and mesh peers the active tunnel backend holds.
  std::function<size_t()> max_peers;
  std::function<Result<std::string>()> wg_implementation;
  std::function<Result<std::string>(const std::string& iface)> local_endpoint;
  // Copy of the tunnel peer cache, keyed by public key.
  std::function<std::map<std::string, models::WgPeerState>()> wg_peers;
  // One peer's last handshake from the cache (zero time when none): a sync looks up the peers
  // it downloaded instead of copying a cache that keeps every key the device ever held.
  std::function<timefmt::Time(const std::string& public_key)> wg_handshake;
  // Sync step: tunnel address, peers, relay hosting, tunnel routes, relay routes.
  // The token ends the step early when the agent stops (the device is removed right after).
  std::function<void(const models::Config&, std::stop_token)> apply_config;
  std::function<void(const models::Config&)> update_routes;
  // Removes the mesh names the node answers (tunnel_start and apply_config publish them).
  std::function<void()> withdraw_names;
  // Presence.
  std::function<ReachResult(const std::vector<models::Peer>&, const models::Config&, std::stop_token)> probe;
  std::function<void()> calc_online;
  std::function<std::map<std::string, models::PeerInfo>()> peer_status;  // copy of the presence table
  std::function<std::vector<models::Alert>()> alerts;                    // copy of the alert list
  // Desktop notification.
  std::function<void()> notify_ui;
  // Edge node: web administration port for the download request ("" when not an edge node).
  std::function<std::string()> edge_http_port;
  std::function<void()> scan_once;                        // one network scan
  std::function<void(const std::string&)> set_http_port;  // port of the running web server
};

// The real implementations (filled in ops_real.cpp).
Ops RealOps();

// The process-wide running flag of the sync task, with its own lock.
class TaskRunningFlag {
 public:
  bool Get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void Set(bool v) {
    std::unique_lock lock(mu_);
    value_ = v;
  }

 private:
  mutable std::shared_mutex mu_;
  bool value_ = false;
};

class Agent {
 public:
  Agent(models::ConfigManager& config, models::AppStateManager& state, Ops ops);
  ~Agent();  // waits for the tasks it started
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One sync run: sets the running flag, logs the early-end reason at error level.
  void RunSyncTask();
  // One sync; the error says why it ended early.
  Status SyncTask();
  // Downloads the configuration and the peer lists from the configuration server.
  Status ConfigDownload();
  // Logs in at the configuration server (the RPC method Daemon.LoginCentral).
  Status LoginCentral(const rpc::Map& args, rpc::Map& reply);
  // Forgets the login; the server is not contacted.
  Status Logout();
  // Runs fn on a task of its own; the agent waits for it when it is destroyed.
  void Spawn(std::function<void()> fn);
  // Waits until no Spawn task runs or the deadline passes; true when none runs.
  bool WaitForTasks(std::chrono::steady_clock::time_point deadline);
  // Starts the tunnel when the configuration asks for it.
  void CheckAutoStart();
  // Sets the tunnel word from the tunnel state.
  void UpdateTunnelWord();

  // Counts and timing of the syncs so far, for the metrics.
  SyncStats GetSyncStats() const {
    std::lock_guard lock(stats_mu_);
    return stats_;
  }

  // Tunnel starts and stops that record whether the tunnel is meant to run: a start (auto-start,
  // login, the tunnel command) wants it, a stop the user asked for, a logout or the agent's own
  // stop does not. A tunnel that is wanted but gone is rebuilt.
  Status StartTunnel();
  Status StopTunnel();
  bool TunnelWanted() const { return tunnel_wanted_.load(); }
  // Rebuilds a wanted tunnel whose device is gone; logs why. True when it was rebuilt.
  bool RestoreTunnel(const std::string& why);
  // Watches for the tunnel's link to vanish and rebuilds it at once, until stop is requested.
  void KeepTunnel(std::stop_token stop);

  // Raised when the agent stops: downloads, probes, applies and saves end early.
  void RequestStop();
  std::stop_token StopToken() const;
  // A new stop source for a program started again after a stop.
  void ResetStop();

  TaskRunningFlag& TaskRunning() { return task_running_; }
  models::ConfigManager& config() { return config_; }
  models::AppStateManager& state() { return state_; }
  const Ops& ops() const { return ops_; }

  // Settle delay before the auto-start check's tunnel start (100 ms; tests may shorten it).
  std::chrono::milliseconds autostart_delay{100};

 private:
  Status Download();

  models::ConfigManager& config_;
  models::AppStateManager& state_;
  Ops ops_;
  TaskRunningFlag task_running_;
  mutable std::mutex stats_mu_;  // guards stats_
  SyncStats stats_;
  std::atomic<bool> tunnel_wanted_{false};
  std::mutex restore_mu_;  // one rebuild at a time
  mutable std::mutex stop_mu_;
  std::stop_source stop_;  // guarded by stop_mu_
  // Makes the "Scanning" test and change one step: only syncs write the sync word.
  std::mutex scan_mu_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // running Spawn tasks
};

// The process's agent on the process-wide stores and the real operations.
Agent& GetAgent();

}  // namespace tavrolin::daemon
