// Applying the device store's forwards: the nft transaction, the relays and the refusals, with a
// recording firewall and relays on loopback.
#include "forward/publisher.h"

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "forward/rules.h"
#include "loopback.h"
#include "support/fake_nat_firewall.h"
#include "support/fake_process_runner.h"
#include "support/port_reservation.h"
#include "support/testhost.h"

namespace tavrolin::forward {
namespace {

using namespace std::chrono_literals;
using emodels::Forward;
using emodels::Node;
using testing::Eventually;
using testing::FakeNatFirewall;
using testing::FakeProcessRunner;

Forward Fwd(std::string name, std::string ip, int port, std::string proto, std::string method, int source,
            bool enabled = true) {
  Forward f;
  f.Name = std::move(name);
  f.IP = std::move(ip);
  f.PortNum = port;
  f.Protocol = std::move(proto);
  f.Method = std::move(method);
  f.SourcePort = source;
  f.Enabled = enabled;
  return f;
}

Node MakeNode(const std::string& ip, const std::string& name, std::vector<Forward> forwards) {
  Node n;
  n.IP = ip;
  n.IPint = emodels::IPv4ToInt(ip);
  n.Name = name;
  n.Forwards = std::move(forwards);
  return n;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("publish-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    store_ = std::make_unique<emodels::Store>(dir_.string());
    ASSERT_TRUE(store_->Init());
    policy_.start = 10000;
    policy_.range = 1000;
    policy_.reserved = {{10022, "SSH"}};
    fw_ = std::make_shared<FakeNatFirewall>();
    Publisher::Deps d;
    d.store = store_.get();
    d.ports = [this] { return policy_; };
    d.firewall = fw_;
    d.runner = &runner_;
    d.nft_installed = [this] { return nft_installed_; };
    d.listen_ip = [] { return "127.0.0.1"; };
    // The node: 192.168.1.5 on its LAN 192.168.1.0/24, a camera network 10.0.0.0/24, mesh
    // address 100.64.0.9 in 100.64.0.0/16.
    d.targets = [this] {
      return permissive_ ? TargetCheck([](const std::string&) { return Ok(); }) : CheckAgainst(targets_);
    };
    pub_ = std::make_unique<Publisher>(std::move(d));
  }
  void TearDown() override {
    pub_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<emodels::Store> store_;
  PortPolicy policy_;
  std::shared_ptr<FakeNatFirewall> fw_;
  FakeProcessRunner runner_;
  bool nft_installed_ = true;
  TargetPolicy targets_{{*Prefix4::Parse("192.168.1.0/24"), *Prefix4::Parse("10.0.0.0/24")},
                        {Prefix4::Parse("192.168.1.5")->net},
                        {*Prefix4::Parse("100.64.0.0/16")}};
  bool permissive_ = false;  // relays on loopback stand in for the LAN
  std::unique_ptr<Publisher> pub_;
};

std::string Applied(const std::vector<std::string>& rules, const std::vector<Opening>& openings) {
  return ApplyCommands(rules) + FilterCommands("twg0", openings);
}

TEST_F(PublisherTest, ActiveForwardRulesGoInOneTransaction) {
  store_->SaveNode(MakeNode("192.168.1.20", "nas",
                            {
                                Fwd("web", "192.168.1.20", 80, "both", "forward", 10001),
                                Fwd("ssh", "192.168.1.20", 22, "TCP", "Forward", 10002),
                                Fwd("off", "192.168.1.20", 8080, "tcp", "forward", 10003, false),
                                Fwd("no port", "192.168.1.20", 443, "tcp", "forward", 0),
                                Fwd("sctp", "192.168.1.20", 9, "sctp", "forward", 10004),
                                Fwd("no method", "192.168.1.20", 10, "tcp", "", 10005),
                                Fwd("we\"b\nflush ruleset", "192.168.1.20", 81, "udp", "forward", 10006),
                            }));
  store_->SaveNode(MakeNode("10.0.0.5", "cam",
                            {
                                Fwd("rtsp", "10.0.0.5", 554, "tcp", "forward", 10554),
                                Fwd("far", "10.0.0.5", 555, "tcp", "forward", 20000),
                                Fwd("sshport", "10.0.0.5", 556, "tcp", "forward", 10022),
                                Fwd("bad ip", "10.0.0.500", 557, "tcp", "forward", 10557),
                                Fwd("bad target port", "10.0.0.5", 0, "tcp", "forward", 10558),
                            }));

  auto forwards = pub_->GetForwards();
  ASSERT_EQ(forwards.size(), 10u);  // enabled with a mesh-side port, lowest address first
  EXPECT_EQ(forwards[0].Name, "rtsp");
  EXPECT_EQ(forwards[0].Nodename, "cam");
  EXPECT_EQ(forwards[5].Nodename, "nas");

  pub_->SetupForwards();
  ASSERT_EQ(fw_->runs.size(), 1u);
  EXPECT_EQ(fw_->runs[0], Applied(
                              {
                                  PublishRule("tcp", 10554, "rtsp", "10.0.0.5", 554),
                                  PublishRule("tcp", 10001, "web", "192.168.1.20", 80),
                                  PublishRule("udp", 10001, "web", "192.168.1.20", 80),
                                  PublishRule("tcp", 10002, "ssh", "192.168.1.20", 22),
                                  PublishRule("udp", 10006, "webflush ruleset", "192.168.1.20", 81),
                              },
                              {{"tcp", "10.0.0.5", 554},
                               {"tcp", "192.168.1.20", 80},
                               {"udp", "192.168.1.20", 80},
                               {"tcp", "192.168.1.20", 22},
                               {"udp", "192.168.1.20", 81}}));
  EXPECT_TRUE(pub_->ListRelays().empty());
}

TEST_F(PublisherTest, ARuleTheKernelRefusesLeavesTheOthersApplied) {
  store_->SaveNode(MakeNode("192.168.1.20", "nas",
                            {Fwd("a", "192.168.1.20", 80, "tcp", "forward", 10001),
                             Fwd("b", "192.168.1.20", 81, "tcp", "forward", 10002),
                             Fwd("c", "192.168.1.20", 82, "tcp", "forward", 10003)}));
  fw_->refused = {"dport { 10002 }"};
  pub_->SetupForwards();
  ASSERT_FALSE(fw_->applied.empty());
  EXPECT_EQ(fw_->applied.back(),
            Applied({PublishRule("tcp", 10001, "a", "192.168.1.20", 80),
                     PublishRule("tcp", 10003, "c", "192.168.1.20", 82)},
                    {{"tcp", "192.168.1.20", 80}, {"tcp", "192.168.1.20", 81}, {"tcp", "192.168.1.20", 82}}));
  EXPECT_EQ(fw_->applied.size(), 1u) << "the chain went through a state without some rules";
}

TEST_F(PublisherTest, FirewallPreparationLeavesTheNftablesServiceAloneWhenNftablesAnswers) {
  pub_->CheckNFTSetup();
  for (const auto& call : runner_.calls()) EXPECT_EQ(call.find("systemctl"), std::string::npos) << call;
  // The table, then the forward filter, and only then forwarding.
  ASSERT_EQ(fw_->applied.size(), 2u);
  EXPECT_EQ(fw_->applied[0], SetupCommands({}, "twg0"));
  EXPECT_EQ(fw_->applied[1], FilterCommands("twg0", {}));
  EXPECT_NE(
      std::find(runner_.calls().begin(), runner_.calls().end(), "/usr/sbin/sysctl -w net.ipv4.ip_forward=1"),
      runner_.calls().end());

  // Once the table is there, a second start changes nothing.
  fw_->listing = R"(table ip nat {
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		iifname "twg0" fib daddr type local jump tavrolin_rules
	}
	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		ct status dnat oif != "lo" masquerade
	}
	chain output {
		type nat hook output priority filter; policy accept;
		fib daddr type local jump tavrolin_rules
	}
	chain tavrolin_rules {
	}
})";
  pub_->CheckNFTSetup();
  ASSERT_EQ(fw_->applied.size(), 3u);
  EXPECT_EQ(fw_->applied[2], FilterCommands("twg0", {}));
}

