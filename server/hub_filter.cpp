#include "server/hub_filter.h"

#include "logging/logging.h"
#include "server/meshnet.h"

namespace tavrolin::server {

std::unique_ptr<sys::Nft> OpenKernelNft() {
  return std::make_unique<sys::NftContext>();
}

HubFilter::HubFilter(std::string interface, std::string hub_ip, NftOpener opener)
    : interface_(std::move(interface)), hub_ip_(std::move(hub_ip)), opener_(std::move(opener)) {}

Status HubFilter::Apply(const std::vector<HubMember>& members) {
  std::lock_guard lock(mu_);
  if (applied_ && *applied_ == members) return Ok();
  auto nft = opener_();
  auto r = nft->Run(HubTableCommands(interface_, hub_ip_, members));
  if (!r.ok()) return Errorf("hub filter: %w", r.error());
  applied_ = members;
  logging::Debugf("hub filter: %d nodes", static_cast<int>(members.size()));
  return Ok();
}

Status HubFilter::Remove() {
  std::lock_guard lock(mu_);
  applied_.reset();
  auto nft = opener_();
  auto r = nft->Run(HubTableRemoveCommands());
  if (!r.ok()) return Errorf("hub filter: %w", r.error());
  return Ok();
}

Status ForgetHubNode(const HubMember& member, sys::Nft& nft) {
  if (HubAccountName(member.account_id).empty())
    return Errorf("account ID %q cannot name a chain", member.account_id);
  uint32_t addr = 0;
  if (!ParseIPv4(member.address, addr) || FormatIPv4(addr) != member.address)
    return Errorf("address %q is not an IPv4 address", member.address);
  auto r = nft.Run(HubForgetCommands(member));
  if (!r.ok()) return r.error();
  return Ok();
}

Status ForgetHubNode(const HubMember& member) {
  sys::NftContext nft;
  return ForgetHubNode(member, nft);
}

}  // namespace tavrolin::server
