#include "forward/rules.h"

#include <gtest/gtest.h>

namespace tavrolin::forward {
namespace {

TEST(ForwardWords, ProtocolsAndMethodsIgnoreCase) {
  struct Case {
    std::string word;
    std::vector<std::string> protocols;
  };
  for (const Case& c : std::vector<Case>{{"tcp", {"tcp"}},
                                         {"TCP", {"tcp"}},
                                         {"Udp", {"udp"}},
                                         {"both", {"tcp", "udp"}},
                                         {"BOTH", {"tcp", "udp"}},
                                         {"", {}},
                                         {"sctp", {}},
                                         {" tcp", {}}}) {
    EXPECT_EQ(Protocols(c.word), c.protocols) << c.word;
  }
  EXPECT_EQ(ParseMethod("forward"), Method::kForward);
  EXPECT_EQ(ParseMethod("Proxy"), Method::kProxy);
  EXPECT_EQ(ParseMethod("FORWARD"), Method::kForward);
  EXPECT_EQ(ParseMethod(""), Method::kNone);
  EXPECT_EQ(ParseMethod("redirect"), Method::kNone);
}

TEST(ForwardNames, OnlySafeCharactersAndBoundedLength) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"web", "web"},
           {"ms-wbt-server", "ms-wbt-server"},
           {"Front door_cam 2.1", "Front door_cam 2.1"},
           {"we\"b", "web"},
           {"a\\\" accept; flush ruleset", "a accept flush ruleset"},
           {"x\nflush ruleset", "xflush ruleset"},
           {"caf\xc3\xa9", "caf"},
           {"{}$`;|&", ""},
           {"", ""},
           {std::string(40, 'n'), std::string(kMaxRuleName, 'n')},
       }) {
    EXPECT_EQ(SafeRuleName(c.in), c.out) << c.in;
  }
}

TEST(ForwardTargets, IPv4InItsUsualFormAndAPort) {
  EXPECT_TRUE(ValidTarget("192.168.1.20", 80));
  EXPECT_TRUE(ValidTarget("10.0.0.1", 65535));
  EXPECT_TRUE(ValidTarget("10.0.0.1", 1));
  EXPECT_FALSE(ValidTarget("10.0.0.1", 0));
  EXPECT_FALSE(ValidTarget("10.0.0.1", 65536));
  EXPECT_FALSE(ValidTarget("192.168.001.020", 80));
  EXPECT_FALSE(ValidTarget("192.168.1.20; flush ruleset", 80));
  EXPECT_FALSE(ValidTarget("fe80::1", 80));
  EXPECT_FALSE(ValidTarget("host.lan", 80));
  EXPECT_FALSE(ValidTarget("", 80));
}

TEST(ForwardRules, PublishingRuleTextAndOneTransaction) {
  EXPECT_EQ(PublishRule("tcp", 10001, "web", "192.168.1.20", 80),
            "tcp dport { 10001 } log prefix \"[nft] port-forward web \" dnat to 192.168.1.20:80");
  EXPECT_EQ(
      ApplyCommands({PublishRule("tcp", 10001, "web", "192.168.1.20", 80),
                     PublishRule("udp", 10001, "web", "192.168.1.20", 80)}),
      "flush chain ip nat tavrolin_rules\n"
      "add rule ip nat tavrolin_rules tcp dport { 10001 } log prefix \"[nft] port-forward web \" dnat to "
      "192.168.1.20:80\n"
      "add rule ip nat tavrolin_rules udp dport { 10001 } log prefix \"[nft] port-forward web \" dnat to "
      "192.168.1.20:80\n");
  EXPECT_EQ(ApplyCommands({}), "flush chain ip nat tavrolin_rules\n");
}

// As nft 1.0 lists a table that is complete, with an unrelated chain of another program.
constexpr char kComplete[] = R"(table ip nat { # handle 5
	chain prerouting { # handle 1
		type nat hook prerouting priority dstnat; policy accept;
		iifname "twg0" fib daddr type local jump tavrolin_rules # handle 6
	}

	chain postrouting { # handle 2
		type nat hook postrouting priority srcnat; policy accept;
		ct status dnat oif != "lo" masquerade # handle 7
	}

	chain output { # handle 3
		type nat hook output priority filter; policy accept;
		fib daddr type local jump tavrolin_rules # handle 8
	}

	chain tavrolin_rules { # handle 4
		tcp dport 10001 log prefix "[nft] port-forward web " dnat to 192.168.1.20:80 # handle 9
	}

	chain DOCKER { # handle 10
		iifname "docker0" return # handle 11
	}
}
)";

TEST(ForwardSetup, ParsesTheListingWithHandles) {
  NatListing l = ParseListing(kComplete);
  ASSERT_EQ(l.size(), 5u);
  ASSERT_EQ(l["output"].size(), 1u);
  EXPECT_EQ(l["output"][0].text, "fib daddr type local jump tavrolin_rules");
  EXPECT_EQ(l["output"][0].handle, 8);
  EXPECT_EQ(l["tavrolin_rules"][0].text,
            "tcp dport 10001 log prefix \"[nft] port-forward web \" dnat to 192.168.1.20:80");
  EXPECT_EQ(l["DOCKER"][0].handle, 11);
}

