// Relays: the assignment list a node keeps (which destinations go through which relay host),
// the kernel routes it implies, and the relay host's forwarding and masquerading.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/config.h"
#include "sys/nft_context.h"
#include "sys/process_runner.h"

namespace tavrolin::relay {

inline constexpr char RelayNatTable[] = "tavrolin_nat";
inline constexpr char RelayForwardTable[] = "tavrolin_forward";
inline constexpr char NftablesConfigFile[] = "/etc/nftables.conf";
// Where the relay host notes that it switched IP forwarding on. /run is emptied at boot, when the
// kernel setting goes back to its own start value as well.
inline constexpr char RelayStateDir[] = "/run/tavrolin";

// ---- destinations

// Host name lookup: the addresses in the resolver's order, as text.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// When text parses as a request target (an absolute URI, or an absolute path), its host part
// without port (empty for a path or an opaque URI); otherwise nullopt.
std::optional<std::string> RequestTargetHost(const std::string& text);

// A network, address, URL or host name as networks: "address/prefix" unchanged, an IPv4
// address as /32, an IPv6 address as nothing, a name as the /32 of each IPv4 address.
Result<std::vector<std::string>> NameToSubnets32(const std::string& name,
                                                 const Resolver& resolve = SystemResolve);

// ---- the assignment list (front ends; messages go to out)

// Hands the whole list to the agent (Daemon.SetRelays).
using SendRelays = std::function<Status(const std::vector<models::Relay>&)>;
// Hands the relay-host flag to the agent (Daemon.SetRelay).
using SendRelayHost = std::function<Status(bool)>;

void AddRelay(models::Config& conf, const std::string& node, const std::vector<std::string>& dests,
              const SendRelays& send, std::ostream& out = std::cout, const Resolver& resolve = SystemResolve);
void RelayHostEnableClient(models::Config& conf, bool active, const std::string& node,
                           const SendRelays& send);

// ---- routes

// Every destination the mesh routes through the tunnel: the first hub server's AllowedIPs
// whole, then each peer's AllowedIPs pieces.
std::vector<std::string> GetAllAllowedIPs(const models::Config& conf);

// Kernel routes through the tunnel for active assignments, none for inactive ones: one route
// listing and one netlink batch. For the same subnet the last assignment decides.
void UpdateRelayRoutes(const models::Config& conf);
// The routes UpdateRelayRoutes wants present and absent.
struct RelayRouteChanges {
  std::vector<std::string> ensure;
  std::vector<std::string> remove;
};
RelayRouteChanges PlanRelayRoutes(const std::vector<models::Relay>& relays);

// `relay cleanup`: routes through the tunnel that nothing configured names are deleted, with
// a printed report.
void UpdateRoutingTable(const models::Config& conf, std::ostream& out = std::cout,
                        sys::ProcessRunner& runner = sys::DefaultRunner());

// ---- the relay host

// Forwarding and masquerading of mesh traffic on this host. Everything it touches goes through
// the runner (sysctl, nft, systemctl) and the nftables handle; messages go to out.
class RelayHost {
 public:
  using DefaultInterface = std::function<Result<std::string>()>;
  // default_iface: the interface of the default route (netwk::GetDefaultInterfaceName).
  RelayHost(sys::ProcessRunner& runner, sys::Nft& nft, std::ostream& out = std::cout,
            DefaultInterface default_iface = {});

  bool IsNftablesInstalled();
  bool IsNftablesRunning();
  bool IsNftablesConfigValid(const std::string& path);
  Status StartNftables();
  Result<bool> IsIPForwardingEnabled();
  Status SetupIPForwarding(bool on);

  bool IsNatMasqConfigured();
  // The two tables, their chains and four rules in one transaction; mesh is "address/prefix".
  Status SetupNatMasqForward(const std::string& mesh);
  Status TeardownNatForward();
  // The nft commands SetupNatMasqForward sends.
  Result<std::string> NatMasqForwardCommands(const std::string& mesh);

  // Enabling switches IP forwarding on when it is off, and notes that it did; disabling switches it
  // off again only then, and only while no other NAT table (an edge node's publishing) needs it.
  void RelayEnableLinux(const std::string& mesh);
  void RelayDisableLinux();

  // The folder of the note above (RelayStateDir unless a test moves it).
  void set_state_dir(std::string dir) { state_dir_ = std::move(dir); }
  // The note's file: one per network namespace, as the kernel setting is.
  std::string ForwardingNotePath() const;

  bool IsRelayEnabled();
  void ShowRelayStatus();

 private:
  Result<std::vector<std::pair<std::string, std::string>>> ListTables();  // family, name
  void NoteForwardingSwitchedOn(bool ours);
  // Whether another table translates addresses here and so needs forwarding as well.
  bool OtherNatNeedsForwarding();

  sys::ProcessRunner& runner_;
  sys::Nft& nft_;
  std::ostream& out_;
  DefaultInterface default_iface_;
  std::string state_dir_ = RelayStateDir;
};

// ---- process-wide forms (real runner, libnftables, standard output)

// Sets the relay-host flag, tells the agent, and enables or disables relaying on this host.
void SetupRelay(models::Config& conf, bool enable, const SendRelayHost& send);
void SetupRelay(models::Config& conf, bool enable, const SendRelayHost& send, RelayHost& host);
// The sync's step for a node whose stored flag is set: the enable sequence only. (The flag is
// already stored, and a round trip through the agent's own RPC would reload the file over the
// download the sync has not saved yet.)
void EnsureRelayHost(const models::Config& conf);
void RelayEnableLinux(const std::string& mesh);
void RelayDisableLinux();
bool IsRelayEnabled();
void ShowRelayStatus();

}  // namespace tavrolin::relay
