// The relay host in test hosts with the kernel's nftables, and a LAN reached through it over a
// wireguard-go tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "relay/relay.h"
#include "support/temp_dir.h"
#include "support/testhost.h"

namespace tavrolin::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestNet;
using json = nlohmann::json;

// Test hosts have no service manager: the nftables service counts as running; every other
// command runs for real (inside the host's network namespace).
class NoServiceManagerRunner final : public sys::ProcessRunner {
 public:
  using sys::ProcessRunner::Run;
  sys::ProcessResult Run(const sys::Command& cmd) override {
    if (cmd.argv.size() >= 2 && cmd.argv[0] == "systemctl" && cmd.argv[1] == "is-active") {
      sys::ProcessResult r;
      r.exit_code = 0;
      r.out = r.combined = "active\n";
      return r;
    }
    return real_.Run(cmd);
  }

 private:
  sys::RealProcessRunner real_;
};

const char kMesh[] = "100.127.128.0/18";

// The ruleset without handles and version information.
json Ruleset(TestNet& net, const std::string& host) {
  auto out = net.Run(host, {"nft", "-j", "list", "ruleset"});
  EXPECT_TRUE(out) << out.error().message();
  json doc = json::parse(out ? *out : "{}", nullptr, false);
  json items = json::array();
  for (auto item : doc.value("nftables", json::array())) {
    if (item.contains("metainfo")) continue;
    for (auto& [kind, body] : item.items()) body.erase("handle");
    items.push_back(item);
  }
  return items;
}

json Match(json left, json right) {
  return {{"match", {{"op", "=="}, {"left", left}, {"right", right}}}};
}
json Meta(const std::string& key) {
  return {{"meta", {{"key", key}}}};
}

json ExpectedRuleset(const std::string& dev) {
  json saddr = Match({{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}},
                     {{"prefix", {{"addr", "100.127.128.0"}, {"len", 18}}}});
  json accept = {{"accept", nullptr}};
  auto rule = [](const char* table, const char* chain, json expr) {
    return json{{"rule", {{"family", "ip"}, {"table", table}, {"chain", chain}, {"expr", expr}}}};
  };
  return json::array({
      {{"table", {{"family", "ip"}, {"name", "tavrolin_nat"}}}},
      {{"chain",
        {{"family", "ip"},
         {"table", "tavrolin_nat"},
         {"name", "postrouting"},
         {"type", "nat"},
         {"hook", "postrouting"},
         {"prio", 100},
         {"policy", "accept"}}}},
      rule("tavrolin_nat", "postrouting", {saddr, {{"masquerade", nullptr}}}),
      {{"table", {{"family", "ip"}, {"name", "tavrolin_forward"}}}},
      {{"chain",
        {{"family", "ip"},
         {"table", "tavrolin_forward"},
         {"name", "forward"},
         {"type", "filter"},
         {"hook", "forward"},
         {"prio", -300},
         {"policy", "accept"}}}},
      rule("tavrolin_forward", "forward", {saddr, Match(Meta("oifname"), dev), accept}),
      rule("tavrolin_forward", "forward",
           {Match(Meta("iifname"), "twg0"), Match(Meta("oifname"), dev), accept}),
      rule("tavrolin_forward", "forward",
           {Match(Meta("iifname"), dev), Match(Meta("oifname"), "twg0"), accept}),
  });
}

class RelayHostNftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    ASSERT_TRUE(net_.AddHost("relay"));
    ASSERT_TRUE(net_.Link("relay", "wan", "10.99.1.2/24"));
    auto lan = net_.Link("relay", "lan", "10.99.2.1/24");
    ASSERT_TRUE(lan) << lan.error().message();
    ASSERT_EQ(*lan, "eth1");
    ASSERT_TRUE(net_.Route("relay", "default", "10.99.2.2"));
  }

  // Runs fn with a relay host object inside the test host's network.
  void OnRelay(const std::function<void(RelayHost&)>& fn) {
    Status s = net_.InNetwork("relay", [&] {
      NoServiceManagerRunner runner;
      sys::NftContext nft;
      std::ostringstream out;
      RelayHost host(runner, nft, out);
      host.set_state_dir(state_.path());
      fn(host);
      printed_ += out.str();
    });
    ASSERT_TRUE(s) << s.error().message();
  }

  std::string Forwarding() {
    auto out = net_.Run("relay", {"sysctl", "-n", "net.ipv4.ip_forward"});
    return out ? *out : out.error().message();
  }

  TestNet net_;
  testing::TempDir state_{"tav-relay-state"};
  std::string printed_;
};

