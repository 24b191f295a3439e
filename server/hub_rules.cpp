#include "server/hub_rules.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/error.h"
#include "server/meshnet.h"

namespace tavrolin::server {

namespace {

// nftables names hold at most 255 bytes; "members_" is the longer prefix.
constexpr size_t kMaxAccountName = 200;

std::string Joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

bool HubInterfaceNameOk(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

std::string HubAccountName(const std::string& account_id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : account_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty() || out.size() > kMaxAccountName) return "";
  return out;
}

std::vector<HubMember> HubMembers(const std::vector<Node>& nodes, std::vector<std::string>* refused) {
  auto refuse = [&](const std::string& why) {
    if (refused != nullptr) refused->push_back(why);
  };
  std::map<uint32_t, std::set<std::string>> accounts_of;  // address -> accounts claiming it
  for (const Node& n : nodes) {
    uint32_t addr = 0;
    if (!ParseIPv4(n.secure_ip, addr) || FormatIPv4(addr) != n.secure_ip) {
      refuse(Sprintf("node %s: address %q is not an IPv4 address", n.id, n.secure_ip));
      continue;
    }
    if (HubAccountName(n.account_id).empty()) {
      refuse(Sprintf("node %s: account ID %q cannot name a chain", n.id, n.account_id));
      continue;
    }
    accounts_of[addr].insert(n.account_id);
  }
  std::vector<HubMember> out;
  for (const auto& [addr, accounts] : accounts_of) {
    if (accounts.size() > 1) {
      // Either account could be the rightful one: neither gets the address.
      refuse(Sprintf("address %s is claimed by %d accounts", FormatIPv4(addr),
                     static_cast<int>(accounts.size())));
      continue;
    }
    out.push_back({FormatIPv4(addr), *accounts.begin()});
  }
  std::sort(out.begin(), out.end(), [](const HubMember& a, const HubMember& b) {
    if (a.account_id != b.account_id) return a.account_id < b.account_id;
    uint32_t x = 0, y = 0;
    ParseIPv4(a.address, x);
    ParseIPv4(b.address, y);
    return x < y;
  });
  return out;
}

std::string HubTableCommands(const std::string& interface, const std::string& hub_ip,
                             const std::vector<HubMember>& members) {
  const std::string t = Sprintf("inet %s", kHubTable);
  const std::string dev = "\"" + interface + "\"";
  std::string c;
  // Adding first makes the delete succeed on a fresh host; the kernel applies all of it at once,
  // so no packet ever sees a missing or half-built table.
  c += Sprintf("add table %s\ndelete table %s\nadd table %s\n", t, t, t);
  c += Sprintf("add chain %s forward { type filter hook forward priority filter; policy accept; }\n", t);
  c += Sprintf("add chain %s input { type filter hook input priority filter; policy accept; }\n", t);
  c += Sprintf("add map %s account_of { type ipv4_addr : verdict; }\n", t);

  std::map<std::string, std::vector<std::string>> by_account;
  for (const auto& m : members) by_account[m.account_id].push_back(m.address);
  for (const auto& [account, addresses] : by_account) {
    const std::string name = HubAccountName(account);
    c += Sprintf("add set %s members_%s { type ipv4_addr; }\n", t, name);
    c += Sprintf("add element %s members_%s { %s }\n", t, name, Joined(addresses, ", "));
    c += Sprintf("add chain %s account_%s\n", t, name);
    c += Sprintf("add rule %s account_%s ip daddr @members_%s accept\n", t, name, name);
    std::vector<std::string> jumps;
    for (const auto& a : addresses) jumps.push_back(a + " : jump account_" + name);
    c += Sprintf("add element %s account_of { %s }\n", t, Joined(jumps, ", "));
  }

  c += Sprintf("add rule %s forward iifname %s oifname %s ip saddr vmap @account_of\n", t, dev, dev);
  c += Sprintf("add rule %s forward iifname %s drop\n", t, dev);
  c += Sprintf("add rule %s forward oifname %s drop\n", t, dev);
  // A node of the mesh may run on the hub's host: what arrives for its address is checked as if
  // forwarded to it.
  c += Sprintf("add rule %s input iifname %s ip daddr %s accept\n", t, dev, hub_ip);
  c += Sprintf("add rule %s input iifname %s ip saddr vmap @account_of\n", t, dev);
  c += Sprintf("add rule %s input iifname %s drop\n", t, dev);
  return c;
}

std::string HubTableRemoveCommands() {
  return Sprintf("add table inet %s\ndelete table inet %s\n", kHubTable, kHubTable);
}

std::string HubForgetCommands(const HubMember& m) {
  const std::string t = Sprintf("inet %s", kHubTable);
  const std::string name = HubAccountName(m.account_id);
  // An element added again with the same value is no change, so each delete finds its element.
  std::string c;
  c += Sprintf("add element %s account_of { %s : jump account_%s }\n", t, m.address, name);
  c += Sprintf("delete element %s account_of { %s }\n", t, m.address);
  c += Sprintf("add element %s members_%s { %s }\n", t, name, m.address);
  c += Sprintf("delete element %s members_%s { %s }\n", t, name, m.address);
  return c;
}

}  // namespace tavrolin::server
