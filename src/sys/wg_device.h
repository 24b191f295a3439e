// WireGuard device configuration: one plain model that every backend (userspace control socket,
// kernel generic netlink) reads and writes, and the peer-list diff used for syncs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/wgkey.h"

namespace tavrolin::sys {

using WgKey = wgkey::Key;  // parsing and text forms live in core/wgkey.h

// An IPv4 or IPv6 network, kept exactly as given (host bits are not cleared).
struct IpPrefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  uint8_t bits = 0;

  // "a.b.c.d/n" or "x::y/n".
  std::string ToString() const;
  // Numeric address with an optional "/n"; without it the prefix covers one address.
  static std::optional<IpPrefix> Parse(std::string_view text);
  int AddrLen() const { return family == 10 /*AF_INET6*/ ? 16 : 4; }
  bool operator==(const IpPrefix&) const = default;
  auto operator<=>(const IpPrefix&) const = default;
};

// A UDP address (numeric host and port).
struct Endpoint {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  // "1.2.3.4:51820" or "[fd00::1]:51820".
  std::string ToString() const;
  static std::optional<Endpoint> Parse(std::string_view text);
  bool operator==(const Endpoint&) const = default;
};

// A peer as the device reports it.
struct WgPeer {
  WgKey public_key{};
  WgKey preshared_key{};
  std::optional<Endpoint> endpoint;
  std::chrono::seconds persistent_keepalive{0};
  // Epoch when the peer has never completed a handshake.
  std::chrono::system_clock::time_point last_handshake{};
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
  std::vector<IpPrefix> allowed_ips;
  int protocol_version = 0;
};

// The handshake time a device reports as seconds and nanoseconds since 1970. Epoch (never) for
// zero and for what no clock can hold: negative, a nanosecond field of a second or more, or past
// 2262, where nanoseconds since 1970 overflow.
std::chrono::system_clock::time_point HandshakeTime(int64_t sec, int64_t nsec);

struct WgDeviceInfo {
  std::string name;
  int ifindex = 0;
  WgKey private_key{};
  WgKey public_key{};
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<WgPeer> peers;
};

// One peer change; unset fields are left as the device has them.
struct WgPeerConfig {
  WgKey public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<WgKey> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::chrono::seconds> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
};

// One device change; unset fields are left as the device has them.
struct WgConfig {
  std::optional<WgKey> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<WgPeerConfig> peers;
};

// The cause of an error from a device that is there but did not answer within its time limit.
inline constexpr const char* kWgDeviceBusy = "device busy";

// A handle on the device-configuration interface. Not shared between tasks.
class WgDevice {
 public:
  virtual ~WgDevice() = default;
  // Fails when no WireGuard device of that name exists.
  virtual Result<WgDeviceInfo> Device(const std::string& name) = 0;
  virtual Result<std::vector<WgDeviceInfo>> Devices() = 0;
  virtual Status ConfigureDevice(const std::string& name, const WgConfig& config) = 0;
};

// The real handle: the kernel family when the kernel has it, and the userspace control sockets
// under socket_dir (default /var/run/wireguard).
Result<std::unique_ptr<WgDevice>> OpenWgDevice();

// How the WireGuard code opens handles; tests swap in a fake.
using WgDeviceOpener = std::function<Result<std::unique_ptr<WgDevice>>()>;

// Turns a full peer list (replace_peers set) into the smallest change that leaves the device
// with exactly that list: peers that are gone are removed, new or changed ones are set with
// their allowed IPs replaced, unchanged peers are not mentioned, so their sessions survive.
// A desired peer without endpoint keeps the endpoint the device has.
WgConfig PlanPeerSync(const WgDeviceInfo& current, const WgConfig& desired);

}  // namespace tavrolin::sys
