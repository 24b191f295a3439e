// The tunnel in test hosts with wireguard-go: detection, start, peers, handshakes, routes, stop,
// and re-syncs under a ping flood.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tunnel_env.h"

namespace tavrolin::wireguard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::filesystem::path TempDir(const char* tag) {
  auto d = std::filesystem::path(::testing::TempDir()) / (std::string(tag) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

TEST(TunnelDetect, UserspaceProgramIsFoundAndCleanedUp) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  testing::TestNet net;
  ASSERT_TRUE(net.AddHost("d"));
  auto dir = TempDir("detect");
  Node n(net, "d", dir);
  auto impl = GetWgImplementation(n.h);
  ASSERT_TRUE(impl.ok()) << impl.error().message();
  EXPECT_EQ(impl.value(), "wireguard-go");
  EXPECT_FALSE(net.Exec("d", {"ip", "link", "show", "test"}).ok());
  // A leftover link named test is removed before detection.
  ASSERT_TRUE(net.Run("d", {"ip", "link", "add", "test", "type", "bridge"}));
  EXPECT_EQ(GetWgImplementation(n.h).value_or(""), "wireguard-go");
  EXPECT_FALSE(net.Exec("d", {"ip", "link", "show", "test"}).ok());
  std::filesystem::remove_all(dir);
}

// Three nodes on one switch: a and b are mesh peers; each uses the third as its hub server.
class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    dir = TempDir("mesh");
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(net.AddHost(names[i]));
      std::string lan = "10.99.1." + std::to_string(i + 1);
      ASSERT_TRUE(net.Link(names[i], "wan", lan + "/24"));
      nodes.push_back(std::make_unique<Node>(net, names[i], dir));
      nodes.back()->lan_ip = lan;
      nodes.back()->tunnel_ip = "10.200.0." + std::to_string(i + 1);
    }
    SetWgImplementation("wireguard-go");
  }
  void TearDown() override {
    nodes.clear();
    std::filesystem::remove_all(dir);
  }

  static models::Peer PeerOf(const Node& n, const std::string& allowed) {
    models::Peer p;
    p.Name = n.name;
    p.PublicKey = n.public_key;
    p.Endpoint = n.lan_ip + ":51820";
    p.AllowedIPs = allowed;
    p.PersistentKeepalive = "0";
    return p;
  }
  // a (0) and b (1) are mesh peers with c (2) as hub; c has a as hub and b as peer.
  models::Config ConfigFor(int i) {
    Node& self = *nodes[i];
    Node& peer = *nodes[i == 1 ? 0 : 1];
    Node& hub = *nodes[i == 2 ? 0 : 2];
    models::Config c;
    c.NodeName = self.name;
    c.Wireguard.SecureIP = self.tunnel_ip;
    c.Wireguard.ListenPort = "51820";
    c.Wireguard.PrivateKey = self.private_key;
    c.Wireguard.PublicKey = self.public_key;
    c.Wireguard.Servers = {PeerOf(hub, hub.tunnel_ip + "/32")};
    c.Wireguard.Peers = {PeerOf(peer, peer.tunnel_ip + "/32")};
    return c;
  }
  void StartAll() {
    for (int i = 0; i < 3; ++i) {
      nodes[i]->UseConfig(ConfigFor(i));
      ASSERT_TRUE(WireguardTunnelStart(nodes[i]->h).ok());
      EXPECT_EQ(nodes[i]->state.GetTunnel(), "Running") << nodes[i]->name;
    }
  }
  std::string Out(const std::string& host, std::vector<std::string> argv) {
    auto r = net.Run(host, std::move(argv));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : "";
  }
  bool Ping(const std::string& host, const std::string& ip) {
    return testing::Eventually(
        [&] {
          return net.Exec(host, {"ping", "-c", "1", "-W", "1", ip}).ok();
        },
        std::chrono::seconds(15), std::chrono::milliseconds(200));
  }

  testing::TestNet net;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(MeshTest, StartHandshakeRoutesAndStop) {
  StartAll();
  // The interface: MTU 1420, the address, the port.
  EXPECT_THAT(Out("a", {"ip", "-o", "link", "show", "dev", "twg0"}), HasSubstr("mtu 1420"));
  EXPECT_THAT(Out("a", {"ip", "-4", "-o", "addr", "show", "dev", "twg0"}), HasSubstr("inet 10.200.0.1/32"));
  EXPECT_EQ(Out("a", {"wg", "show", "twg0", "listen-port"}), "51820\n");
  // The hub server and the mesh peer, as the device lists them: wireguard-go lists its peers in
  // no fixed order, so only the set is compared.
  auto dev = nodes[0]->h.open_device();
  ASSERT_TRUE(dev.ok());
  auto info = dev.value()->Device("twg0");
  ASSERT_TRUE(info.ok()) << info.error().message();
  std::vector<std::string> device_peers;
  for (const auto& p : info->peers) device_peers.push_back(wgkey::ToBase64(p.public_key));
  EXPECT_THAT(device_peers, ::testing::UnorderedElementsAre(nodes[2]->public_key, nodes[1]->public_key));

  // Real handshakes: pings across the tunnel, both ways and to the hub.
  EXPECT_TRUE(Ping("a", "10.200.0.2"));
  EXPECT_TRUE(Ping("b", "10.200.0.1"));
  EXPECT_TRUE(Ping("a", "10.200.0.3"));

  // The cache shows them.
  ResetWgPeersCacheForTesting();
  EXPECT_TRUE(timefmt::IsZero(GetWgPeerLastHandshake(nodes[1]->public_key)));
  UpdateWgPeersCache(nodes[0]->h);
  EXPECT_FALSE(timefmt::IsZero(GetWgPeerLastHandshake(nodes[1]->public_key)));
  auto cache = GetWgPeersCache();
  ASSERT_EQ(cache.count(nodes[1]->public_key), 1u);
  EXPECT_EQ(cache[nodes[1]->public_key].Endpoint, "10.99.1.2:51820");
  EXPECT_GT(cache[nodes[1]->public_key].ReceiveBytes, 0);
  auto local = GetLocalEndpoint("twg0", nodes[0]->h);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local.value(), "<nil>:51820");  // no default route in a test host

  // A stale route through the tunnel goes at the next route update; the wanted ones stay.
  ASSERT_TRUE(net.Run("a", {"ip", "route", "add", "192.0.2.0/24", "dev", "twg0"}));
  WGRoutesUpdate(ConfigFor(0), nodes[0]->h);
  std::string routes = Out("a", {"ip", "route", "list", "dev", "twg0"});
  EXPECT_THAT(routes, Not(HasSubstr("192.0.2.0/24")));
  EXPECT_THAT(routes, HasSubstr("10.200.0.2 "));
  EXPECT_THAT(routes, HasSubstr("10.200.0.3 "));
  // The netlink listing: a default route through the tunnel has no destination and stays.
  ASSERT_TRUE(net.Run("a", {"ip", "route", "add", "default", "dev", "twg0"}));
  Result<std::vector<std::string>> listed = Error("not run");
  Result<std::vector<std::string>> missing = Error("not run");
  ASSERT_TRUE(net.InNetwork("a", [&] {
    listed = netwk::IPRoutesByIface("twg0");
    missing = netwk::IPRoutesByIface("nope0");
  }));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_THAT(listed.value(), ::testing::UnorderedElementsAre("<nil>", "10.200.0.2/32", "10.200.0.3/32"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Link not found");
  WGRoutesUpdate(ConfigFor(0), nodes[0]->h);
  EXPECT_THAT(Out("a", {"ip", "route", "list", "dev", "twg0"}), HasSubstr("default"));

  // An invalid public key leaves the device's peers as they were.
  auto peer_set = [&] {
    std::istringstream in(Out("a", {"wg", "show", "twg0", "peers"}));
    std::set<std::string> keys;
    for (std::string k; in >> k;) keys.insert(k);
    return keys;
  };
  auto before = peer_set();
  ASSERT_EQ(before.size(), 2u);
  models::Config broken = ConfigFor(0);
  broken.Wireguard.Peers.push_back(PeerOf(*nodes[2], "10.201.0.0/24"));
  broken.Wireguard.Peers.back().PublicKey = "AAAA";
  broken.Wireguard.Peers.front().AllowedIPs = "10.202.0.0/24";
  auto s = WGConfigUpdate(broken, nodes[0]->h);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("error parsing public key: "));
  EXPECT_EQ(peer_set(), before);
  EXPECT_THAT(Out("a", {"wg", "show", "twg0", "allowed-ips"}), Not(HasSubstr("10.202.0.0/24")));

  // Stop removes the interface and its routes.
  ASSERT_TRUE(WireguardTunnelStop(nodes[0]->h).ok());
  EXPECT_EQ(nodes[0]->state.GetTunnel(), "Stopped");
  EXPECT_FALSE(net.Exec("a", {"ip", "link", "show", "twg0"}).ok());
  EXPECT_THAT(Out("a", {"ip", "route", "list"}), Not(HasSubstr("10.200.0.")));
  EXPECT_FALSE(GetTunnelState(nodes[0]->h));
}