TEST_F(PublisherTest, WithoutTheForwardFilterForwardingIsNotSwitchedOn) {
  fw_->refused = {"add table ip tavrolin_publish"};
  pub_->CheckNFTSetup();
  for (const auto& call : runner_.calls()) EXPECT_EQ(call.find("ip_forward=1"), std::string::npos) << call;
}

TEST_F(PublisherTest, FirewallPreparationStartsTheServiceOnlyWhenNftablesDoesNotAnswer) {
  fw_->works = false;
  runner_.OnOutput("systemctl is-active --quiet nftables", "", 3);
  runner_.OnOutput("systemctl enable --now nftables", "Failed to enable unit", 1);
  pub_->CheckNFTSetup();
  auto calls = runner_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl enable --now nftables"), calls.end());
  EXPECT_TRUE(fw_->applied.empty());
  for (const auto& run : fw_->runs) EXPECT_EQ(run, "list tables") << "set-up went on after the failed start";

  // Without the nft program nothing is attempted at all.
  nft_installed_ = false;
  fw_->works = true;
  runner_.ClearCalls();
  fw_->runs.clear();
  pub_->CheckNFTSetup();
  EXPECT_TRUE(fw_->runs.empty());
  calls = runner_.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "systemctl enable --now nftables"), calls.end());
}

