// The host page publishes only hosts of the node's LAN networks: a row enabled for the node
// itself, the mesh, an outside address or an address standing for many hosts is refused with
// the reason, and nothing is stored or applied.
#include <string>
#include <vector>

#include "site_fixture.h"

namespace tavrolin::web {
namespace {

class PublishPageTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    emodels::Network net;
    net.Name = "192.168.1.0/24";
    net.NetIPMask = "192.168.1.0/24";
    net.NetIP = "192.168.1.0";
    net.HostIP = "192.168.1.5";
    store_->SaveNetwork(net);
    SiteDeps d = Deps();
    d.agent_config = [] {
      models::Config c;
      c.AccountID = "acct-1";  // enrolled: sign-in opens only then
      c.Wireguard.SecureIP = "100.64.0.7";
      c.Wireguard.Network = "100.64.0.0/10";
      c.Wireguard.PrivateDNS = "edge7.mesh";
      c.Wireguard.LocalIP = "192.168.1.5";
      return c;
    };
    d.network_facts = [] {
      NetworkFacts f;
      f.AllIfs = {{"eth0", "192.168.1.5/24", "ether"}, {"eth1", "172.20.0.1/16", "ether"}};
      return f;
    };
    StartSignedIn(std::move(d));
  }

  void AddDevice(const std::string& ip) {
    emodels::Node n;
    n.Name = "dev";
    n.IP = ip;
    n.IPint = emodels::IPv4ToInt(ip);
    emodels::Forward f;
    f.Name = "http";
    f.IP = ip;
    f.PortNum = 80;
    f.Protocol = "tcp";
    n.Forwards.push_back(f);
    store_->SaveNode(n);
  }

  static std::string Row(bool enabled) {
    return std::string(
               "action=update&name=dev&index=0&fwdname=http&srcport=10080&protocol=tcp&method=proxy"
               "&openas=http") +
           (enabled ? "&enable=0" : "");
  }
};

TEST_F(PublishPageTest, ForbiddenTargetsAreRefusedWithTheReason) {
  struct Case {
    const char* ip;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "a loopback address"},
           {"192.168.1.5", "an address of this node"},
           {"172.20.0.1", "an address of this node"},
           {"100.64.0.7", "an address of this node"},
           {"100.64.0.9", "inside the mesh network 100.64.0.0/10"},
           {"8.8.8.8", "not on a LAN network of this node"},
           {"224.0.0.1", "a multicast address"},
           {"255.255.255.255", "the broadcast address"},
           {"192.168.1.255", "the broadcast address of 192.168.1.0/24"},
           {"192.168.1.0", "the network address of 192.168.1.0/24"},
       }) {
    AddDevice(c.ip);
    const emodels::Node before = store_->GetNode(c.ip);
    auto r = PostForm(std::string("/forward/") + c.ip, Row(true));
    ASSERT_TRUE(r) << c.ip;
    EXPECT_EQ(r->status, 400) << c.ip;
    EXPECT_NE(r->body.find(std::string("cannot publish ") + c.ip + ": " + c.why), std::string::npos)
        << r->body;
    EXPECT_EQ(store_->GetNode(c.ip), before) << c.ip;
    // Its notes and name may still be kept, with nothing published.
    auto kept = PostForm(std::string("/forward/") + c.ip, Row(false));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 303) << c.ip;
  }
  EXPECT_EQ(setups_.load(), 10) << "only the saves without a published row apply the rules";

  // A host of the LAN is published.
  AddDevice("192.168.1.20");
  auto ok = PostForm("/forward/192.168.1.20", Row(true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303) << ok->body;
  EXPECT_TRUE(store_->GetNode("192.168.1.20").Forwards[0].Enabled);
}

}  // namespace
}  // namespace tavrolin::web
