#include "sys/wg_device.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "sys/wg_netlink.h"
#include "sys/wg_uapi.h"

namespace tavrolin::sys {

std::string IpPrefix::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  IpPrefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET;
    p.bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET6;
    p.bits = 128;
  } else {
    return std::nullopt;
  }
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view n = text.substr(slash + 1);
    unsigned v = 0;
    auto r = std::from_chars(n.data(), n.data() + n.size(), v);
    if (n.empty() || r.ec != std::errc() || r.ptr != n.data() + n.size() || v > p.bits) return std::nullopt;
    p.bits = static_cast<uint8_t>(v);
  }
  return p;
}

std::string Endpoint::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family, addr.data(), buf, sizeof buf);
  if (family == AF_INET6) return "[" + std::string(buf) + "]:" + std::to_string(port);
  return std::string(buf) + ":" + std::to_string(port);
}

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  Endpoint e;
  unsigned v = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || v > 65535)
    return std::nullopt;
  e.port = static_cast<uint16_t>(v);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    size_t zone = host.find('%');
    if (zone != std::string::npos) host.resize(zone);
    if (inet_pton(AF_INET6, host.c_str(), e.addr.data()) != 1) return std::nullopt;
    e.family = AF_INET6;
    return e;
  }
  if (inet_pton(AF_INET, host.c_str(), e.addr.data()) != 1) return std::nullopt;
  e.family = AF_INET;
  return e;
}

std::chrono::system_clock::time_point HandshakeTime(int64_t sec, int64_t nsec) {
  constexpr int64_t kMaxSeconds = 9'000'000'000LL;
  if (sec < 0 || sec >= kMaxSeconds || nsec < 0 || nsec >= 1'000'000'000LL) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}

namespace {

// Combines the backends: a device is served by its control socket when one exists, else by the
// kernel family.
class CombinedWgDevice final : public WgDevice {
 public:
  CombinedWgDevice(std::unique_ptr<WgDevice> kernel, std::unique_ptr<UapiWgDevice> user)
      : kernel_(std::move(kernel)), user_(std::move(user)) {}

  Result<WgDeviceInfo> Device(const std::string& name) override {
    if (user_->Has(name) || kernel_ == nullptr) return user_->Device(name);
    return kernel_->Device(name);
  }
  Result<std::vector<WgDeviceInfo>> Devices() override {
    std::vector<WgDeviceInfo> all;
    if (kernel_ != nullptr) {
      auto k = kernel_->Devices();
      if (!k.ok()) return k.error();
      all = std::move(k.value());
    }
    auto u = user_->Devices();
    if (!u.ok()) return u.error();
    for (auto& d : u.value()) all.push_back(std::move(d));
    return all;
  }
  Status ConfigureDevice(const std::string& name, const WgConfig& config) override {
    if (user_->Has(name) || kernel_ == nullptr) return user_->ConfigureDevice(name, config);
    return kernel_->ConfigureDevice(name, config);
  }

 private:
  std::unique_ptr<WgDevice> kernel_;
  std::unique_ptr<UapiWgDevice> user_;
};

IpPrefix Masked(IpPrefix p) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(static_cast<int>(p.bits) - i * 8, 0, 8);
    p.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

// Devices store allowed IPs with host bits cleared, so compare them that way.
bool SamePrefixes(std::vector<IpPrefix> a, std::vector<IpPrefix> b) {
  for (auto& p : a) p = Masked(p);
  for (auto& p : b) p = Masked(p);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

}  // namespace

Result<std::unique_ptr<WgDevice>> OpenWgDevice() {
  auto kernel = OpenKernelWgDevice();  // nullptr without the kernel family
  if (!kernel.ok()) return kernel.error();
  return std::unique_ptr<WgDevice>(
      std::make_unique<CombinedWgDevice>(std::move(kernel.value()), std::make_unique<UapiWgDevice>()));
}

WgConfig PlanPeerSync(const WgDeviceInfo& current, const WgConfig& desired) {
  WgConfig out;
  out.listen_port = desired.listen_port;
  out.fwmark = desired.fwmark;
  if (desired.private_key && *desired.private_key != current.private_key)
    out.private_key = desired.private_key;
  if (!desired.replace_peers) {
    out.peers = desired.peers;
    return out;
  }
  std::map<WgKey, const WgPeer*> have;
  for (const auto& p : current.peers) have[p.public_key] = &p;
  std::set<WgKey> want;
  for (const auto& p : desired.peers) want.insert(p.public_key);
  for (const auto& p : current.peers) {
    if (want.count(p.public_key) == 0) {
      WgPeerConfig rm;
      rm.public_key = p.public_key;
      rm.remove = true;
      out.peers.push_back(rm);
    }
  }
  std::set<WgKey> seen;
  for (const auto& d : desired.peers) {
    if (d.remove) continue;
    auto it = have.find(d.public_key);
    if (it == have.end() || seen.count(d.public_key) != 0) {
      // New (or listed twice: later entries apply on top, as a full replace would).
      seen.insert(d.public_key);
      out.peers.push_back(d);
      continue;
    }
    seen.insert(d.public_key);
    const WgPeer& cur = *it->second;
    // With a full replace every unset field would fall back to its zero value.
    WgPeerConfig change;
    change.public_key = d.public_key;
    bool changed = false;
    WgKey psk = d.preshared_key.value_or(WgKey{});
    if (psk != cur.preshared_key) {
      change.preshared_key = psk;
      changed = true;
    }
    if (d.endpoint && (!cur.endpoint || !(*d.endpoint == *cur.endpoint))) {
      change.endpoint = d.endpoint;
      changed = true;
    }
    auto keepalive = d.persistent_keepalive.value_or(std::chrono::seconds(0));
    if (keepalive != cur.persistent_keepalive) {
      change.persistent_keepalive = keepalive;
      changed = true;
    }
    std::vector<IpPrefix> wanted_ips = d.replace_allowed_ips ? d.allowed_ips : cur.allowed_ips;
    if (!d.replace_allowed_ips)
      wanted_ips.insert(wanted_ips.end(), d.allowed_ips.begin(), d.allowed_ips.end());
    if (!SamePrefixes(wanted_ips, cur.allowed_ips)) {
      change.replace_allowed_ips = true;
      change.allowed_ips = d.allowed_ips;
      if (!d.replace_allowed_ips) change.allowed_ips = wanted_ips;
      changed = true;
    }
    if (changed) out.peers.push_back(change);
  }
  return out;
}

}  // namespace tavrolin::sys