TEST(ForwardSetup, CreatesOnlyWhatIsMissing) {
  EXPECT_EQ(SetupCommands(ParseListing(kComplete), "twg0"), "");

  EXPECT_EQ(SetupCommands({}, "twg0"),
            "add table ip nat\n"
            "add chain ip nat prerouting  { type nat hook prerouting  priority -100; policy accept; }\n"
            "add chain ip nat postrouting { type nat hook postrouting priority  100; policy accept; }\n"
            "add chain ip nat output      { type nat hook output      priority    0; policy accept; }\n"
            "add chain ip nat tavrolin_rules\n"
            "add rule ip nat postrouting ct status dnat oif != \"lo\" masquerade\n"
            "add rule ip nat prerouting iifname \"twg0\" fib daddr type local jump tavrolin_rules\n"
            "add rule ip nat output fib daddr type local jump tavrolin_rules\n");

  // A table left by an older agent: unrestricted masquerade and jumps are replaced, the rules
  // chain and its rules stay.
  NatListing old = ParseListing(R"(table ip nat { # handle 5
	chain prerouting { # handle 1
		type nat hook prerouting priority dstnat; policy accept;
		jump tavrolin_rules # handle 6
	}
	chain postrouting { # handle 2
		type nat hook postrouting priority srcnat; policy accept;
		oif != "lo" masquerade # handle 7
		oifname "eth9" masquerade # handle 12
	}
	chain output { # handle 3
		type nat hook output priority filter; policy accept;
		jump tavrolin_rules # handle 8
	}
	chain tavrolin_rules { # handle 4
	}
}
)");
  EXPECT_EQ(SetupCommands(old, "twg0"),
            "add table ip nat\n"
            "delete rule ip nat postrouting handle 7\n"
            "add rule ip nat postrouting ct status dnat oif != \"lo\" masquerade\n"
            "delete rule ip nat prerouting handle 6\n"
            "add rule ip nat prerouting iifname \"twg0\" fib daddr type local jump tavrolin_rules\n"
            "delete rule ip nat output handle 8\n"
            "add rule ip nat output fib daddr type local jump tavrolin_rules\n");

  // The tunnel was renamed: the jump for the old name goes.
  EXPECT_EQ(SetupCommands(ParseListing(kComplete), "wg7"),
            "add table ip nat\n"
            "delete rule ip nat prerouting handle 6\n"
            "add rule ip nat prerouting iifname \"wg7\" fib daddr type local jump tavrolin_rules\n");
}

// The publishing rules are reached only from the tunnel, for the node's own addresses: transit
// traffic and the LAN side are never translated.
TEST(ForwardRules, TheTranslationPathIsTheTunnelsTrafficForLocalAddresses) {
  EXPECT_EQ(PreroutingJump("twg0"), "iifname \"twg0\" fib daddr type local jump tavrolin_rules");
  for (const char* name : {"twg0", "wg-mesh_1", "a.b"}) EXPECT_TRUE(PlainInterfaceName(name)) << name;
  for (const char* name : {"", "tw\"g0", "a b", "x/y", "ab:c", "sixteen-chars-xx"})
    EXPECT_FALSE(PlainInterfaceName(name)) << name;
}

TEST(ForwardRules, FilterLetsTheTunnelReachOnlyPublishedTargets) {
  const std::string f = FilterCommands("twg0", {{"tcp", "192.168.1.20", 80}, {"udp", "192.168.1.20", 53}});
  EXPECT_EQ(
      f,
      "add table ip tavrolin_publish\n"
      "add chain ip tavrolin_publish forward { type filter hook forward priority 0; policy accept; }\n"
      "add chain ip tavrolin_publish postrouting { type filter hook postrouting priority 101; policy "
      "accept; }\n"
      "flush chain ip tavrolin_publish forward\n"
      "flush chain ip tavrolin_publish postrouting\n"
      "add rule ip tavrolin_publish forward ct state established,related accept\n"
      "add rule ip tavrolin_publish forward iifname \"twg0\" ip daddr 192.168.1.20 tcp dport 80 ct status "
      "dnat accept\n"
      "add rule ip tavrolin_publish forward iifname \"twg0\" ip daddr 192.168.1.20 udp dport 53 ct status "
      "dnat accept\n"
      "add rule ip tavrolin_publish forward iifname \"twg0\" oifname != \"twg0\" meta mark set meta mark "
      "or 0x01000000\n"
      "add rule ip tavrolin_publish forward oifname \"twg0\" iifname != \"twg0\" meta mark set meta mark "
      "or 0x01000000\n"
      "add rule ip tavrolin_publish postrouting meta mark and 0x01000000 != 0 ct status snat accept\n"
      "add rule ip tavrolin_publish postrouting meta mark and 0x01000000 != 0 drop\n");
}

}  // namespace
}  // namespace tavrolin::forward
