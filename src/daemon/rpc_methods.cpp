#include "daemon/rpc_methods.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/identity.h"
#include "core/labels.h"
#include "core/text.h"
#include "daemon/agent_metrics.h"
#include "daemon/server_api.h"
#include "logging/logging.h"
#include "models/json_codec.h"
#include "models/secrets.h"

namespace tavrolin::daemon {

namespace log = tavrolin::logging;
using rpc::Access;
using rpc::CallContext;
using rpc::Map;
using rpc::Value;

std::vector<models::Peer> CurrentPeers(const models::Config& conf,
                                       const std::map<std::string, models::WgPeerState>& wg,
                                       const std::map<std::string, models::PeerInfo>& presence, Time now) {
  std::vector<models::Peer> out = conf.Wireguard.Peers;
  for (auto& p : out) {
    if (auto it = wg.find(p.PublicKey); it != wg.end() && !timefmt::IsZero(it->second.LastHandshakeTime)) {
      p.LastHandshake = it->second.LastHandshakeTime;
    }
    p.IsAliveWG =
        IsRecent(timefmt::IsZero(p.LastHandshake) ? std::nullopt : std::optional(p.LastHandshake), now);
    if (auto it = presence.find(p.NodeID); it != presence.end()) {
      p.IsOnline = it->second.IsOnline;
      p.LastContact = it->second.LastContact;
    }
  }
  return out;
}

namespace {

std::string CompactJSON(const models::Config& c) {
  models::ojson j;
  to_json(j, c);
  return models::DumpJSON(j, -1);
}

// A record as this caller may see it: the secrets its field tables flag blanked for callers
// outside root and the operator group.
template <class T>
T Visible(const CallContext& ctx, T record) {
  if (!ctx.MaySeeSecrets()) models::BlankSecrets(record);
  return record;
}

std::map<std::string, models::WgPeerState> VisiblePeers(const CallContext& ctx,
                                                        std::map<std::string, models::WgPeerState> peers) {
  if (!ctx.MaySeeSecrets()) {
    for (auto& [key, st] : peers) models::BlankSecrets(st);
  }
  return peers;
}

// The views several methods share: live WireGuard peers, presence, the peer list as shown,
// the front ends' wake-up and a change of the live configuration.
class Views {
 public:
  explicit Views(Agent& a) : a_(&a) {}
  std::map<std::string, models::WgPeerState> WgPeers() const {
    return a_->ops().wg_peers ? a_->ops().wg_peers() : std::map<std::string, models::WgPeerState>{};
  }
  std::map<std::string, models::PeerInfo> Presence() const {
    return a_->ops().peer_status ? a_->ops().peer_status() : std::map<std::string, models::PeerInfo>{};
  }
  std::vector<models::Peer> Current() const {
    return CurrentPeers(a_->config().GetConfigCopy(), WgPeers(), Presence(), timefmt::Now());
  }
  void Notify() const {
    if (a_->ops().notify_ui) a_->ops().notify_ui();
  }
  // Live change under ConfigLock, then save.
  Status Change(const std::function<void(models::Config&)>& fn) const {
    std::unique_lock lock(a_->config().ConfigLock);
    fn(*a_->config().GetConfigInstance());
    return a_->config().SaveWhileLocked();
  }

