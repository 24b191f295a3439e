// The agent's WireGuard tunnel: interface lifecycle, peers, routes and the peer cache.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"
#include "models/agent_state.h"
#include "models/app_state.h"
#include "models/config.h"
#include "netwk/netwk.h"
#include "sys/process_runner.h"
#include "sys/wg_device.h"

namespace tavrolin::wireguard {

// Everything the tunnel code touches on the host. DefaultHost() holds the real pieces; tests
// build their own with fakes.
struct Host {
  sys::ProcessRunner* runner = nullptr;
  sys::WgDeviceOpener open_device;
  // The userspace WireGuard program (see WireguardProgram()).
  std::function<std::string()> wireguard_program;
  models::ConfigManager* config = nullptr;
  models::AppStateManager* app_state = nullptr;
  std::string stub_file;
  // First IPv4 address of an interface (netwk::GetAddress).
  std::function<Result<std::string>(const std::string&)> get_address;
  // host:port to a UDP address, host names through the resolver.
  std::function<Result<sys::Endpoint>(const std::string&)> resolve_udp;
  std::function<netwk::IPBytes()> outbound_address;
  // Adds and deletes routes through an interface (netwk::ApplyRoutePlan).
  std::function<Result<netwk::RouteReport>(const std::string&, const netwk::RoutePlan&)> apply_routes;
  std::function<timefmt::Time()> now;
  // Tunnel start, stop and configuration changes hold this, so they never interleave (a stop
  // during a start waits for it and then takes the tunnel down). Recursive: a start applies the
  // configuration through the same public steps. Copies of a Host share it.
  std::shared_ptr<std::recursive_mutex> lifecycle = std::make_shared<std::recursive_mutex>();
};
Host& DefaultHost();
// Holds the tunnel's lifecycle lock for a sequence of steps that must not interleave with a
// start or stop.
std::unique_lock<std::recursive_mutex> LockTunnel(Host& h = DefaultHost());

// The userspace program: the configured path when it exists, else wireguard-go on the path
// (else the configured path, which then fails to run).
std::string WireguardProgram();
// host:port (or [v6]:port) to a UDP address; an IPv4 address is preferred for a host name.
Result<sys::Endpoint> ResolveUDPAddr(const std::string& text);

// ---- implementation and interface
// "kernel", "wireguard-go" or empty; set once by the agent at start.
std::string WgImplementation();
void SetWgImplementation(std::string impl);
Result<std::string> GetWgImplementation(Host& h = DefaultHost());
// Peers (hub servers and mesh peers together) one device holds. wireguard-go refuses peers
// beyond its MaxPeers (1 << 16); the kernel module beyond MAX_PEERS_PER_DEVICE (1 << 20).
inline constexpr size_t kMaxPeersUserspace = size_t{1} << 16;
inline constexpr size_t kMaxPeersKernel = size_t{1} << 20;
// The limit of WgImplementation(); the userspace one while the backend is not known.
size_t MaxPeers();
bool WgInterfaceAvailable(const std::string& name, Host& h = DefaultHost());
Status WgInterfaceUp(const std::string& name, Host& h = DefaultHost());
void WgInterfaceDown(const std::string& name, Host& h = DefaultHost());
bool GetTunnelState(Host& h = DefaultHost());
// The stub file's text (the address is drawn at random when SecureIP is empty).
std::string WGConfigFileText(const models::Config& config);
void BuildWGConfigFile(const models::Config& config, Host& h = DefaultHost());
Status WGCheckAddress(const models::Config& config, Host& h = DefaultHost());
Status WGCheckPort(const models::Config& config, Host& h = DefaultHost());
Status WireguardTunnelStart(Host& h = DefaultHost());
Status WireguardTunnelStop(Host& h = DefaultHost());

// ---- peers and routes
Status WGConfigUpdate(const models::Config& config, Host& h = DefaultHost());
void WGRoutesUpdate(const models::Config& config, Host& h = DefaultHost());
// Every destination the mesh routes through the tunnel: the first server's AllowedIPs whole,
// then every piece of every peer's AllowedIPs (untrimmed); empty without a server.
std::vector<std::string> AllowedIPsOf(const models::Config& config);
Result<std::string> GetLocalEndpoint(const std::string& iface, Host& h = DefaultHost());

// ---- peer cache
models::WgPeerState ToPeerState(const sys::WgPeer& peer);
std::map<std::string, models::WgPeerState> GetWgPeersCache();
timefmt::Time GetWgPeerLastHandshake(const std::string& public_key);
// What a device update needs of a peer's cached state: where the device last heard from it.
struct WgPeerContact {
  std::optional<sys::Endpoint> endpoint;
  timefmt::Time last_handshake = timefmt::ZeroTime();
};
// The contacts of the given keys (Base64), in their order, read under one lock; a key the cache
// does not hold (or that does not parse) gives an empty contact.
std::vector<WgPeerContact> GetWgPeerContacts(const std::vector<std::string>& public_keys);
void UpdateWgPeersCache(Host& h = DefaultHost());
// Refreshes at once and then every second until stop is requested.
void MaintainWgPeerCache(std::stop_token stop, Host& h = DefaultHost());
// Empties the cache (tests only).
void ResetWgPeersCacheForTesting();

}  // namespace tavrolin::wireguard
