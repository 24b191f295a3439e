// Host network queries and commands: addresses, interfaces, routes, forwarding and HTTP helpers.
// Stateless; every operation may be called from any task. Operations that run `ip` or `sysctl`
// take the runner last so tests can pass a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "sys/process_runner.h"
#include "sys/wg_device.h"

namespace tavrolin::netwk {

// One IPv4 address of one interface as `ip -4 -o addr show` reports it.
struct IPInterface {
  std::string Name;
  std::string CIDR;
  std::string IP;
  std::string Prefix;
  std::string Network;  // the same text as CIDR
  std::string Type;     // "loopback", "alias", "wireguard" or "primary"
  bool operator==(const IPInterface&) const = default;
};

// Address bytes: 4 or 16 bytes, empty for "no address".
using IPBytes = std::vector<uint8_t>;
// Dotted (or IPv6) text; "<nil>" for an empty address.
std::string IPString(const IPBytes& ip);

struct DefaultInterfaceInfo {
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  std::optional<sys::IpPrefix> Addr;  // the first address, with its prefix
};

// ---- address and identity queries
Result<std::string> GetAddress(const std::string& iface);
IPBytes GetAddressOutbound();
Result<std::vector<std::string>> GetMACs();
std::string GetMAC();
Result<std::vector<std::string>> GetMacAddrs();
std::string GetMacAddr();
Result<std::string> GetDefaultInterfaceName(sys::ProcessRunner& runner = sys::DefaultRunner());
DefaultInterfaceInfo GetDefaultInterface(sys::ProcessRunner& runner = sys::DefaultRunner());
IPBytes GetDefaultIP(sys::ProcessRunner& runner = sys::DefaultRunner());
// Network address and prefix length, both as text.
std::pair<std::string, std::string> GetDefaultNetwork(sys::ProcessRunner& runner = sys::DefaultRunner());
std::string IPRouteShowDefaultInterface(sys::ProcessRunner& runner = sys::DefaultRunner());
std::vector<IPInterface> IPAddrShow(const std::string& iface,
                                    sys::ProcessRunner& runner = sys::DefaultRunner());
std::string GetDefaultGateway(sys::ProcessRunner& runner = sys::DefaultRunner());
std::string GetDNS(const std::string& resolv_conf = "/etc/resolv.conf");
// Client address of a request to the edge web server.
std::string GetSenderIP(const std::string& remote_addr, const std::string& x_forwarded_for);
bool IsDefaultRoute(sys::ProcessRunner& runner = sys::DefaultRunner());
bool WaitForNetwork(int attempts, sys::ProcessRunner& runner = sys::DefaultRunner());
// HEAD requests to the probe targets of the settings (two addresses, then the probe site). A stop
// ends the check (false) within about a second.
bool IsInternetUp(std::stop_token stop = {});
// The probe list IsInternetUp uses, in order.
std::vector<std::string> InternetProbeURLs();

// ---- address-text utilities
// A network with host bits cleared; "Cannot parse IP: %v" is logged on failure.
Result<sys::IpPrefix> ParseCIDRtoIPNet(const std::string& text);
std::vector<sys::IpPrefix> ParseIPList(const std::string& text);
std::vector<std::string> IPsFromCIDR(const std::string& cidr);
uint32_t IPtoInt(const std::string& text);

// ---- commands
void AddAddress(const std::string& iface, const std::string& addr,
                sys::ProcessRunner& runner = sys::DefaultRunner());
void DeleteAddress(const std::string& iface, const std::string& addr,
                   sys::ProcessRunner& runner = sys::DefaultRunner());
// Whether forwarding is on after the command, and the command's error.
std::pair<bool, Status> ForwardingSet(bool on, sys::ProcessRunner& runner = sys::DefaultRunner());
// IPv4 routes of the main table through the link, "address/prefix" or "<nil>".
Result<std::vector<std::string>> IPRoutesByIface(const std::string& iface);
bool IPRouteExists(const std::string& iface, const std::string& dest,
                   sys::ProcessRunner& runner = sys::DefaultRunner());
void IPRouteAdd(const std::string& iface, const std::string& dest,
                sys::ProcessRunner& runner = sys::DefaultRunner());
void IPRouteDelete(const std::string& iface, const std::string& dest,
                   sys::ProcessRunner& runner = sys::DefaultRunner());
Result<std::string> HTTPPostWithTimeout(const std::string& url, const std::string& content_type,
                                        const std::string& body, std::chrono::milliseconds limit);

// ---- many routes at once
// What a sequence of IPRouteExists/IPRouteAdd/IPRouteDelete calls would do, done with one route
// listing and one netlink batch instead of child processes.
struct RoutePlan {
  // Added when IPRouteExists would say they are missing.
  std::vector<std::string> ensure;
  // Deleted when IPRouteExists would say they are present.
  std::vector<std::string> remove;
  // When set, every route IPRoutesByIface lists whose text is not in wanted is deleted.
  std::optional<std::set<std::string>> wanted;
};
struct RouteReport {
  std::vector<std::string> added;    // destinations the kernel accepted
  std::vector<std::string> deleted;  // destinations the kernel removed
};
Result<RouteReport> ApplyRoutePlan(const std::string& iface, const RoutePlan& plan);

// `ip route list dev` prints a host route without "/32" and the default route as "default".
std::string IPRouteListForm(const sys::IpPrefix& dst);

}  // namespace tavrolin::netwk
