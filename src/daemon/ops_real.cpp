#include <unistd.h>

#include <shared_mutex>

#include "core/identity.h"
#include "core/paths.h"
#include "daemon/agent.h"
#include "daemon/network_watch.h"
#include "daemon/program.h"
#include "daemon/rpc_methods.h"
#include "daemon/services.h"
#include "idserver/id_server.h"
#include "idserver/presence.h"
#include "idserver/probes.h"
#include "logging/logging.h"
#include "models/alert.h"
#include "models/peer_status.h"
#include "names/mesh_dns.h"
#include "names/names.h"
#include "netwk/netwk.h"
#include "relay/relay.h"
#include "rpc/agent_server.h"
#include "rpc/rpcclient.h"
#include "rpc/ui_notifier.h"
#include "sys/link_watch.h"
#include "sys/notify.h"
#include "wireguard/wireguard.h"

namespace tavrolin::daemon {

namespace {
// The mesh names follow the tunnel: published with its peers, gone when it stops.
void WithdrawNames() {
  names::GetMeshDns().Stop();
  if (Status s = names::Withdraw(); !s) logging::Errorf("cannot remove the mesh names: %v", s.error());
}
void PublishNames(const models::Config& conf) {
  {
    // Under the document's lock: a logout either comes after this map and removes it, or has
    // cleared the login already and no map is written from the copy the sync began with.
    auto& manager = models::GetConfigManager();
    std::shared_lock lock(manager.ConfigLock);
    if (!conf.Authenticated || !manager.GetConfigInstance()->Authenticated) {
      lock.unlock();
      return WithdrawNames();
    }
    if (Status s = names::Publish(conf); !s) logging::Errorf("cannot write the mesh names: %v", s.error());
  }
  // For systemd-resolved, where it runs: the same names over DNS on the mesh address.
  if (Status s = names::GetMeshDns().Update(conf, config::WgInterface()); !s) {
    logging::Errorf("mesh DNS: %v", s.error());
  }
}

EdgeHooks& Hooks() {
  static EdgeHooks hooks;
  return hooks;
}
}  // namespace

void SetEdgeHooks(EdgeHooks hooks) {
  Hooks() = std::move(hooks);
}
const EdgeHooks& GetEdgeHooks() {
  return Hooks();
}

Ops RealOps() {
  Ops o;
  o.edge_http_port = GetEdgeHooks().http_port;
  o.scan_once = GetEdgeHooks().scan_once;
  o.set_http_port = GetEdgeHooks().set_http_port;
  o.internet_up = [] { return netwk::IsInternetUp(); };
  o.macs = [] { return netwk::GetMACs(); };
  o.primary_mac = [] { return netwk::GetMAC(); };
  // "<nil>" when there is none, as the local endpoint forwards it too.
  o.outbound_ip = [] { return netwk::IPString(netwk::GetAddressOutbound()); };
  o.hostname = [] {
    char buf[256] = {0};
    return gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  };
  o.probe = [](const std::vector<models::Peer>& peers, const models::Config& conf, std::stop_token stop) {
    std::vector<idserver::ProbeTarget> targets;
    for (const auto& p : peers) targets.push_back({p.PublicKey, p.LocalIP, p.SecureIP, p.GUID, p.MACs});
    idserver::ProbeSettings settings;
    settings.engine.stop = stop;
    auto maps = idserver::ReachableHostMap(targets, idserver::SelfIdentity{conf.GUID, conf.NodeID}, settings);
    return ReachResult{maps.first, maps.second};
  };
  o.tunnel_running = [] { return wireguard::GetTunnelState(); };
  o.tunnel_start = [] {
    Status s = wireguard::WireguardTunnelStart();
    if (s) PublishNames(models::GetConfigManager().GetConfigCopy());
    return s;
  };
  o.tunnel_stop = [] {
    WithdrawNames();
    return wireguard::WireguardTunnelStop();
  };
  o.withdraw_names = WithdrawNames;
  o.watch_links = [](std::stop_token stop, const std::function<void(const std::string&)>& on_removed) {
    return sys::WatchLinkRemovals(stop, on_removed);
  };
  o.max_peers = [] { return wireguard::MaxPeers(); };
  o.wg_implementation = []() -> Result<std::string> {
    auto impl = wireguard::GetWgImplementation();
    if (impl) wireguard::SetWgImplementation(*impl);
    return impl;
  };
  o.local_endpoint = [](const std::string& iface) { return wireguard::GetLocalEndpoint(iface); };
  o.wg_peers = [] { return wireguard::GetWgPeersCache(); };
  o.wg_handshake = [](const std::string& key) { return wireguard::GetWgPeerLastHandshake(key); };
  o.apply_config = [](const models::Config& conf, std::stop_token stop) {
    auto lock = wireguard::LockTunnel();
    (void)wireguard::WGCheckAddress(conf);
    // A device rebuilt while its predecessor still held the port listens nowhere; bind it again.
    if (auto ep = wireguard::GetLocalEndpoint(config::WgInterface()); ep && ep->ends_with(":0")) {
      (void)wireguard::WGCheckPort(conf);
    }
    if (stop.stop_requested()) return;
    (void)wireguard::WGConfigUpdate(conf);
    if (stop.stop_requested()) return;
    if (conf.Wireguard.RelayHost) relay::EnsureRelayHost(conf);
    if (stop.stop_requested()) return;
    wireguard::WGRoutesUpdate(conf);
    if (stop.stop_requested()) return;
    relay::UpdateRelayRoutes(conf);
    if (stop.stop_requested()) return;
    PublishNames(conf);
  };
  o.update_routes = [](const models::Config& conf) { wireguard::WGRoutesUpdate(conf); };
  o.calc_online = [] { idserver::CalcPeersOnlineStatus(); };
  o.peer_status = [] { return models::GetPeerStatus().Copy(); };
  o.alerts = [] { return models::GetAlerts().Copy(); };
  auto notifier = std::make_shared<rpcclient::UiNotifier>([] { rpcclient::NotifyUIofChange(); });
  o.notify_ui = [notifier] { notifier->Notify(); };
  return o;
}

MainLoopTasks MainLoopTasks::Default(Agent& agent) {
  MainLoopTasks t;
  t.edge_startup = GetEdgeHooks().startup;
  auto services = std::make_shared<AgentServices>(agent);
  t.start_services = [services](std::function<void(Error)> fatal) -> Status {
    Status started = services->Start(std::move(fatal));
    // Ready for systemd once front ends can reach the agent.
    if (started) sys::NotifyReady();
    return started;
  };
  t.stop_services = [services] { services->Stop(); };
  t.watch_network = [](std::stop_token st, std::function<void()> request_sync) {
    WatchNetwork(st, request_sync);
  };
  return t;
}

Agent& GetAgent() {
  static Agent* agent = new Agent(models::GetConfigManager(), models::GetAppStateManager(), RealOps());
  return *agent;
}

}  // namespace tavrolin::daemon