TEST_F(PublisherTest, ProxyForwardsBecomeRelaysOnePerPortAndProtocol) {
  testsupport::PortReservation p1, p2;
  ASSERT_TRUE(p1.port() && p2.port());
  policy_.start = 1024;
  policy_.range = 64000;
  permissive_ = true;
  sys::UniqueFd lan = test::Bound(SOCK_STREAM);
  const int lan_port = test::LocalPort(lan.get());
  // The same mesh-side port on two hosts: the later one (higher address) wins.
  store_->SaveNode(
      MakeNode("127.0.0.1", "here", {Fwd("svc", "127.0.0.1", lan_port, "Both", "Proxy", p1.port())}));
  store_->SaveNode(MakeNode("127.0.0.9", "there", {Fwd("x", "127.0.0.9", 7, "tcp", "proxy", p2.port())}));
  store_->SaveNode(MakeNode("127.0.0.5", "mid", {Fwd("y", "127.0.0.5", 7, "tcp", "proxy", p2.port())}));

  pub_->SetupForwards();
  const std::string at1 = "127.0.0.1:" + std::to_string(p1.port());
  const std::string at2 = "127.0.0.1:" + std::to_string(p2.port());
  auto relays = [&] {
    std::map<std::string, RelayInfo> by_key;
    for (const auto& r : pub_->ListRelays()) by_key[r.key] = r;
    return by_key;
  };
  auto first = relays();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(first.count(at1 + ",tcp") && first.count(at1 + ",udp") && first.count(at2 + ",tcp"));
  EXPECT_TRUE(first[at1 + ",udp"].active);
  EXPECT_EQ(first[at1 + ",tcp"].target, "127.0.0.1:" + std::to_string(lan_port));
  EXPECT_EQ(first[at2 + ",tcp"].target, "127.0.0.9:7");
  EXPECT_EQ(fw_->runs.back(), Applied({}, {}));

  // A connection through the relay lives through a second application of the same rules.
  sys::UniqueFd client = test::Connect(p1.port());
  sys::UniqueFd server = test::Accept(lan.get());
  ASSERT_TRUE(client && server);
  pub_->SetupForwards();
  auto second = relays();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[at1 + ",tcp"].sessions, 1u);
  ASSERT_TRUE(test::WriteAll(client.get(), "ping"));
  ASSERT_TRUE(test::Readable(server.get()));

  // Unpublishing closes the relay's connections.
  ASSERT_TRUE(pub_->Unpublish("127.0.0.1", lan_port));
  EXPECT_EQ(pub_->ListRelays().size(), 1u);
  EXPECT_TRUE(test::ReadAll(client.get(), 5s).second);
}

TEST_F(PublisherTest, PublishRefusesWhatCannotBePublishedAndStoresNothing) {
  store_->SaveNode(MakeNode("192.168.1.20", "nas",
                            {Fwd("web", "192.168.1.20", 80, "tcp", "forward", 10001),
                             Fwd("dns", "192.168.1.20", 53, "udp", "forward", 10053)}));
  const Node before = store_->GetNode("192.168.1.20");
  struct Case {
    const char* what;
    std::string ip;
    Forward f;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown device", "192.168.1.99", Fwd("x", "", 80, "tcp", "forward", 10010)},
           {"method", "192.168.1.20", Fwd("x", "", 81, "tcp", "redirect", 10010)},
           {"protocol", "192.168.1.20", Fwd("x", "", 81, "icmp", "forward", 10010)},
           {"below the range", "192.168.1.20", Fwd("x", "", 81, "tcp", "forward", 9999)},
           {"above the range", "192.168.1.20", Fwd("x", "", 81, "tcp", "forward", 11001)},
           {"used by the node", "192.168.1.20", Fwd("x", "", 81, "tcp", "forward", 10022)},
           {"taken by tcp", "192.168.1.20", Fwd("x", "", 81, "both", "proxy", 10001)},
           {"target port", "192.168.1.20", Fwd("x", "", 0, "tcp", "forward", 10010)},
       }) {
    EXPECT_FALSE(pub_->Publish(c.ip, c.f)) << c.what;
  }
  EXPECT_EQ(store_->GetNode("192.168.1.20"), before);
  EXPECT_TRUE(fw_->runs.empty());

  // Ends of the range, another protocol on a used port, and a changed forward are fine.
  EXPECT_TRUE(pub_->Publish("192.168.1.20", Fwd("low", "", 8000, "tcp", "forward", 10000)));
  EXPECT_TRUE(pub_->Publish("192.168.1.20", Fwd("high", "", 8001, "tcp", "forward", 11000)));
  EXPECT_TRUE(pub_->Publish("192.168.1.20", Fwd("dns-tcp", "", 5353, "tcp", "forward", 10053)));
  EXPECT_TRUE(pub_->Publish("192.168.1.20", Fwd("web2", "", 80, "tcp", "forward", 10001)));
  const Node after = store_->GetNode("192.168.1.20");
  ASSERT_EQ(after.Forwards.size(), 5u);
  EXPECT_EQ(after.Forwards[0].Name, "web2");
  EXPECT_EQ(after.Forwards[4].IP, "192.168.1.20");
  EXPECT_EQ(after.Forwards[4].SourceIP, "0.0.0.0");
  EXPECT_TRUE(after.Forwards[4].Enabled);
  EXPECT_EQ(fw_->runs.size(), 4u);
  EXPECT_NE(fw_->runs.back().find(PublishRule("tcp", 10053, "dns-tcp", "192.168.1.20", 5353)),
            std::string::npos);
}

