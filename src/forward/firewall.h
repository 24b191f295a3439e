// The "nat" table of the edge node: prepared once at start-up, its rules chain refilled in one
// transaction on every application of the publishing rules.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/result.h"
#include "sys/process_runner.h"

namespace tavrolin::forward {

// What publishing needs from nftables; tests put a fake behind it.
class NatFirewall {
 public:
  virtual ~NatFirewall() = default;
  // Runs the commands as one transaction (nothing of a failing one is applied); their output.
  virtual Result<std::string> Run(const std::string& commands) = 0;
  // `list table ip nat` with rule handles.
  virtual Result<std::string> ListTable() = 0;
  // The kernel checks the commands; nothing is applied.
  virtual Status Check(const std::string& commands) = 0;
};

// libnftables with a fresh context per call, so each call acts on the network of the calling
// thread.
class KernelNatFirewall final : public NatFirewall {
 public:
  Result<std::string> Run(const std::string& commands) override;
  Result<std::string> ListTable() override;
  Status Check(const std::string& commands) override;
};

struct FirewallEnv {
  NatFirewall& nft;
  sys::ProcessRunner& runner;
  std::function<bool()> nft_installed;  // the nft program is on the path
  std::ostream& out = std::cout;
  std::string tunnel = "twg0";  // the mesh tunnel's interface
};

// Kernel modules reported; the table, chains and fixed rules created where missing and the
// forward filter put in place (nothing published yet); then forwarding on. Without a working
// nftables forwarding stays as it was: publishing would have no filter. The distribution's
// nftables service is started only when nftables does not answer: its configuration flushes the
// whole ruleset.
void CheckNFTSetup(FirewallEnv& env);

// Empties the rules chain and adds the rules, and rebuilds the forward filter (filter, from
// FilterCommands), all in one transaction. When the kernel refuses the transaction, the rules it
// refuses one by one are left out and the rest applied.
Status ApplyRules(NatFirewall& nft, const std::vector<std::string>& rules, const std::string& filter);

}  // namespace tavrolin::forward
