// Editing the assignment list (front ends).
#include <set>

#include "logging/logging.h"
#include "relay/relay.h"

namespace tavrolin::relay {

void AddRelay(models::Config& conf, const std::string& node, const std::vector<std::string>& dests,
              const SendRelays& send, std::ostream& out, const Resolver& resolve) {
  std::vector<models::Relay>& relays = conf.Wireguard.Relays;
  std::set<std::string> existing;
  for (const auto& r : relays) existing.insert(r.Subnet);
  std::string current = relays.empty() ? std::string() : relays.front().Node;
  std::set<std::string> hosts;
  for (const auto& p : conf.Wireguard.Peers) {
    if (p.RelayHost) hosts.insert(p.PrivateDNS);
  }
  bool is_host = hosts.count(node) != 0;
  out << node << ' ' << (is_host ? "true" : "false") << '\n';

  std::vector<models::Relay> next;
  if (node == "none" || node == "off") {
    out << "All relays have been deleted\n";
  } else if (!current.empty() && current != node) {
    out << Sprintf("Error: %s is already the relay node\n", current);
    next = relays;
  } else {
    if (!is_host) {
      out << Sprintf("Error: %s is not a valid relay node\n", node);
      return;
    }
    if (dests.empty()) {
      out << "No relays to add\n";
      return;
    }
    bool all = false;
    for (const auto& d : dests) all = all || d == "all";
    if (all) {
      next.push_back(models::Relay{node, "all", "0.0.0.0/0", false});
    } else {
      // Specific destinations replace an "all" assignment.
      if (existing.count("0.0.0.0/0") == 0) next = relays;
      for (const auto& d : dests) {
        std::string host = RequestTargetHost(d).value_or(d);
        auto subnets = NameToSubnets32(host, resolve);
        if (!subnets.ok()) {
          out << Sprintf("Error: %s is not a valid destination\n", host);
          continue;
        }
        for (const auto& s : subnets.value()) {
          if (existing.count(s) != 0) {
            out << Sprintf("Warning: %s already has a relay\n", s);
          } else {
            next.push_back(models::Relay{node, host, s, true});
          }
        }
      }
    }
  }
  relays = next;
  if (send) {
    if (Status s = send(relays); !s) logging::Debugf("Failed to update relays on agent: %v", s.error());
  }
}

void RelayHostEnableClient(models::Config& conf, bool active, const std::string& node,
                           const SendRelays& send) {
  std::vector<models::Relay>& relays = conf.Wireguard.Relays;
  if (relays.empty()) {
    logging::Debugf("No relays to update");
    return;
  }
  std::string which = node.empty() ? relays.front().Node : node;
  for (auto& r : relays) {
    if (r.Node == which) r.Active = active;
  }
  if (send) (void)send(relays);
}

}  // namespace tavrolin::relay