TEST_F(RelayHostNftTest, EnableCreatesExactlyTheTablesOnceAndDisableRemovesThem) {
  EXPECT_EQ(Forwarding(), "0\n");
  OnRelay([](RelayHost& h) {
    EXPECT_FALSE(h.IsNatMasqConfigured());
    h.RelayEnableLinux(kMesh);
    EXPECT_TRUE(h.IsNatMasqConfigured());
    EXPECT_TRUE(h.IsRelayEnabled());
  });
  EXPECT_EQ(Forwarding(), "1\n");
  json after_first = Ruleset(net_, "relay");
  EXPECT_EQ(after_first, ExpectedRuleset("eth1")) << after_first.dump(1);

  // The rule-1 expressions as the kernel holds them.
  auto low =
      net_.Run("relay", {"nft", "--debug=netlink", "list", "chain", "ip", "tavrolin_nat", "postrouting"});
  ASSERT_TRUE(low) << low.error().message();
  EXPECT_THAT(*low, HasSubstr("[ payload load 4b @ network header + 12 => reg 1 ]\n"
                              "  [ bitwise reg 1 = ( reg 1 & 0x00c0ffff ) ^ 0x00000000 ]\n"
                              "  [ cmp eq reg 1 0x00807f64 ]\n"
                              "  [ masq ]"));

  OnRelay([](RelayHost& h) { h.RelayEnableLinux(kMesh); });
  EXPECT_EQ(Ruleset(net_, "relay"), after_first);

  // Someone else's table survives the disable.
  ASSERT_TRUE(net_.Run("relay", {"nft", "add", "table", "inet", "keepme"}));
  OnRelay([](RelayHost& h) {
    h.RelayDisableLinux();
    EXPECT_FALSE(h.IsNatMasqConfigured());
  });
  EXPECT_EQ(Ruleset(net_, "relay"), json::array({{{"table", {{"family", "inet"}, {"name", "keepme"}}}}}));
  EXPECT_EQ(Forwarding(), "0\n");
  EXPECT_EQ(printed_, "");
}

TEST_F(RelayHostNftTest, WithoutDefaultRouteForwardRulesMatchNoInterface) {
  ASSERT_TRUE(net_.Run("relay", {"ip", "route", "del", "default"}));
  OnRelay([](RelayHost& h) { h.RelayEnableLinux(kMesh); });
  json rules = Ruleset(net_, "relay");
  EXPECT_EQ(rules, ExpectedRuleset("/")) << rules.dump(1);
}

