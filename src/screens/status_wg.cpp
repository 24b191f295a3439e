// The three views of the local WireGuard devices.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include "core/wgkey.h"
#include "logging/logging.h"
#include "screens/screens.h"

namespace tavrolin::screens {
namespace {
constexpr char kBold[] = "\x1b[1m";
constexpr char kGreen[] = "\x1b[32m";
constexpr char kYellow[] = "\x1b[33m";
constexpr char kReset[] = "\x1b[0m";

using PeerMap = std::map<std::string, models::Peer>;

PeerMap PeersByKey(const models::Config& conf) {
  PeerMap m;
  for (const auto& p : conf.Wireguard.Servers) m[p.PublicKey] = p;
  for (const auto& p : conf.Wireguard.Peers) m[p.PublicKey] = p;
  return m;
}

const models::Peer& Entry(const PeerMap& m, const sys::WgPeer& peer) {
  static const models::Peer none;
  auto it = m.find(wgkey::ToBase64(peer.public_key));
  return it == m.end() ? none : it->second;
}

std::string EndpointText(const sys::WgPeer& p) {
  return p.endpoint ? p.endpoint->ToString() : "<nil>";
}

std::string HandshakeText(Env& env, const sys::WgPeer& p) {
  if (p.last_handshake == std::chrono::system_clock::time_point{}) return "-";
  auto since = std::chrono::round<std::chrono::seconds>(env.now() - p.last_handshake);
  return timefmt::FormatDuration(since);
}

std::string AllowedText(const sys::WgPeer& p) {
  std::string s;
  for (const auto& prefix : p.allowed_ips) s += prefix.ToString() + " ";
  return s;
}

// All peers but the first, ordered by the configured name; the first stays first.
std::vector<const sys::WgPeer*> SortedPeers(const sys::WgDeviceInfo& dev, const PeerMap& m) {
  std::vector<const sys::WgPeer*> peers;
  for (const auto& p : dev.peers) peers.push_back(&p);
  if (peers.size() > 1) {
    std::stable_sort(peers.begin() + 1, peers.end(), [&](const sys::WgPeer* a, const sys::WgPeer* b) {
      return Entry(m, *a).PrivateDNS < Entry(m, *b).PrivateDNS;
    });
  }
  return peers;
}

bool Matches(const models::Peer& e, const sys::WgPeer& p, const std::string& search) {
  if (search.empty()) return true;
  return e.SecureIP.find(search) != std::string::npos || e.PrivateDNS.find(search) != std::string::npos ||
         EndpointText(p).find(search) != std::string::npos;
}

// Lists the devices, or prints the failure and ends the program with status 1.
std::vector<sys::WgDeviceInfo> ListDevices(Env& env) {
  auto handle = env.open_wg();
  Result<std::vector<sys::WgDeviceInfo>> devices = handle.ok() ? (*handle)->Devices() : handle.error();
  if (!devices.ok()) {
    *env.err << logging::FormatLine(env.now(), devices.error().message());
    env.err->flush();
    throw ExitRequest{1};
  }
  return *devices;
}

// The devices for a table, or none after saying that there are none.
std::vector<sys::WgDeviceInfo> DevicesToShow(Env& env) {
  auto devices = ListDevices(env);
  if (devices.empty()) *env.out << "No WireGuard interfaces found\n";
  return devices;
}

std::string IfIP(Env& env, const std::string& name) {
  auto ip = env.if_ip(name);
  return ip.ok() ? *ip : "";
}

void Table(Env& env, const std::string& search, bool wide) {
  models::Config conf = env.ConfigCopy();
  PeerMap m = PeersByKey(conf);
  auto devices = DevicesToShow(env);
  if (devices.empty()) return;
  std::ostream& out = *env.out;
  for (const auto& dev : devices) {
    out << "\n";
    out << Sprintf("%36s   %-15s   %-21s  %10s  %6s  %6s\n", "Name", "SecureIP", "Endpoint", "LastHS", "Rec",
                   "Sent");
    out << Sprintf("%36s   %-15s   %-21v\n", conf.Wireguard.PrivateDNS, IfIP(env, dev.name),
                   Sprintf("0.0.0.0:%v", dev.listen_port));
    if (dev.peers.empty()) continue;
    for (const sys::WgPeer* p : SortedPeers(dev, m)) {
      const models::Peer& e = Entry(m, *p);
      if (!Matches(e, *p, search)) continue;
      if (wide) {
        out << Sprintf("%36s   %-15s   %-21s  %10s  %6v  %6v  %-44s  %s\n", e.PrivateDNS, e.SecureIP,
                       EndpointText(*p), HandshakeText(env, *p), CountIEC(p->rx_bytes), CountIEC(p->tx_bytes),
                       wgkey::ToBase64(p->public_key), AllowedText(*p));
      } else {
        out << Sprintf("%36s   %-15s   %-21s  %10s  %6v  %6v\n", e.PrivateDNS, e.SecureIP, EndpointText(*p),
                       HandshakeText(env, *p), CountIEC(p->rx_bytes), CountIEC(p->tx_bytes));
      }
    }
    out << "\n";
  }
}
}  // namespace

void StatusWG(Env& env, const std::string& search) {
  Table(env, search, false);
}

void StatusWGF(Env& env, const std::string& search) {
  Table(env, search, true);
}

void StatusWG1(Env& env, const std::string& search) {
  models::Config conf = env.config->GetConfigCopy();
  PeerMap m = PeersByKey(conf);
  auto devices = DevicesToShow(env);
  if (devices.empty()) return;
  std::ostream& out = *env.out;
  for (const auto& dev : devices) {
    out << Sprintf("%sself:%s %s%s\n", std::string(kBold) + kGreen, std::string(kReset) + kGreen, dev.name,
                   kReset);
    out << Sprintf("  %spublic key:%s %s\n", kBold, kReset, wgkey::ToBase64(dev.public_key));
    out << Sprintf("  %sprivate ip:%s %s:\n", kBold, kReset, IfIP(env, dev.name));
    out << Sprintf("  %slistening port:%s %v\n", kBold, kReset, dev.listen_port);
    out << "\n";
    for (const sys::WgPeer* p : SortedPeers(dev, m)) {
      const models::Peer& e = Entry(m, *p);
      if (!Matches(e, *p, search)) continue;
      out << Sprintf("%speer:%s %s%s\n", std::string(kBold) + kYellow, std::string(kReset) + kYellow,
                     e.PrivateDNS, kReset);
      out << Sprintf("  %spublic key:%s %s\n", kBold, kReset, wgkey::ToBase64(p->public_key));
      out << Sprintf("  %sendpoint:%s %s\n", kBold, kReset, EndpointText(*p));
      out << Sprintf("  %sallowed ips:%s %s\n", kBold, kReset, AllowedText(*p));
      out << Sprintf("  %slatest handshake:%s %s\n", kBold, kReset, HandshakeText(env, *p));
      out << Sprintf("  %stransfer:%s %v B received, %v B sent\n", kBold, kReset, p->rx_bytes, p->tx_bytes);
      out << Sprintf("  %spersistent keepalive:%s every %s\n", kBold, kReset,
                     timefmt::FormatDuration(p->persistent_keepalive));
      out << "\n";
    }
    out << "\n";
  }
}

void StatusWGJSON(Env& env, const std::string& search) {
  using Doc = nlohmann::ordered_json;
  PeerMap m = PeersByKey(env.ConfigCopy());
  // Only listed fields go in: never the device's private key or a preshared key.
  Doc devices = Doc::array();
  for (const auto& dev : ListDevices(env)) {
    Doc peers = Doc::array();
    for (const sys::WgPeer* p : SortedPeers(dev, m)) {
      const models::Peer& e = Entry(m, *p);
      if (!Matches(e, *p, search)) continue;
      Doc allowed = Doc::array();
      for (const auto& prefix : p->allowed_ips) allowed.push_back(prefix.ToString());
      bool shook = p->last_handshake != std::chrono::system_clock::time_point{};
      peers.push_back(
          {{"private_dns", e.PrivateDNS},
           {"secure_ip", e.SecureIP},
           {"public_key", wgkey::ToBase64(p->public_key)},
           {"endpoint", p->endpoint ? Doc(p->endpoint->ToString()) : Doc(nullptr)},
           {"allowed_ips", allowed},
           {"latest_handshake",
            shook ? Doc(timefmt::FormatRFC3339(p->last_handshake, timefmt::Zone::UTC)) : Doc(nullptr)},
           {"rx_bytes", p->rx_bytes},
           {"tx_bytes", p->tx_bytes},
           {"persistent_keepalive", p->persistent_keepalive.count()}});
    }
    devices.push_back({{"name", dev.name},
                       {"public_key", wgkey::ToBase64(dev.public_key)},
                       {"listen_port", dev.listen_port},
                       {"address", IfIP(env, dev.name)},
                       {"peers", peers}});
  }
  *env.out << Doc{{"interfaces", devices}}.dump(2) << "\n";
}

}  // namespace tavrolin::screens
