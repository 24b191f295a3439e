// Small operations on the `nft` tool and the nftables service, for the edge node's port
// forwards. Each rule, chain and table argument is passed to `nft` as one word; failures show
// only in debug messages and results.
#pragma once

#include <string>

#include "core/result.h"
#include "sys/process_runner.h"

namespace tavrolin::nftables {

bool RuleExists(const std::string& table, const std::string& chain, const std::string& rule,
                sys::ProcessRunner& runner = sys::DefaultRunner());
void CreateRule(const std::string& table, const std::string& chain, const std::string& rule,
                sys::ProcessRunner& runner = sys::DefaultRunner());
void CreateTable(const std::string& table, sys::ProcessRunner& runner = sys::DefaultRunner());
bool ChainExists(const std::string& table, const std::string& chain,
                 sys::ProcessRunner& runner = sys::DefaultRunner());
// chain may carry its definition after the name ("prerouting { type nat hook ... }").
void CreateChain(const std::string& table, const std::string& chain,
                 sys::ProcessRunner& runner = sys::DefaultRunner());
void FlushChain(const std::string& table, const std::string& chain,
                sys::ProcessRunner& runner = sys::DefaultRunner());
bool IsNftablesRunning(sys::ProcessRunner& runner = sys::DefaultRunner());
Status EnableAndStartNftables(sys::ProcessRunner& runner = sys::DefaultRunner());
// True when nft_nat, nft_masq, nft_chain_nat and nft_log are all loaded.
bool HasKernelNFTables(sys::ProcessRunner& runner = sys::DefaultRunner());

}  // namespace tavrolin::nftables
