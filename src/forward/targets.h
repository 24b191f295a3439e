// Which LAN addresses the edge node may publish into the mesh. A published target is reached
// from every mesh peer, so it must be a host of the node's own LAN networks: never the node
// itself, the mesh, or an address that stands for many hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "emodels/store.h"
#include "models/config.h"

namespace tavrolin::forward {

// An IPv4 network "a.b.c.d/n".
struct Prefix4 {
  uint32_t net = 0;
  int bits = 32;
  static std::optional<Prefix4> Parse(const std::string& cidr);  // a bare address is a /32
  bool Contains(uint32_t ip) const;
  uint32_t Broadcast() const;
  std::string Text() const;
};

// The facts a target is judged against.
struct TargetPolicy {
  std::vector<Prefix4> lan;   // the networks the node scans or was given
  std::vector<uint32_t> own;  // the node's own addresses, on every interface
  std::vector<Prefix4> mesh;  // the mesh network and the node's mesh address
};

// Ok, or why ip cannot be published: not an IPv4 address, loopback, unspecified, multicast,
// broadcast or reserved, one of the node's own addresses, inside the mesh, outside every LAN
// network, or the network or broadcast address of the LAN network it lies in.
Status CheckPublishTarget(const std::string& ip, const TargetPolicy& policy);

// A target check built once per application of the rules: Ok, or why ip cannot be published.
using TargetCheck = std::function<Status(const std::string& ip)>;
// CheckPublishTarget against a copy of policy.
TargetCheck CheckAgainst(TargetPolicy policy);

// The policy from the store's networks (their host addresses are the node's own), the node's
// interface addresses and the agent's configuration (mesh network and address).
TargetPolicy MakeTargetPolicy(const std::vector<emodels::Network>& networks,
                              const std::vector<std::string>& own_addresses, const models::Config& conf);

// IPv4 addresses of the node's interfaces (getifaddrs), as text.
std::vector<std::string> InterfaceAddresses();

// The node's mesh address (Wireguard.SecureIP without a prefix length), empty when it has none.
std::string MeshAddress(const models::Config& conf);

}  // namespace tavrolin::forward
