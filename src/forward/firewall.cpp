#include "forward/firewall.h"

#include "forward/rules.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "nftables/nftables.h"
#include "sys/nft_context.h"

namespace tavrolin::forward {

namespace log = logging;

Result<std::string> KernelNatFirewall::Run(const std::string& commands) {
  sys::NftContext ctx;
  return ctx.Run(commands);
}

Result<std::string> KernelNatFirewall::ListTable() {
  sys::NftContext ctx;
  return ctx.ListWithHandles(Sprintf("list table ip %s", kNatTable));
}

Status KernelNatFirewall::Check(const std::string& commands) {
  sys::NftContext ctx;
  return ctx.Check(commands);
}

namespace {

void ForwardingOn(FirewallEnv& env) {
  auto [forwarding, status] = netwk::ForwardingSet(true, env.runner);
  (void)status;
  log::Debugf("Forwarding is %s", forwarding ? "enabled" : "disabled");
}

}  // namespace

void CheckNFTSetup(FirewallEnv& env) {
  log::Debugf("NFTables kernel modules %s", nftables::HasKernelNFTables(env.runner) ? "found" : "not found");
  if (env.nft_installed && !env.nft_installed()) {
    log::Debugf("***Error: nftables is not installed and is required to enable port forwarding.");
    return;
  }
  if (!env.nft.Run("list tables").ok() && !nftables::IsNftablesRunning(env.runner)) {
    env.out << "nftables is not running, enabling and starting it now..." << std::endl;
    if (Status s = nftables::EnableAndStartNftables(env.runner); !s) {
      log::Debugf("Failed to start nftables: %v", s.error());
      log::Debugf("nftables is required to enable port forwarding.");
      return;
    }
  }
  auto listed = env.nft.ListTable();
  const std::string commands = SetupCommands(ParseListing(listed.ok() ? listed.value() : ""), env.tunnel);
  if (!commands.empty()) {
    if (auto r = env.nft.Run(commands); !r.ok()) log::Debugf("Failed to set up the nat table: %v", r.error());
  }
  // Forwarding only behind the filter: without it the tunnel would reach the whole LAN.
  if (auto r = env.nft.Run(FilterCommands(env.tunnel, {})); !r.ok()) {
    log::Errorf("Failed to set up the forward filter, forwarding left as it was: %v", r.error());
    return;
  }
  ForwardingOn(env);
}

Status ApplyRules(NatFirewall& nft, const std::vector<std::string>& rules, const std::string& filter) {
  auto whole = nft.Run(ApplyCommands(rules) + filter);
  if (whole.ok()) return Ok();
  log::Debugf("Failed to apply the publishing rules: %v", whole.error());
  if (rules.empty()) return whole.error();
  std::vector<std::string> kept;
  for (const auto& rule : rules) {
    if (Status s = nft.Check(ApplyCommands({rule})); !s) {
      log::Debugf("Failed to add rule: %v, output: %s", s.error(), rule);
      continue;
    }
    kept.push_back(rule);
  }
  if (auto r = nft.Run(ApplyCommands(kept) + filter); !r.ok()) {
    log::Debugf("Failed to apply the publishing rules: %v", r.error());
    return r.error();
  }
  if (kept.size() < rules.size()) {
    return Errorf("nftables refused %d of %d publishing rules", rules.size() - kept.size(), rules.size());
  }
  return Ok();
}

}  // namespace tavrolin::forward
