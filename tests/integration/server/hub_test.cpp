// The hub in a test host: two nodes that can only reach the hub talk to each other through
// it, and the hub records when it heard them.
#include <gtest/gtest.h>

#include <fstream>

#include "server/crypto.h"
#include "server/hub.h"
#include "store_fixture.h"
#include "support/testhost.h"

namespace tavrolin::server::testing {
namespace {

using tavrolin::testing::Eventually;
using tavrolin::testing::TestNet;

struct TestNode {
  std::string host, iface, priv, pub, secure_ip, wan_ip;
};

TEST(Hub, ForwardsBetweenNodesAndRecordsHandshakes) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  if (sys::LookPath("wireguard-go").empty() || sys::LookPath("wg").empty())
    GTEST_SKIP() << "wireguard-go or wg missing";
  ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);
  std::string url, why;
  auto store = FreshStore("sqlite", &url, &why);
  ASSERT_TRUE(store) << why;
  ASSERT_TRUE(store->CreateAccount("acme", "personal").ok());
  ASSERT_TRUE(store->CreateUser("acme", "alice", "Admin", kAlicePassword).ok());
  auto user = store->CheckPassword("alice", kAlicePassword).value().value();
  auto token = store->ResolveToken(store->IssueToken(user).value()).value().value();
  RegisterOptions reg{ParseMeshNet("100.127.128.0/18").value(), "tavrolin.internal"};

  TestNet net;
  ASSERT_TRUE(net.AddHost("hub").ok());
  ASSERT_TRUE(net.Link("hub", "wan", "10.77.0.1/24").ok());
  std::vector<TestNode> nodes = {{"a", "wga", NewPrivateKey(), "", "", "10.77.0.2/24"},
                                 {"b", "wgb", NewPrivateKey(), "", "", "10.77.0.3/24"}};
  std::string hub_key = NewPrivateKey(), hub_pub = PublicKeyOf(hub_key).value();
  for (auto& n : nodes) {
    n.pub = PublicKeyOf(n.priv).value();
    NodeReport rep;
    rep.guid = "guid-" + n.host;
    rep.hostname = n.host;
    rep.public_key = n.pub;
    rep.remote_ip = n.wan_ip.substr(0, n.wan_ip.find('/'));
    auto reg_node = store->SyncNode(token, rep, reg);
    ASSERT_TRUE(reg_node.ok()) << reg_node.error().message();
    n.secure_ip = reg_node->secure_ip;
    ASSERT_TRUE(net.AddHost(n.host).ok());
    ASSERT_TRUE(net.Link(n.host, "wan", n.wan_ip).ok());
  }

  HubConfig hc;
  // Userspace control sockets live in this process's /run/wireguard: a name of our own.
  hc.interface = "tvhub" + std::to_string(::getpid() % 100000);
  hc.private_key = hub_key;
  hc.address = "100.127.128.1/18";
  hc.interval = std::chrono::milliseconds(200);
  Hub hub(*store, hc, sys::DefaultRunner());
  Status started;
  ASSERT_TRUE(net.InNetwork("hub", [&] { started = hub.Start(); }).ok());
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto forward = net.Run("hub", {"sysctl", "-n", "net.ipv4.ip_forward"});
  ASSERT_TRUE(forward.ok());
  EXPECT_EQ(*forward, "1\n");

  // Each node knows only the hub, which covers the whole mesh.
  for (const auto& n : nodes) {
    std::string keyfile = net.StateDir(n.host) + "/wg.key";
    std::ofstream(keyfile) << n.priv << "\n";
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"wireguard-go", n.iface},
             {"wg", "set", n.iface, "private-key", keyfile, "peer", hub_pub, "endpoint", "10.77.0.1:51820",
              "allowed-ips", "100.127.128.0/18", "persistent-keepalive", "1"},
             {"ip", "address", "add", n.secure_ip + "/32", "dev", n.iface},
             {"ip", "link", "set", n.iface, "up"},
             {"ip", "route", "add", "100.127.128.0/18", "dev", n.iface}}) {
      auto r = net.Run(n.host, argv);
      ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.error().message();
    }
  }
  bool pinged = Eventually(
      [&] {
        return net.Exec("a", {"ping", "-c", "1", "-W", "1", nodes[1].secure_ip}).ok();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200));
  EXPECT_TRUE(pinged) << "a cannot reach b through the hub";
  EXPECT_TRUE(net.Exec("b", {"ping", "-c", "1", "-W", "2", nodes[0].secure_ip}).ok());

  bool recorded = Eventually(
      [&] {
        auto list = store->ListNodes();
        if (!list.ok()) return false;
        for (const auto& n : *list) {
          if (n.hub_handshake <= 0) return false;
        }
        return true;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(recorded) << "hub handshakes not stored";

  // A removed node disappears from the hub's peers at the next refresh.
  ASSERT_TRUE(store->RemoveNode(store->FindNode("b").value()->id).ok());
  bool gone = Eventually(
      [&] {
        auto out = sys::DefaultRunner().Run({"wg", "show", hc.interface, "peers"});
        return out.ok() && out.out.find(nodes[1].pub) == std::string::npos &&
               out.out.find(nodes[0].pub) != std::string::npos;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(gone);
  ASSERT_TRUE(net.InNetwork("hub", [&] { hub.Stop(); }).ok());
  EXPECT_FALSE(net.Exec("hub", {"ip", "link", "show", hc.interface}).ok());
}

}  // namespace
}  // namespace tavrolin::server::testing
