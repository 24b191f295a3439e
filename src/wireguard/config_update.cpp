// Loading the mesh onto the interface: peers (as a diff against the device) and routes.
#include <sys/socket.h>

#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "core/identity.h"
#include "core/text.h"
#include "core/wgkey.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {

namespace {

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(',', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// The handshake age up to which the device's own endpoint for a peer is trusted over the
// configured one (it may have learned a NAT mapping).
constexpr auto kEndpointTrust = std::chrono::seconds(70);

}  // namespace

Status WGConfigUpdate(const models::Config& config, Host& h) {
  auto lock = LockTunnel(h);
  const std::string name = config::WgInterface();
  auto dev = h.open_device();
  if (!dev.ok()) {
    logging::Debugf("cannot create wg client %v", dev.error());
    return dev.error();
  }
  // Only the configured peers' entries: the cache also keeps every key that left the mesh.
  std::vector<std::string> keys;
  keys.reserve(config.Wireguard.Peers.size());
  for (const auto& peer : config.Wireguard.Peers) keys.push_back(peer.PublicKey);
  const std::vector<WgPeerContact> contacts = GetWgPeerContacts(keys);
  auto priv = wgkey::ParseKey(config.Wireguard.PrivateKey);
  if (!priv.ok()) return Errorf("error parsing private key: %v", priv.error());

  sys::WgConfig want;
  want.private_key = priv.value();
  want.replace_peers = true;
  for (const auto& s : config.Wireguard.Servers) {
    if (s.Endpoint.empty()) continue;
    auto key = wgkey::ParseKey(s.PublicKey);
    if (!key.ok()) return Errorf("error parsing public key: %v", key.error());
    auto ep = h.resolve_udp(s.Endpoint);
    if (!ep.ok()) continue;
    sys::WgPeerConfig p;
    p.public_key = key.value();
    p.endpoint = ep.value();
    p.persistent_keepalive = std::chrono::seconds(25);
    p.replace_allowed_ips = true;
    p.allowed_ips = netwk::ParseIPList(s.AllowedIPs);
    want.peers.push_back(std::move(p));
  }
  const auto now = h.now();
  for (size_t i = 0; i < config.Wireguard.Peers.size(); ++i) {
    const models::Peer& peer = config.Wireguard.Peers[i];
    const WgPeerContact& cached = contacts[i];
    auto key = wgkey::ParseKey(peer.PublicKey);
    if (!key.ok()) return Errorf("error parsing public key: %v", key.error());
    if (peer.Endpoint.empty()) {
      logging::Debugf("no endpoint for peer %s", peer.Name);
      continue;
    }
    auto ep = h.resolve_udp(peer.Endpoint);
    if (!ep.ok()) {
      logging::Debugf("error resolving endpoint for peer %s: %v", peer.Name, ep.error());
      continue;
    }
    sys::Endpoint endpoint = ep.value();
    if (!timefmt::IsZero(cached.last_handshake) && now - cached.last_handshake <= kEndpointTrust &&
        cached.endpoint) {
      endpoint = *cached.endpoint;
    }
    auto keepalive = timefmt::ParseDuration(text::TrimSpace(peer.PersistentKeepalive) + "s");
    if (keepalive.ok() &&
        (keepalive.value().count() < 0 || keepalive.value() > std::chrono::seconds(65535))) {
      keepalive = Errorf("keepalive %s out of range", peer.PersistentKeepalive);
    }
    if (!keepalive.ok()) {
      logging::Debugf("error parsing keepalive for peer %s: %v", peer.Name, keepalive.error());
      continue;
    }
    sys::WgPeerConfig p;
    p.public_key = key.value();
    p.endpoint = endpoint;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(keepalive.value());
    if (keepalive.value().count() != 0) p.persistent_keepalive = secs;
    p.replace_allowed_ips = true;
    if (!peer.AllowedIPs.empty()) p.allowed_ips = netwk::ParseIPList(peer.AllowedIPs);
    want.peers.push_back(std::move(p));
  }

  // Same end state as replacing the whole list, without dropping the sessions of unchanged
  // peers (a full replace makes every peer handshake again and loses packets meanwhile).
  sys::WgConfig change = want;
  auto current = dev.value()->Device(name);
  if (current.ok()) change = sys::PlanPeerSync(current.value(), want);
  const bool nothing = !change.private_key && !change.listen_port && !change.fwmark &&
                       !change.replace_peers && change.peers.empty();
  if (current.ok() && nothing) return Ok();  // the device holds the list already
  Status s = dev.value()->ConfigureDevice(name, change);
  if (!s.ok()) {
    logging::Debugf("cannot configure device - %s", s.error());
    return s;
  }
  return Ok();
}

std::vector<std::string> AllowedIPsOf(const models::Config& config) {
  std::vector<std::string> out;
  if (config.Wireguard.Servers.empty()) return out;
  out.push_back(config.Wireguard.Servers.front().AllowedIPs);
  for (const auto& p : config.Wireguard.Peers) {
    for (auto& piece : SplitComma(p.AllowedIPs)) out.push_back(std::move(piece));
  }
  return out;
}

void WGRoutesUpdate(const models::Config& config, Host& h) {
  auto lock = LockTunnel(h);
  const std::string name = config::WgInterface();
  if (config.Wireguard.Servers.empty()) {
    logging::Debugf("No WireGuard servers in config file yet");
    return;
  }
  netwk::RoutePlan plan;
  plan.ensure.push_back(config.Wireguard.Servers.front().AllowedIPs);
  for (const auto& p : config.Wireguard.Peers) {
    for (const auto& piece : SplitComma(p.AllowedIPs)) {
      if (piece == "0.0.0.0/0") {
        std::cout << "Skipping default route" << std::endl;
        continue;
      }
      plan.ensure.push_back(piece);
    }
  }
  std::vector<std::string> wanted;
  {
    std::shared_lock lock(h.config->ConfigLock);
    wanted = AllowedIPsOf(*h.config->GetConfigInstance());
  }
  plan.wanted.emplace();
  for (const auto& w : wanted) {
    plan.wanted->insert(w);
    // A bare address is routed as a host route, which the kernel lists with "/32": keep it
    // rather than add and delete it on every update.
    if (w.find('/') == std::string::npos) {
      if (auto p = sys::IpPrefix::Parse(w); p && p->family == AF_INET) plan.wanted->insert(p->ToString());
    }
  }
  auto report = h.apply_routes(name, plan);
  if (!report.ok()) logging::Debugf("error getting routes: %v", report.error());
}

Result<std::string> GetLocalEndpoint(const std::string& iface, Host& h) {
  auto dev = h.open_device();
  if (!dev.ok()) return dev.error();
  auto d = dev.value()->Device(iface);
  if (!d.ok()) return d.error();
  return Sprintf("%s:%v", netwk::IPString(h.outbound_address()), d->listen_port);
}

}  // namespace tavrolin::wireguard
