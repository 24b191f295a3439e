// The text of the hub's nftables table, which keeps accounts apart: a packet that the hub
// forwards from one node to another passes only when both addresses belong to one account.
//
//   map account_of   node address -> jump to its account's chain
//   chain account_X  accepts when the destination is in set members_X
//   chain forward    from the hub interface to itself: account_of; anything else to or from
//                    the hub interface is dropped (no mesh traffic to the host's other networks
//                    and none from them into the mesh)
//   chain input      from the hub interface the hub's own mesh address is delivered, and a node's
//                    address on the hub's host (an agent beside the server) as if forwarded to
//                    it; nothing else (not the host's other addresses)
//
// WireGuard at the hub accepts from a node only packets whose source is that node's own /32,
// so the source address names the sending node (a relay host's forwarded traffic included).
#pragma once

#include <string>
#include <vector>

#include "server/store.h"

namespace tavrolin::server {

inline constexpr const char* kHubTable = "tavrolin_hub";

// One node as the filter sees it: a dotted IPv4 address and its account.
struct HubMember {
  std::string address, account_id;
  auto operator<=>(const HubMember&) const = default;
};

// The members from the store's nodes, sorted by account and address. Nodes whose address is not
// one IPv4 address or whose account ID cannot name a chain are left out (their traffic is
// dropped), and so is an address that two accounts claim; each one left out is described in
// refused when given.
std::vector<HubMember> HubMembers(const std::vector<Node>& nodes,
                                  std::vector<std::string>* refused = nullptr);

// A name the kernel could give an interface that is safe inside nft's double quotes.
bool HubInterfaceNameOk(const std::string& name);

// Account ID as the suffix of its chain and set names: letters and digits kept, every other byte
// as "_" and two hex digits, so that two IDs never share a name; "" when too long for nftables.
std::string HubAccountName(const std::string& account_id);

// One transaction that replaces the whole table (created when missing) for the interface, the
// hub's own mesh address (dotted) and the members (as HubMembers gives them).
std::string HubTableCommands(const std::string& interface, const std::string& hub_ip,
                             const std::vector<HubMember>& members);

// One transaction that removes the table; it succeeds when there is none.
std::string HubTableRemoveCommands();

// One transaction that takes one node out of the table, whether the table holds it or not; it
// fails (changing nothing) when the table does not know the node's account.
std::string HubForgetCommands(const HubMember& member);

}  // namespace tavrolin::server
