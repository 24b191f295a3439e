#include "nftables/nftables.h"

#include <set>
#include <sstream>

#include "logging/logging.h"

namespace tavrolin::nftables {
namespace log = tavrolin::logging;

namespace {

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

}  // namespace

bool RuleExists(const std::string& table, const std::string& chain, const std::string& rule,
                sys::ProcessRunner& runner) {
  sys::ProcessResult r = runner.Run({"nft", "list", "chain", "ip", table, chain});
  if (!r.ok()) log::Debugf("Failed to list rules: %v\n%s", r.error(), r.combined);
  std::istringstream in(r.combined);
  for (std::string line; std::getline(in, line);) {
    if (line.find(rule) != std::string::npos) return true;
  }
  return false;
}

void CreateRule(const std::string& table, const std::string& chain, const std::string& rule,
                sys::ProcessRunner& runner) {
  if (RuleExists(table, chain, rule, runner)) return;
  sys::ProcessResult r = runner.Run({"nft", "add", "rule", "ip", table, chain, rule});
  if (!r.ok()) log::Debugf("Failed to add rule: %v, output: %s", r.error(), r.combined);
}

void CreateTable(const std::string& table, sys::ProcessRunner& runner) {
  if (runner.Run({"nft", "list", "table", "ip", table}).ok()) return;
  sys::ProcessResult r = runner.Run({"nft", "create", "table", "ip", table});
  if (!r.ok()) log::Debugf("Failed to create table: %v\n%s", r.error(), r.combined);
}

bool ChainExists(const std::string& table, const std::string& chain, sys::ProcessRunner& runner) {
  sys::ProcessResult r = runner.Run({"nft", "list", "chain", "ip", table, chain});
  return r.ok() && r.combined.find(chain) != std::string::npos;
}

void CreateChain(const std::string& table, const std::string& chain, sys::ProcessRunner& runner) {
  if (ChainExists(table, chain, runner)) return;
  sys::ProcessResult r = runner.Run({"nft", "add", "chain", "ip", table, chain});
  if (!r.ok()) log::Debugf("Failed to create chain: %s\n%s", r.error(), r.combined);
}

void FlushChain(const std::string& table, const std::string& chain, sys::ProcessRunner& runner) {
  sys::ProcessResult r = runner.Run({"nft", "flush", "chain", "ip", table, chain});
  if (!r.ok()) log::Debugf("Failed to flush chain: %v\n%s", r.error(), r.combined);
}

bool IsNftablesRunning(sys::ProcessRunner& runner) {
  sys::ProcessResult r = runner.Run({"systemctl", "is-active", "--quiet", "nftables"});
  if (!r.ok()) log::Debugf("Failed to detect nftables: %v\n%s", r.error(), r.combined);
  return r.ok();
}

Status EnableAndStartNftables(sys::ProcessRunner& runner) {
  sys::ProcessResult r = runner.Run({"systemctl", "enable", "--now", "nftables"});
  if (!r.ok()) {
    log::Debugf("Failed to enable nftables: %v\n%s", r.error(), r.combined);
    return r.error();
  }
  return Ok();
}

bool HasKernelNFTables(sys::ProcessRunner& runner) {
  sys::ProcessResult r = runner.Run({"bash", "-c", std::string("lsmod | awk '{print $1}' | grep ") + "nft_"});
  if (!r.ok()) return false;
  std::set<std::string> loaded = Lines(r.combined);
  for (const char* m : {"nft_nat", "nft_masq", "nft_chain_nat", "nft_log"}) {
    if (loaded.count(m) == 0) return false;
  }
  return true;
}

}  // namespace tavrolin::nftables
