// The hub's account filter in the kernel: built from the store when the hub starts, replaced in
// one transaction whenever the hub's members change, removed when the hub stops.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/hub_rules.h"
#include "sys/nft_context.h"

namespace tavrolin::server {

// A fresh nftables handle; each acts on the network namespace of the thread that opened it.
using NftOpener = std::function<std::unique_ptr<sys::Nft>()>;
std::unique_ptr<sys::Nft> OpenKernelNft();

class HubFilter {
 public:
  // interface: the hub's WireGuard interface; hub_ip: its own mesh address, dotted.
  HubFilter(std::string interface, std::string hub_ip, NftOpener opener = OpenKernelNft);

  // Puts these members in force unless they are in force already. A failed transaction leaves
  // the table as it was and is tried again by the next call.
  Status Apply(const std::vector<HubMember>& members);
  // Removes the table (nothing forwards on the hub interface once it is gone).
  Status Remove();

 private:
  std::string interface_, hub_ip_;
  NftOpener opener_;
  std::mutex mu_;  // guards applied_ and serialises the transactions
  std::optional<std::vector<HubMember>> applied_;
};

// Takes one node out of a running hub's table at once (the admin's node removal; the hub's own
// next refresh rebuilds the table from the store either way). A host without the table, or
// whose table never knew the node, is left unchanged and gives an error.
Status ForgetHubNode(const HubMember& member, sys::Nft& nft);
Status ForgetHubNode(const HubMember& member);

}  // namespace tavrolin::server
