#include "forward/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/error.h"
#include "core/text.h"

namespace tavrolin::forward {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The chain definitions exactly as they are handed to nft.
struct ChainDef {
  const char* name;
  const char* definition;
};
constexpr ChainDef kBaseChains[] = {
    {"prerouting", "prerouting  { type nat hook prerouting  priority -100; policy accept; }"},
    {"postrouting", "postrouting { type nat hook postrouting priority  100; policy accept; }"},
    {"output", "output      { type nat hook output      priority    0; policy accept; }"},
};

struct FixedRule {
  const char* chain;
  const char* text;    // what we add; nft lists it back unchanged
  const char* legacy;  // an older unrestricted form to replace, or nullptr
};
constexpr FixedRule kFixedRules[] = {
    {"postrouting", "ct status dnat oif != \"lo\" masquerade", "oif != \"lo\" masquerade"},
    {"prerouting", nullptr, nullptr},  // PreroutingJump(tunnel)
    {"output", "fib daddr type local jump tavrolin_rules", "jump tavrolin_rules"},
};

}  // namespace

std::vector<std::string> Protocols(const std::string& word) {
  const std::string w = text::ToLower(word);
  if (w == "tcp") return {"tcp"};
  if (w == "udp") return {"udp"};
  if (w == "both") return {"tcp", "udp"};
  return {};
}

Method ParseMethod(const std::string& word) {
  const std::string w = text::ToLower(word);
  if (w == "forward") return Method::kForward;
  if (w == "proxy") return Method::kProxy;
  return Method::kNone;
}

std::string SafeRuleName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (out.size() == kMaxRuleName) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '_' || c == '-';
    if (ok) out.push_back(c);
  }
  return out;
}

bool ValidTarget(const std::string& ip, int port) {
  if (port < 1 || port > 65535) return false;
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  char back[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, back, sizeof back);
  return ip == back;  // the usual form only: no leading zeros
}

std::string PublishRule(const std::string& protocol, int source_port, const std::string& name,
                        const std::string& ip, int port) {
  return Sprintf("%s dport { %v } log prefix \"[nft] port-forward %s \" dnat to %s:%v", protocol, source_port,
                 name, ip, port);
}

std::string ApplyCommands(const std::vector<std::string>& rules) {
  std::string out = Sprintf("flush chain ip %s %s\n", kNatTable, kRulesChain);
  for (const auto& r : rules) out += Sprintf("add rule ip %s %s %s\n", kNatTable, kRulesChain, r);
  return out;
}

bool PlainInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

std::string PreroutingJump(const std::string& tunnel) {
  return Sprintf("iifname \"%s\" fib daddr type local jump %s", tunnel, kRulesChain);
}

std::string FilterCommands(const std::string& tunnel, const std::vector<Opening>& openings) {
  const std::string t = kFilterTable;
  std::string out = Sprintf("add table ip %s\n", t);
  out += Sprintf("add chain ip %s forward { type filter hook forward priority 0; policy accept; }\n", t);
  // After source NAT (priority 100), so that a connection the relay host masqueraded is known.
  out += Sprintf(
      "add chain ip %s postrouting { type filter hook postrouting priority 101; policy accept; }\n", t);
  out += Sprintf("flush chain ip %s forward\n", t);
  out += Sprintf("flush chain ip %s postrouting\n", t);
  auto rule = [&](const char* chain, const std::string& text) {
    out += Sprintf("add rule ip %s %s %s\n", t, chain, text);
  };
  rule("forward", "ct state established,related accept");
  for (const auto& o : openings) {
    rule("forward", Sprintf("iifname \"%s\" ip daddr %s %s dport %v ct status dnat accept", tunnel, o.ip,
                            o.protocol, o.port));
  }
  rule("forward", Sprintf("iifname \"%s\" oifname != \"%s\" meta mark set meta mark or %s", tunnel, tunnel,
                          kTransitMark));
  rule("forward", Sprintf("oifname \"%s\" iifname != \"%s\" meta mark set meta mark or %s", tunnel, tunnel,
                          kTransitMark));
  rule("postrouting", Sprintf("meta mark and %s != 0 ct status snat accept", kTransitMark));
  rule("postrouting", Sprintf("meta mark and %s != 0 drop", kTransitMark));
  return out;
}

NatListing ParseListing(const std::string& text) {
  NatListing chains;
  std::istringstream in(text);
  std::string chain;
  for (std::string raw; std::getline(in, raw);) {
    std::string line = Trim(raw);
    long handle = 0;
    if (size_t h = line.rfind(" # handle "); h != std::string::npos) {
      handle = std::atol(line.c_str() + h + 10);
      line = Trim(line.substr(0, h));
    }
    if (line.rfind("chain ", 0) == 0 && line.size() > 8 && line.back() == '{') {
      chain = Trim(line.substr(6, line.size() - 7));
      chains[chain];
      continue;
    }
    if (line == "}") {
      chain.clear();
      continue;
    }
    if (chain.empty() || line.empty() || line.rfind("type ", 0) == 0 || line.rfind("policy ", 0) == 0)
      continue;
    chains[chain].push_back({line, handle});
  }
  return chains;
}

std::string SetupCommands(const NatListing& have, const std::string& tunnel) {
  const std::string jump = PreroutingJump(tunnel);
  std::string out;
  auto rules_of = [&](const std::string& chain) -> const std::vector<ListedRule>* {
    auto it = have.find(chain);
    return it == have.end() ? nullptr : &it->second;
  };
  for (const auto& c : kBaseChains) {
    if (!rules_of(c.name)) out += Sprintf("add chain ip %s %s\n", kNatTable, c.definition);
  }
  if (!rules_of(kRulesChain)) out += Sprintf("add chain ip %s %s\n", kNatTable, kRulesChain);
  for (const auto& r : kFixedRules) {
    const std::string text = r.text ? r.text : jump;
    const auto* listed = rules_of(r.chain);
    bool present = false;
    if (listed) {
      for (const auto& l : *listed) {
        if (l.text.find(text) != std::string::npos) {
          present = true;
          continue;
        }
        // In prerouting, every other way into the rules chain (the unrestricted jump of older
        // agents, or one for another tunnel name) goes.
        const bool stale = r.text ? (r.legacy && l.text == r.legacy)
                                  : l.text.find(std::string("jump ") + kRulesChain) != std::string::npos;
        if (stale && l.handle > 0) {
          out += Sprintf("delete rule ip %s %s handle %d\n", kNatTable, r.chain, l.handle);
        }
      }
    }
    if (!present) out += Sprintf("add rule ip %s %s %s\n", kNatTable, r.chain, text);
  }
  if (out.empty()) return out;
  return Sprintf("add table ip %s\n", kNatTable) + out;
}

}  // namespace tavrolin::forward
