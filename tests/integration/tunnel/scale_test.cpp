// A thousand peers with endpoints on the real wireguard-go device: what the device holds after a
// start and after a sync with churn, and a device stuck in its own sends ends the apply with an
// error instead of holding the tunnel lock.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <sstream>

#include "tunnel_env.h"

namespace tavrolin::wireguard {
namespace {

using namespace std::chrono_literals;

struct Want {
  std::string endpoint, allowed, keepalive;
  bool operator==(const Want&) const = default;
};
using Listing = std::map<std::string, Want>;  // by public key

class TunnelScale : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    dir = std::filesystem::path(::testing::TempDir()) / ("scale-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(net.AddHost("node"));
    ASSERT_TRUE(net.Link("node", "lan", "10.99.72.1/24"));
    // The endpoints' host: it answers ARP, runs no WireGuard (handshakes are refused).
    ASSERT_TRUE(net.AddHost("far"));
    ASSERT_TRUE(net.Link("far", "lan", "10.99.72.2/24"));
    node = std::make_unique<Node>(net, "node", dir);
    SetWgImplementation("wireguard-go");
  }
  void TearDown() override {
    node.reset();
    std::filesystem::remove_all(dir);
  }

  // n mesh peers with keepalive; generation g moves the key, endpoint port and address of every
  // tenth peer (peer i changes when i % 10 < g), as a sync with churn does.
  models::Config Mesh(int n, int g, const std::string& endpoint_ip) {
    models::Config c = node->HubConfig("node", Key(0, 0), endpoint_ip + ":51820");
    for (int i = 1; i <= n; ++i) {
      int gen = i % 10 < g ? 1 : 0;
      models::Peer p;
      p.Name = "p" + std::to_string(i);
      p.PublicKey = Key(i, gen);
      p.Endpoint = endpoint_ip + ":" + std::to_string(40000 + i + 2000 * gen);
      p.AllowedIPs = "10." + std::to_string(201 + gen) + "." + std::to_string(i / 256) + "." +
                     std::to_string(i % 256) + "/32";
      p.PersistentKeepalive = "25";
      c.Wireguard.Peers.push_back(p);
    }
    return c;
  }
  static std::string Key(int i, int gen) {
    wgkey::Key k{};
    for (int b = 0; b < 4; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
    k[4] = static_cast<uint8_t>(gen);
    k[31] = 0x41;
    return wgkey::ToBase64(k);
  }
  static Listing Expected(const models::Config& c) {
    Listing out;
    const auto& hub = c.Wireguard.Servers[0];
    out[hub.PublicKey] = {hub.Endpoint, hub.AllowedIPs, "25"};
    for (const auto& p : c.Wireguard.Peers)
      out[p.PublicKey] = {p.Endpoint, p.AllowedIPs, p.PersistentKeepalive};
    return out;
  }
  // `wg show twg0 dump`: key, psk, endpoint, allowed IPs, handshake, rx, tx, keepalive per peer.
  Listing OnDevice() {
    auto r = net.Run("node", {"wg", "show", "twg0", "dump"});
    EXPECT_TRUE(r.ok()) << r.error().message();
    Listing out;
    std::istringstream in(r.value_or(""));
    std::string line;
    std::getline(in, line);  // the interface
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() != 8) {
        ADD_FAILURE() << "dump line: " << line;
        continue;
      }
      out[f[0]] = {f[2], f[3], f[7]};
    }
    return out;
  }
  std::set<std::string> Routes() {
    auto r = net.Run("node", {"ip", "-4", "route", "show", "dev", "twg0"});
    std::set<std::string> out;
    std::istringstream in(r.value_or(""));
    for (std::string dest; in >> dest;) {
      if (dest.find('.') != std::string::npos && dest.find('/') == std::string::npos) dest += "/32";
      if (dest.find('/') != std::string::npos) out.insert(dest);
      in.ignore(1 << 20, '\n');
    }
    return out;
  }
  static std::set<std::string> ExpectedRoutes(const models::Config& c) {
    std::set<std::string> out{c.Wireguard.Servers[0].AllowedIPs};
    for (const auto& p : c.Wireguard.Peers) out.insert(p.AllowedIPs);
    return out;
  }

  testing::TestNet net;
  std::filesystem::path dir;
  std::unique_ptr<Node> node;
};

TEST_F(TunnelScale, ThousandPeersWithEndpointsReachTheDevice) {
  models::Config first = Mesh(1000, 0, "10.99.72.2");
  node->UseConfig(first);
  Status s = WireguardTunnelStart(node->h);
  ASSERT_TRUE(s.ok()) << s.error().message();
  Listing got = OnDevice();
  EXPECT_EQ(got.size(), 1001u);
  EXPECT_TRUE(got == Expected(first));
  EXPECT_EQ(Routes(), ExpectedRoutes(first));

  // A sync where a tenth of the peers changed key, endpoint and address: a diff of removals and
  // additions that still goes out in several sets.
  models::Config next = Mesh(1000, 1, "10.99.72.2");
  node->UseConfig(next);
  s = WGConfigUpdate(next, node->h);
  ASSERT_TRUE(s.ok()) << s.error().message();
  WGRoutesUpdate(next, node->h);
  got = OnDevice();
  EXPECT_EQ(got.size(), 1001u);
  EXPECT_TRUE(got == Expected(next));
  EXPECT_EQ(Routes(), ExpectedRoutes(next));
}

// Endpoints on an address nobody on the segment holds: wireguard-go sends each new peer's first
// handshake while it applies the set, and its socket's send buffer stays full of packets waiting
// for an ARP answer, so the set is answered only after seconds or not at all.
TEST_F(TunnelScale, DeviceStuckInItsOwnSendsEndsTheApplyWithAnError) {
  models::Config c = Mesh(1000, 0, "10.99.72.250");
  c.Wireguard.Peers.clear();  // the start brings up the interface with the hub alone
  node->UseConfig(c);
  ASSERT_TRUE(WireguardTunnelStart(node->h).ok());
  c = Mesh(1000, 0, "10.99.72.250");
  std::string socket_dir = "/proc/" + std::to_string(net.HolderPid("node")) + "/root/run/wireguard";
  node->h.open_device = [socket_dir]() -> Result<std::unique_ptr<sys::WgDevice>> {
    return std::unique_ptr<sys::WgDevice>(std::make_unique<sys::UapiWgDevice>(socket_dir, 2s));
  };
  auto apply = std::async(std::launch::async, [&] { return WGConfigUpdate(c, node->h); });
  if (apply.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the apply hangs";
    std::abort();  // its thread holds the tunnel lock for good; the future could not be left
  }
  Status s = apply.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "device twg0: no answer within 2s");
  // The tunnel lock is free again for a stop or the next sync on another thread.
  auto other = std::async(std::launch::async, [&] {
    if (!node->h.lifecycle->try_lock()) return false;
    node->h.lifecycle->unlock();
    return true;
  });
  EXPECT_TRUE(other.get());
}

}  // namespace
}  // namespace tavrolin::wireguard
