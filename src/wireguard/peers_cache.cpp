// What the device reports about its peers, refreshed once a second for the whole agent.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/identity.h"
#include "core/wgkey.h"
#include "logging/logging.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {

namespace {

// The cache map and the lock that guards it: readers take it shared and copy out only what they
// need; a refresh queries the device first and takes it exclusively only to merge what it read.
// refresh_mu keeps refreshes in order (an older reading never lands after a newer one); readers
// never take it. Entries stay in the device's binary form (keys, endpoint and prefixes as bytes,
// about 200 bytes each, a third of the text form): with peer churn the map holds every key the
// device ever reported.
struct PeersCache {
  std::shared_mutex mu;
  std::map<sys::WgKey, sys::WgPeer> peers;
  std::mutex refresh_mu;
};

PeersCache& Cache() {
  static PeersCache c;
  return c;
}

}  // namespace

models::WgPeerState ToPeerState(const sys::WgPeer& p) {
  models::WgPeerState s;
  s.PublicKey = wgkey::ToBase64(p.public_key);
  s.PresharedKey = wgkey::ToBase64(p.preshared_key);
  if (p.endpoint) s.Endpoint = p.endpoint->ToString();
  s.PersistentKeepaliveInterval = p.persistent_keepalive;
  s.LastHandshakeTime = p.last_handshake;
  s.ReceiveBytes = p.rx_bytes;
  s.TransmitBytes = p.tx_bytes;
  for (const auto& ip : p.allowed_ips) s.AllowedIPs.push_back(ip.ToString());
  s.ProtocolVersion = p.protocol_version;
  return s;
}

std::map<std::string, models::WgPeerState> GetWgPeersCache() {
  std::map<std::string, models::WgPeerState> out;
  std::shared_lock lock(Cache().mu);
  for (const auto& [key, peer] : Cache().peers) out.emplace(wgkey::ToBase64(key), ToPeerState(peer));
  return out;
}

timefmt::Time GetWgPeerLastHandshake(const std::string& public_key) {
  auto key = wgkey::ParseKey(public_key);
  if (!key.ok()) return timefmt::ZeroTime();
  std::shared_lock lock(Cache().mu);
  auto it = Cache().peers.find(key.value());
  return it == Cache().peers.end() ? timefmt::ZeroTime() : it->second.last_handshake;
}

std::vector<WgPeerContact> GetWgPeerContacts(const std::vector<std::string>& public_keys) {
  std::vector<std::optional<sys::WgKey>> keys;
  keys.reserve(public_keys.size());
  for (const auto& text : public_keys) {
    auto key = wgkey::ParseKey(text);
    keys.push_back(key.ok() ? std::optional<sys::WgKey>(key.value()) : std::nullopt);
  }
  std::vector<WgPeerContact> out(keys.size());
  std::shared_lock lock(Cache().mu);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) continue;
    auto it = Cache().peers.find(*keys[i]);
    if (it == Cache().peers.end()) continue;
    out[i].endpoint = it->second.endpoint;
    out[i].last_handshake = it->second.last_handshake;
  }
  return out;
}

void UpdateWgPeersCache(Host& h) {
  std::lock_guard order(Cache().refresh_mu);
  auto dev = h.open_device();
  if (!dev.ok()) {
    logging::Debugf("GetWGPeers:%v", dev.error());
    return;
  }
  // Reading the one device by name gives the same entries as listing them all.
  auto d = dev.value()->Device(config::WgInterface());
  if (!d.ok()) return;  // tunnel down: keep the last states
  std::unique_lock lock(Cache().mu);
  for (auto& p : d->peers) Cache().peers.insert_or_assign(p.public_key, std::move(p));
}

void MaintainWgPeerCache(std::stop_token stop, Host& h) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    UpdateWgPeersCache(h);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
}

void ResetWgPeersCacheForTesting() {
  std::unique_lock lock(Cache().mu);
  Cache().peers.clear();
}

}  // namespace tavrolin::wireguard