 private:
  Agent* a_;
};

// Reloads the document under ConfigLock, changes and saves it, and answers with it.
Status ChangeLoaded(Agent& a, const CallContext& ctx, Map& reply,
                    const std::function<void(models::Config&)>& fn) {
  std::unique_lock lock(a.config().ConfigLock);
  (void)a.config().LoadWhileLocked();
  models::Config* c = a.config().GetConfigInstance();
  fn(*c);
  Status s = a.config().SaveWhileLocked();
  reply["config"] = CompactJSON(Visible(ctx, *c));
  return s;
}

// The build and the log level. The two reads never block: they are answered on the socket's own
// thread.
void RegisterLogMethods(rpc::MethodTable& t) {
  t.Register(
      "Daemon.Version",
      [](const CallContext&, const Map&, Map& reply) {
        reply["Version"] = config::Version();
        return Ok();
      },
      Access::ReadOnly, rpc::Runs::OnIoThread);

  t.Register(
      "Daemon.GetLogLevel",
      [](const CallContext&, const Map&, Map& reply) {
        reply["LogLevel"] = std::string(log::LevelName(log::GetLevel()));
        return Ok();
      },
      Access::ReadOnly, rpc::Runs::OnIoThread);

  t.Register(
      "Daemon.SetLogLevel",
      [](const CallContext&, const Map& args, Map& reply) -> Status {
        auto it = args.find("LogLevel");
        const std::string* text = it == args.end() ? nullptr : it->second.TextPtr();
        if (text == nullptr) return Error("error settings log level");
        log::Level level;
        if (!log::ParseLevel(text::ToLower(*text), level)) {
          return Errorf("error setting log level: %v", Errorf("not a valid log level: %q", *text));
        }
        log::SetLevel(level);
        reply["LogLevel"] = std::string(log::LevelName(level));
        return Ok();
      },
      Access::Privileged);
}

// What the front ends show: state, peers, configuration and alerts.
void RegisterStateMethods(rpc::MethodTable& t, Agent& a, Views v) {
  t.Register(
      "Daemon.GetAppState",
      [&a](const CallContext&, const Map&, Map& reply) {
        a.state().SetAgent(labels::StatusRunning);
        a.UpdateTunnelWord();
        reply["AppState"] = Value::Of(a.state().GetState());
        return Ok();
      },
      Access::ReadOnly);

  t.Register(
      "Daemon.GetAgentState",
      [&a, v](const CallContext& ctx, const Map&, Map& reply) {
        models::Config conf = Visible(ctx, a.config().GetConfigCopy());
        reply["Authenticated"] = conf.Authenticated;
        reply["AuthToken"] = conf.AuthToken;
        reply["AppState"] = Value::Of(a.state().GetState());
        reply["Peers"] = Value::Of(v.Current());
        reply["Config"] = Value::Of(std::move(conf));
        reply["WgPeers"] = Value::Of(VisiblePeers(ctx, v.WgPeers()));
        return Ok();
      },
      Access::ReadOnly);

  // Nothing secret: names, public keys, counters.
  t.Register(
      "Daemon.GetMetrics",
      [&a, v](const CallContext&, const Map&, Map& reply) {
        AgentMetricsInput in;
        in.sync = a.GetSyncStats();
        in.peers = v.Current();
        in.wg = v.WgPeers();
        in.now = timefmt::Now();
        reply["Metrics"] = AgentMetricsText(in);
        return Ok();
      },
      Access::ReadOnly);

  t.Register(
      "Daemon.GetCurrentPeers",
      [v](const CallContext&, const Map&, Map& reply) {
        reply["Peers"] = Value::Of(v.Current());
        return Ok();
      },
      Access::ReadOnly);

  t.Register(
      "Daemon.GetConfig",
      [&a](const CallContext& ctx, const Map&, Map& reply) {
        reply["config"] = CompactJSON(Visible(ctx, a.config().GetConfigCopy()));
        return Ok();
      },
      Access::ReadOnly);
}

// Presence, alerts and the tunnel's peers.
void RegisterPeerMethods(rpc::MethodTable& t, Agent& a, Views v) {
  t.Register(
      "Daemon.GetPeersStatus",
      [v](const CallContext&, const Map&, Map& reply) {
        reply["Peers"] = Value::Of(v.Presence());
        return Ok();
      },
      Access::ReadOnly);

  t.Register(
      "Daemon.GetAlerts",
      [&a](const CallContext&, const Map&, Map& reply) {
        reply["Alerts"] = Value::Of(a.ops().alerts ? a.ops().alerts() : std::vector<models::Alert>{});
        return Ok();
      },
      Access::ReadOnly);

  t.Register(
      "Daemon.GetPeerLastContact",
      [v](const CallContext&, const Map& args, Map& reply) -> Status {
        auto key = rpc::Get<std::string>(args, "PublicKey");
        if (!key) return key.error();
        auto peers = v.WgPeers();
        auto it = peers.find(*key);
        reply["LastContact"] = it == peers.end() ? timefmt::ZeroTime() : it->second.LastHandshakeTime;
        return Ok();
      },
      Access::ReadOnly);

  t.Register(
      "Daemon.GetWgPeersMap",
      [v](const CallContext& ctx, const Map&, Map& reply) {
        reply["WgPeersMap"] = Value::Of(VisiblePeers(ctx, v.WgPeers()));
        return Ok();
      },
      Access::ReadOnly);
}

// Login, logout, the tunnel and the settings that go with them.
void RegisterAccountMethods(rpc::MethodTable& t, Agent& a, Views v) {
  t.Register(
      "Daemon.LoginCentral",
      [&a](const CallContext&, const Map& args, Map& reply) { return a.LoginCentral(args, reply); },
      Access::Privileged);

  t.Register(
      "Daemon.Logout", [&a](const CallContext&, const Map&, Map&) { return a.Logout(); }, Access::Privileged);

  t.Register(
      "Daemon.TunnelControl",
      [&a, v](const CallContext&, const Map& args, Map&) -> Status {
        auto it = args.find("Command");
        const std::string* cmd = it == args.end() ? nullptr : it->second.TextPtr();
        log::Debugf("TunnelControl: %s", cmd ? *cmd : std::string());
        if (cmd == nullptr) {
          log::Debugf("TunnelControl: missing command");
          return Error("TunnelControl: missing command");
        }
        Status s = *cmd == "start" ? a.StartTunnel() : a.StopTunnel();
        v.Notify();
        return s;
      },
      Access::Privileged);

  t.Register(
      "Daemon.TunnelAutoStart",
      [v](const CallContext&, const Map& args, Map&) -> Status {
        auto it = args.find("Value");
        auto value = it == args.end() ? Result<bool>(Error("missing")) : it->second.AsBool();
        log::Debugf("Setting AutoStart: %v", value.value_or(false));
        if (!value) {
          log::Debugf("TunnelAutoStart: missing command");
          return Error("TunnelAutoStart: missing command");
        }
        Status s = v.Change([&](models::Config& c) { c.AutoStart = *value; });
        v.Notify();
        return s;
      },
      Access::Privileged);

  t.Register(
      "Daemon.UpdateAlerts",
      [v](const CallContext&, const Map& args, Map&) -> Status {
        auto alerts = rpc::Get<models::Alerts>(args, "Alerts");
        if (!alerts) return alerts.error();
        return v.Change([&](models::Config& c) { c.Alerts = *alerts; });
      },
      Access::Privileged);
}

// Relay settings, answered with the configuration as the caller may see it.
void RegisterRelayMethods(rpc::MethodTable& t, Agent& a) {
  t.Register(
      "Daemon.SetRelays",
      [&a](const CallContext& ctx, const Map& args, Map& reply) -> Status {
        auto relays = rpc::Get<std::vector<models::Relay>>(args, "Relays");
        if (!relays) return Error("error converting relays");
        return ChangeLoaded(a, ctx, reply, [&](models::Config& c) { c.Wireguard.Relays = *relays; });
      },
      Access::Privileged);

  t.Register(
      "Daemon.SetRelay",
      [&a](const CallContext& ctx, const Map& args, Map& reply) -> Status {
        auto it = args.find("Relay");
        auto on = it == args.end() ? Result<bool>(Error("missing")) : it->second.AsBool();
        if (!on) return Error("error converting relaying");
        return ChangeLoaded(a, ctx, reply, [&](models::Config& c) { c.Wireguard.RelayHost = *on; });
      },
      Access::Privileged);
}

// Work started in the background and the edge hooks.
void RegisterTaskMethods(rpc::MethodTable& t, Agent& a) {
  t.Register(
      "Daemon.RunAgentTask",
      [&a](const CallContext&, const Map& args, Map&) -> Status {
        auto it = args.find("Task");
        const std::string* task = it == args.end() ? nullptr : it->second.TextPtr();
        if (task == nullptr) return Error("RunAgentTask: missing command");
        if (*task == "sync") a.Spawn([&a] { a.RunSyncTask(); });
        return Ok();
      },
      Access::Privileged);

  t.Register(
      "Daemon.RunRoutesUpdate",
      [&a](const CallContext&, const Map& args, Map&) -> Status {
        auto it = args.find("Task");
        const std::string* task = it == args.end() ? nullptr : it->second.TextPtr();
        log::Debugf("RunRoutesUpdate: %s", task ? *task : std::string());
        if (task == nullptr) return Error("RunRoutesUpdate: missing command");
        if (*task == "updateroutes" && a.ops().update_routes) {
          a.Spawn([&a] { a.ops().update_routes(a.config().GetConfigCopy()); });
        }
        return Ok();
      },
      Access::Privileged);

  t.Register(
      "Daemon.ScannerControl",
      [&a](const CallContext&, const Map& args, Map&) -> Status {
        auto it = args.find("Command");
        const std::string* cmd = it == args.end() ? nullptr : it->second.TextPtr();
        log::Debugf("ScannerControl: %s", cmd ? *cmd : std::string());
        if (cmd == nullptr) {
          log::Debugf("ScannerControl: missing command");
          return Error("ScannerControl: missing command");
        }
        if (*cmd == "scan-once") {
          log::Debugf("Scanning network");
          if (a.ops().scan_once) a.Spawn([&a] { a.ops().scan_once(); });
        }
        return Ok();
      },
      Access::Privileged);

  t.Register(
      "Daemon.SetHTTPPort",
      [&a](const CallContext&, const Map& args, Map&) {
        auto it = args.find("Port");
        if (it != args.end() && it->second.TextPtr() != nullptr && a.ops().set_http_port) {
          a.ops().set_http_port(*it->second.TextPtr());
        }
        return Ok();
      },
      Access::Privileged);
}

}  // namespace

void RegisterDaemonMethods(rpc::MethodTable& t, Agent& a) {
  const Views v(a);
  RegisterLogMethods(t);
  RegisterStateMethods(t, a, v);
  RegisterPeerMethods(t, a, v);
  RegisterAccountMethods(t, a, v);
  RegisterRelayMethods(t, a);
  RegisterTaskMethods(t, a);
}

}  // namespace tavrolin::daemon
