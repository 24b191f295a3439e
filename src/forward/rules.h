// The text side of publishing: protocol and method words, safe rule names, and the nft
// commands for the "nat" table. Pure functions, so the firewall code only sends what these build.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrolin::forward {

inline constexpr char kNatTable[] = "nat";
inline constexpr char kRulesChain[] = "tavrolin_rules";
// Our filter table: which forwarded traffic between the tunnel and the LAN may pass.
inline constexpr char kFilterTable[] = "tavrolin_publish";
// Packet mark bit of new connections between the tunnel and another interface, dropped after
// source NAT unless it masqueraded them (the relay host's traffic, and our own translations).
inline constexpr char kTransitMark[] = "0x01000000";

// Longest rule name that goes into a rule or a log line.
inline constexpr size_t kMaxRuleName = 32;

// "tcp", "udp" or "both" (any case) as the transport protocols they stand for; empty otherwise.
std::vector<std::string> Protocols(const std::string& word);

enum class Method { kNone, kForward, kProxy };
// "forward" or "proxy" in any case; anything else does nothing.
Method ParseMethod(const std::string& word);

// The name as it may appear inside the quoted log prefix: letters, digits, space, '.', '_' and
// '-' only (everything else is dropped, so neither a quote nor a line break can end the prefix
// or the command), at most kMaxRuleName characters.
std::string SafeRuleName(const std::string& name);

// True for a dotted-quad IPv4 address and a port 1..65535.
bool ValidTarget(const std::string& ip, int port);

// The publishing rule for one protocol of a "forward" forward. name must already be safe.
std::string PublishRule(const std::string& protocol, int source_port, const std::string& name,
                        const std::string& ip, int port);

// One transaction that empties the rules chain and adds the given publishing rules.
std::string ApplyCommands(const std::vector<std::string>& rules);

// A name the kernel could give an interface, safe inside nft's double quotes.
bool PlainInterfaceName(const std::string& name);

// The only way into the rules chain from outside: packets that came in on the tunnel for one
// of the node's own addresses. Transit traffic and the LAN side are never translated.
std::string PreroutingJump(const std::string& tunnel);

// A "forward" target the filter lets tunnel traffic reach.
struct Opening {
  std::string protocol;  // tcp or udp
  std::string ip;
  int port = 0;
  bool operator==(const Opening&) const = default;
};

// Commands that (re)build the filter table: established and related traffic passes; new
// connections from the tunnel reach only the published targets, and only through our
// destination translation; any other new connection between the tunnel and another interface
// is marked and dropped after source NAT unless a masquerade took it (the relay host
// masquerades what it forwards for the mesh, so its traffic passes whenever it is set up).
std::string FilterCommands(const std::string& tunnel, const std::vector<Opening>& openings);

// A rule as nft lists it, without its handle comment.
struct ListedRule {
  std::string text;
  long handle = 0;
};
// The chains of the table and their rules, read from `list table ip nat` with handles.
using NatListing = std::map<std::string, std::vector<ListedRule>>;
NatListing ParseListing(const std::string& text);

// One transaction that creates what is missing of the table: the base chains, the rules chain,
// the masquerade and the two jumps. The masquerade applies only to connections we
// destination-translated and the output jump only to our own addresses, so the node's own
// traffic to other hosts keeps its addresses; earlier unrestricted copies of those two rules
// are deleted. An empty text when nothing is missing.
// The prerouting jump is limited to the tunnel's traffic for local addresses (PreroutingJump);
// any other jump into the rules chain there is replaced.
std::string SetupCommands(const NatListing& have, const std::string& tunnel);

}  // namespace tavrolin::forward
