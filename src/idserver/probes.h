// Finding out whether a peer answers, and on which of its addresses: the identity probes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "idserver/identity.h"
#include "idserver/probe_engine.h"

namespace tavrolin::idserver {

// Who is probing: sent in every HTTP probe so the target can record the contact.
struct SelfIdentity {
  std::string guid;
  std::string node_id;
};

// Where probes go. The defaults are the fixed ports; tests point them at their own listeners.
struct ProbeSettings {
  uint16_t http_port = HostIDPort;
  uint16_t rpc_port = HostIDRPCPort;
  EngineOptions engine;
};

// The fields of a peer that the reachability check reads.
struct ProbeTarget {
  std::string key;  // the peer's public key: the key of the result maps
  std::string local_ip;
  std::string secure_ip;
  std::string guid;
  std::string macs;
};

struct Reachability {
  bool reachable = false;
  bool local = false;  // reached on the LAN address
};

// One HTTP identity exchange: the target's GUID, the whole reply when it lacks the greeting,
// or the error of the exchange.
Result<std::string> IdentifyRemoteHost(const std::string& address, const SelfIdentity& self,
                                       const ProbeSettings& settings = {});
// One identity call over RPC: the reply text or the call's error.
Result<std::string> IdentifyRemoteHostRPC(const std::string& address, const std::string& argument,
                                          const ProbeSettings& settings = {});

// Tries LAN then tunnel address over HTTP, then both over RPC; stops at the first match.
// A reply only matches when it carried the greeting and the expected GUID is not empty; the
// RPC steps only run (and match) when the target's MAC list is known.
Reachability IsHostReachable(const ProbeTarget& target, const SelfIdentity& self,
                             const ProbeSettings& settings = {});

// Probes every target at once; both maps hold an entry for every target key.
using ReachMaps = std::pair<std::map<std::string, bool>, std::map<std::string, bool>>;
ReachMaps ReachableHostMap(const std::vector<ProbeTarget>& targets, const SelfIdentity& self,
                           const ProbeSettings& settings = {});

}  // namespace tavrolin::idserver
