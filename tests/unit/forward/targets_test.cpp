// Which addresses may be published: the policy as the node builds it from its store, its
// interfaces and the agent's configuration, and the edges of the LAN networks.
#include "forward/targets.h"

#include <gtest/gtest.h>

namespace tavrolin::forward {
namespace {

emodels::Network Net(const std::string& cidr, const std::string& host) {
  emodels::Network n;
  n.NetIPMask = cidr;
  n.HostIP = host;
  return n;
}

TEST(PublishTargets, PolicyFromTheStoreInterfacesAndMesh) {
  models::Config conf;
  conf.Wireguard.SecureIP = "10.64.0.9";
  conf.Wireguard.Network = "10.64.0.0/16";
  const TargetPolicy p =
      MakeTargetPolicy({Net("192.168.1.0/24", "192.168.1.5"), Net("10.20.0.0/16", "10.20.0.1"),
                        // Records no scan would make: they must not open the internet or the mesh.
                        Net("0.0.0.0/0", ""), Net("10.0.0.0/8", "")},
                       {"172.17.0.1/16", "127.0.0.1"}, conf);
  struct Case {
    const char* ip;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.20", true},
           {"192.168.1.1", true},
           {"192.168.1.254", true},
           {"10.20.3.4", true},
           {"10.20.255.255", false},  // broadcast of the /16
           {"192.168.1.5", false},    // the node on its LAN
           {"10.20.0.1", false},
           {"172.17.0.1", false},  // another interface of the node
           {"10.64.0.9", false},   // the node's mesh address
           {"10.64.7.7", false},   // a mesh peer
           {"10.30.0.1", false},   // in 10.0.0.0/8, which is no LAN of ours
           {"1.1.1.1", false},
           {"169.254.1.1", false},
           {"240.0.0.1", false},
           {"0.0.0.0", false},
           {"192.168.001.020", false},
           {"192.168.1.20 ", false},
           {"", false},
       }) {
    EXPECT_EQ(CheckPublishTarget(c.ip, p).ok(), c.ok) << c.ip;
  }
}

TEST(PublishTargets, NetworkAndBroadcastOfTheNarrowestNetwork) {
  TargetPolicy p;
  for (const char* cidr : {"192.168.0.0/16", "192.168.1.0/24", "10.1.1.0/31", "10.1.1.8/32"})
    p.lan.push_back(*Prefix4::Parse(cidr));
  // 192.168.1.0 is the network address of the /24 it lies in, though a host of the /16.
  EXPECT_FALSE(CheckPublishTarget("192.168.1.0", p));
  EXPECT_FALSE(CheckPublishTarget("192.168.1.255", p));
  EXPECT_TRUE(CheckPublishTarget("192.168.2.0", p));
  // /31 and /32 networks have no network or broadcast address.
  EXPECT_TRUE(CheckPublishTarget("10.1.1.0", p));
  EXPECT_TRUE(CheckPublishTarget("10.1.1.1", p));
  EXPECT_TRUE(CheckPublishTarget("10.1.1.8", p));
  // No LAN network known yet: nothing can be published.
  EXPECT_FALSE(CheckPublishTarget("192.168.1.20", TargetPolicy{}));
}

TEST(PublishTargets, PrefixText) {
  for (const char* bad :
       {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8", "fe80::/64", "10.0.0.0/-1"})
    EXPECT_FALSE(Prefix4::Parse(bad)) << bad;
  auto p = Prefix4::Parse("192.168.1.77/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text(), "192.168.1.0/24");
  EXPECT_EQ(Prefix4::Parse("10.1.2.3")->Text(), "10.1.2.3/32");
}

}  // namespace
}  // namespace tavrolin::forward