// Publishing the node itself, the mesh, other networks or many hosts at once is refused with
// the reason, stores nothing and leaves nftables alone; a forward stored earlier with such a
// target is left out of the rules and the filter.
TEST_F(PublisherTest, ForbiddenTargetsAreRefusedAndNeverReachNftables) {
  struct Case {
    const char* ip;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "cannot publish 127.0.0.1: a loopback address"},
      {"192.168.1.5", "cannot publish 192.168.1.5: an address of this node"},
      {"100.64.3.4", "cannot publish 100.64.3.4: inside the mesh network 100.64.0.0/16"},
      {"8.8.8.8", "cannot publish 8.8.8.8: not on a LAN network of this node"},
      {"192.168.2.20", "cannot publish 192.168.2.20: not on a LAN network of this node"},
      {"224.0.0.1", "cannot publish 224.0.0.1: a multicast address"},
      {"255.255.255.255", "cannot publish 255.255.255.255: the broadcast address"},
      {"192.168.1.255", "cannot publish 192.168.1.255: the broadcast address of 192.168.1.0/24"},
      {"192.168.1.0", "cannot publish 192.168.1.0: the network address of 192.168.1.0/24"},
  };
  for (const auto& c : cases) {
    // A device record exists (any address can be added as a device); publishing it cannot.
    store_->SaveNode(MakeNode(c.ip, "dev", {Fwd("web", c.ip, 80, "tcp", "proxy", 10001, false)}));
    const Node before = store_->GetNode(c.ip);
    for (const char* method : {"forward", "proxy"}) {
      Status s = pub_->Publish(c.ip, Fwd("web", "", 80, "tcp", method, 10001));
      ASSERT_FALSE(s) << c.ip;
      EXPECT_EQ(s.error().message(), c.why);
    }
    EXPECT_EQ(store_->GetNode(c.ip), before) << c.ip;
  }
  EXPECT_TRUE(fw_->runs.empty());
  EXPECT_TRUE(pub_->ListRelays().empty());

  // The same targets enabled in the store by an older version: neither rule, opening nor relay.
  int port = 10100;
  for (const auto& c : cases) {
    store_->SaveNode(MakeNode(
        c.ip, "dev",
        {Fwd("web", c.ip, 80, "tcp", "forward", port), Fwd("ssh", c.ip, 22, "tcp", "proxy", port + 1)}));
    port += 2;
  }
  store_->SaveNode(
      MakeNode("192.168.1.20", "nas", {Fwd("web", "192.168.1.20", 80, "tcp", "forward", 10001)}));
  pub_->SetupForwards();
  ASSERT_EQ(fw_->runs.size(), 1u);
  EXPECT_EQ(fw_->runs[0],
            Applied({PublishRule("tcp", 10001, "web", "192.168.1.20", 80)}, {{"tcp", "192.168.1.20", 80}}));
  EXPECT_TRUE(pub_->ListRelays().empty());
}

TEST(PortPolicy, RangeEndsAndReservedPorts) {
  PortPolicy p{10000, 1000, {{10088, "the web site"}}};
  EXPECT_TRUE(CheckSourcePort(10000, p));
  EXPECT_TRUE(CheckSourcePort(11000, p));
  EXPECT_FALSE(CheckSourcePort(9999, p));
  EXPECT_FALSE(CheckSourcePort(11001, p));
  EXPECT_FALSE(CheckSourcePort(0, p));
  Status used = CheckSourcePort(10088, p);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "port 10088 is used by the web site");
  EXPECT_FALSE(CheckSourcePort(65536, PortPolicy{65000, 1000, {}}));
}

}  // namespace
}  // namespace tavrolin::forward