// An edge node that publishes switched forwarding on before the relay was enabled: its
// publishing keeps working after the relay is disabled.
TEST_F(RelayHostNftTest, ForwardingAlreadyOnIsLeftOnAfterDisable) {
  ASSERT_TRUE(net_.Run("relay", {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  OnRelay([](RelayHost& h) { h.RelayEnableLinux(kMesh); });
  EXPECT_EQ(Forwarding(), "1\n");
  OnRelay([](RelayHost& h) { h.RelayDisableLinux(); });
  EXPECT_EQ(Forwarding(), "1\n");
  EXPECT_EQ(Ruleset(net_, "relay"), json::array());
}

// peer --(wan switch, wireguard-go twg0)-- relay --(lan switch)-- lanhost
class RelayEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    if (sys::LookPath("wireguard-go").empty() || sys::LookPath("wg").empty()) {
      GTEST_SKIP() << "wireguard-go and wg are needed";
    }
    for (const char* h : {"peer", "relay", "lanhost"}) ASSERT_TRUE(net_.AddHost(h));
    ASSERT_TRUE(net_.Link("peer", "wan", "10.99.1.1/24"));
    ASSERT_TRUE(net_.Link("relay", "wan", "10.99.1.2/24"));
    ASSERT_TRUE(net_.Link("relay", "lan", "10.99.2.1/24"));
    ASSERT_TRUE(net_.Link("lanhost", "lan", "10.99.2.2/24"));
    ASSERT_TRUE(net_.Route("relay", "default", "10.99.2.254"));
    Tunnel();
  }

  void Run(const std::string& host, std::vector<std::string> argv) {
    auto r = net_.Run(host, argv);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string Key(const std::string& host, const std::string& priv) {
    sys::Command cmd{{"wg", "pubkey"}};
    cmd.input = priv;
    auto r = sys::DefaultRunner().Run(cmd);
    return r.out.substr(0, r.out.find('\n'));
  }

  // The tunnel as the agents would configure it: the peer carries the relayed LAN in the relay
  // host's allowed IPs; the relay host knows the peer's mesh address only.
  void Tunnel() {
    auto kp = net_.Run("peer", {"wg", "genkey"});
    auto kr = net_.Run("relay", {"wg", "genkey"});
    ASSERT_TRUE(kp && kr);
    std::string pub_peer = Key("peer", *kp), pub_relay = Key("relay", *kr);
    struct Side {
      std::string host, key, other, endpoint, addr, allowed;
    };
    for (const Side& s :
         {Side{"peer", *kp, pub_relay, "10.99.1.2:51820", "100.127.128.2/18",
               "100.127.128.1/32,10.99.2.0/24"},
          Side{"relay", *kr, pub_peer, "10.99.1.1:51820", "100.127.128.1/18", "100.127.128.2/32"}}) {
      Run(s.host, {"wireguard-go", "twg0"});
      Run(s.host, {"sh", "-c", "umask 077; printf '%s' \"$1\" > /tmp/key", "sh", s.key});
      Run(s.host, {"wg", "set", "twg0", "private-key", "/tmp/key", "listen-port", "51820", "peer", s.other,
                   "endpoint", s.endpoint, "allowed-ips", s.allowed, "persistent-keepalive", "1"});
      Run(s.host, {"ip", "addr", "add", s.addr, "dev", "twg0"});
      Run(s.host, {"ip", "link", "set", "twg0", "up"});
    }
    // The LAN host counts echo requests by source address.
    auto r = net_.Exec("lanhost",
                       {"sh", "-c",
                        "nft add table ip watch && "
                        "nft add chain ip watch input '{ type filter hook input priority 0; }' && "
                        "nft add rule ip watch input ip saddr 10.99.2.1 icmp type echo-request counter && "
                        "nft add rule ip watch input ip saddr 100.127.128.0/18 counter"});
    ASSERT_TRUE(r.ok()) << r.combined;
  }

  // Packets counted by the LAN host's rules: from the relay host's LAN address, from the mesh.
  std::pair<int64_t, int64_t> Counters() {
    auto out = net_.Run("lanhost", {"nft", "-j", "list", "chain", "ip", "watch", "input"});
    EXPECT_TRUE(out) << out.error().message();
    std::vector<int64_t> packets;
    json doc = json::parse(out ? *out : "{}", nullptr, false);
    for (const auto& item : doc.value("nftables", json::array())) {
      if (!item.contains("rule")) continue;
      for (const auto& e : item["rule"]["expr"]) {
        if (e.contains("counter")) packets.push_back(e["counter"].value("packets", int64_t{-1}));
      }
    }
    if (packets.size() != 2) return {-1, -1};
    return {packets[0], packets[1]};
  }

  models::Config PeerConfig(bool active) {
    models::Config c;
    c.Wireguard.Relays = {{"relay", "10.99.2.0/24", "10.99.2.0/24", active}};
    return c;
  }

  bool PeerHasRoute() {
    auto out = net_.Run("peer", {"ip", "route", "list", "dev", "twg0"});
    return out && out->find("10.99.2.0/24") != std::string::npos;
  }

  TestNet net_;
};

TEST_F(RelayEndToEndTest, PeerReachesRelayHostsLanMasqueradedUntilDeactivated) {
  testing::TempDir state("tav-relay-state");
  Status s = net_.InNetwork("relay", [&] {
    NoServiceManagerRunner runner;
    sys::NftContext nft;
    RelayHost host(runner, nft);
    host.set_state_dir(state.path());
    host.RelayEnableLinux(kMesh);
  });
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(net_.InNetwork("peer", [&] { UpdateRelayRoutes(PeerConfig(true)); }));
  EXPECT_TRUE(PeerHasRoute());

  auto ping = net_.Run("peer", {"ping", "-c", "3", "-W", "5", "10.99.2.2"});
  EXPECT_TRUE(ping) << ping.error().message();
  auto [from_relay, from_mesh] = Counters();
  EXPECT_GE(from_relay, 3);
  EXPECT_EQ(from_mesh, 0);

  // The next sync with the assignment switched off removes the route; the LAN is out of reach.
  ASSERT_TRUE(net_.InNetwork("peer", [&] { UpdateRelayRoutes(PeerConfig(false)); }));
  EXPECT_FALSE(PeerHasRoute());
  EXPECT_FALSE(net_.Run("peer", {"ping", "-c", "1", "-W", "2", "10.99.2.2"}));
  // A sync that finds nothing to change changes nothing.
  ASSERT_TRUE(net_.InNetwork("peer", [&] { UpdateRelayRoutes(PeerConfig(false)); }));
  EXPECT_FALSE(PeerHasRoute());
}

TEST_F(RelayEndToEndTest, WithoutTheRelayHostSetUpTheLanDoesNotAnswer) {
  ASSERT_TRUE(net_.InNetwork("peer", [&] { UpdateRelayRoutes(PeerConfig(true)); }));
  EXPECT_TRUE(PeerHasRoute());
  EXPECT_FALSE(net_.Run("peer", {"ping", "-c", "1", "-W", "2", "10.99.2.2"}));
  auto [from_relay, from_mesh] = Counters();
  EXPECT_EQ(from_relay, 0);
}

}  // namespace
}  // namespace tavrolin::relay