// latest-handshakes lines "KEY\tSECONDS" as a map.
std::map<std::string, std::string> Handshakes(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string key, when;
  while (in >> key >> when) m[key] = when;
  return m;
}

TEST_F(MeshTest, ResyncDuringAPingFloodLosesNothing) {
  StartAll();
  ASSERT_TRUE(Ping("a", "10.200.0.2"));
  ASSERT_TRUE(Ping("a", "10.200.0.3"));
  auto before = Handshakes(Out("a", {"wg", "show", "twg0", "latest-handshakes"}));
  ASSERT_EQ(before.size(), 2u);
  for (const auto& [k, v] : before) ASSERT_NE(v, "0") << k;

  auto ping = net.Spawn("a", {"ping", "-q", "-i", "0.002", "-c", "2500", "-W", "1", "10.200.0.2"});
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  models::Config cfg = ConfigFor(0);
  for (int round = 0; round < 10; ++round) {
    if (round == 5) cfg.Wireguard.Servers[0].AllowedIPs = "10.200.0.3/32,10.203.0.0/24";  // one peer changed
    auto s = WGConfigUpdate(cfg, nodes[0]->h);
    ASSERT_TRUE(s.ok()) << s.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(testing::Eventually([&] { return ::kill(ping->pid, 0) != 0; }, std::chrono::seconds(30)));
  std::ifstream in(ping->log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("(\\d+) packets transmitted, (\\d+) received"))) << log;
  EXPECT_EQ(m[1], "2500");
  EXPECT_EQ(m[2], m[1]) << log;
  EXPECT_THAT(Out("a", {"wg", "show", "twg0", "allowed-ips"}), HasSubstr("10.203.0.0/24"));
  auto after = Handshakes(Out("a", {"wg", "show", "twg0", "latest-handshakes"}));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tavrolin::wireguard
