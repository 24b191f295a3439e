// The tunnel code pointed at a test host: commands run inside it, the device is reached through
// the host's own /run/wireguard, netlink and address queries run in its network namespace.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/wgkey.h"
#include "support/testhost.h"
#include "sys/wg_uapi.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {

class HostRunner final : public sys::ProcessRunner {
 public:
  using sys::ProcessRunner::Run;
  HostRunner(testing::TestNet& net, std::string host) : net_(net), host_(std::move(host)) {}
  sys::ProcessResult Run(const sys::Command& cmd) override {
    return net_.Exec(host_, cmd.argv, cmd.timeout.count() > 0 ? cmd.timeout : std::chrono::seconds(60));
  }

 private:
  testing::TestNet& net_;
  std::string host_;
};

// One mesh node living in a test host.
struct Node {
  Node(testing::TestNet& net, const std::string& host, const std::filesystem::path& dir)
      : name(host), runner(net, host) {
    std::filesystem::create_directories(dir / host);
    manager =
        std::make_unique<models::ConfigManager>((dir / host / "config.json").string(), [] { return "g"; });
    std::string socket_dir = "/proc/" + std::to_string(net.HolderPid(host)) + "/root/run/wireguard";
    testing::TestNet* n = &net;
    h.runner = &runner;
    h.open_device = [socket_dir]() -> Result<std::unique_ptr<sys::WgDevice>> {
      return std::unique_ptr<sys::WgDevice>(std::make_unique<sys::UapiWgDevice>(socket_dir));
    };
    h.wireguard_program = WireguardProgram;
    h.config = manager.get();
    h.app_state = &state;
    h.stub_file = (dir / host / "twg0.conf").string();
    h.get_address = [n, host](const std::string& iface) {
      Result<std::string> r = Error("not run");
      auto s = n->InNetwork(host, [&] { r = netwk::GetAddress(iface); });
      return s.ok() ? r : Result<std::string>(s.error());
    };
    h.resolve_udp = ResolveUDPAddr;
    h.outbound_address = [n, host] {
      netwk::IPBytes b;
      (void)n->InNetwork(host, [&] { b = netwk::GetAddressOutbound(); });
      return b;
    };
    h.apply_routes = [n, host](const std::string& iface, const netwk::RoutePlan& plan) {
      Result<netwk::RouteReport> r = Error("not run");
      auto s = n->InNetwork(host, [&] { r = netwk::ApplyRoutePlan(iface, plan); });
      return s.ok() ? r : Result<netwk::RouteReport>(s.error());
    };
    h.now = timefmt::Now;
    auto kp = wgkey::GenerateKeyPair();
    private_key = kp->PrivateKey;
    public_key = kp->PublicKey;
  }

  // This node at 10.200.0.1 behind one hub (key, endpoint), with no mesh peers yet.
  models::Config HubConfig(const std::string& node_name, const std::string& hub_key,
                           const std::string& hub_endpoint) const {
    models::Config c;
    c.NodeName = node_name;
    c.Wireguard.SecureIP = "10.200.0.1";
    c.Wireguard.ListenPort = "51820";
    c.Wireguard.PrivateKey = private_key;
    c.Wireguard.PublicKey = public_key;
    models::Peer hub;
    hub.Name = "hub";
    hub.PublicKey = hub_key;
    hub.Endpoint = hub_endpoint;
    hub.AllowedIPs = "10.200.0.0/24";
    c.Wireguard.Servers = {hub};
    return c;
  }

  void UseConfig(const models::Config& c) {
    std::unique_lock lock(manager->ConfigLock);
    *manager->GetConfigInstance() = c;
    ASSERT_TRUE(manager->SaveWhileLocked().ok());
  }

  std::string name;
  HostRunner runner;
  std::unique_ptr<models::ConfigManager> manager;
  models::AppStateManager state;
  Host h;
  std::string private_key, public_key;
  std::string lan_ip, tunnel_ip;
};

}  // namespace tavrolin::wireguard
