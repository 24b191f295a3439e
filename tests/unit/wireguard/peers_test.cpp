// Peer updates, route plans and the peer cache, against in-memory devices.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "support/testhost.h"

namespace tavrolin::wireguard {
namespace {

models::Peer MakePeer(const std::string& name, const std::string& pub, const std::string& endpoint,
                      const std::string& allowed, const std::string& keepalive = "25") {
  models::Peer p;
  p.Name = name;
  p.PublicKey = pub;
  p.Endpoint = endpoint;
  p.AllowedIPs = allowed;
  p.PersistentKeepalive = keepalive;
  return p;
}

class PeersTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    config.Wireguard.PrivateKey = NewKey();
    hub = PubOf(NewKey());
    config.Wireguard.Servers = {MakePeer("hub", hub, "192.0.2.1:51820", "100.127.128.0/18", "7")};
  }
  const sys::WgPeer* Find(const std::string& pub) {
    for (const auto& p : devices.devices.at("twg0").peers) {
      if (wgkey::ToBase64(p.public_key) == pub) return &p;
    }
    return nullptr;
  }
  models::Config config;
  std::string hub;
};

TEST_F(PeersTest, ServersFirstWithFixedKeepalive) {
  AddDevice();
  std::string a = PubOf(NewKey()), b = PubOf(NewKey());
  config.Wireguard.Peers = {MakePeer("a", a, "192.0.2.2:51820", "100.127.128.2/32,10.2.0.0/16"),
                            MakePeer("b", b, "192.0.2.3:51820", "")};
  config.Wireguard.Servers.push_back(MakePeer("no endpoint", PubOf(NewKey()), "", "10.0.0.0/8"));
  config.Wireguard.Servers.push_back(
      MakePeer("bad host", PubOf(NewKey()), "nonexistent.invalid:1", "10.0.0.0/8"));
  ASSERT_TRUE(WGConfigUpdate(config, h).ok());
  const auto& dev = devices.devices.at("twg0");
  ASSERT_EQ(dev.peers.size(), 3u);
  EXPECT_EQ(wgkey::ToBase64(dev.peers[0].public_key), hub);
  EXPECT_EQ(dev.peers[0].persistent_keepalive, std::chrono::seconds(25));  // not the server's "7"
  EXPECT_EQ(dev.peers[0].endpoint->ToString(), "192.0.2.1:51820");
  EXPECT_EQ(dev.peers[1].allowed_ips.size(), 2u);
  EXPECT_TRUE(dev.peers[2].allowed_ips.empty());
  EXPECT_EQ(wgkey::ToBase64(dev.private_key), config.Wireguard.PrivateKey);
}

TEST_F(PeersTest, KeepaliveTable) {
  struct Case {
    const char* text;
    bool present;
    int seconds;
  } cases[] = {{"25", true, 25}, {" 25 ", true, 25}, {"0", true, 0},  {"1m30", true, 90},
               {"2.5", true, 2}, {"", false, 0},     {"x", false, 0}, {"-5", false, 0}};
  for (const auto& c : cases) {
    devices.devices.clear();
    AddDevice();
    std::string pub = PubOf(NewKey());
    config.Wireguard.Peers = {MakePeer("p", pub, "192.0.2.9:51820", "10.9.0.0/24", c.text)};
    ASSERT_TRUE(WGConfigUpdate(config, h).ok()) << c.text;
    const sys::WgPeer* p = Find(pub);
    ASSERT_EQ(p != nullptr, c.present) << c.text;
    if (p != nullptr) EXPECT_EQ(p->persistent_keepalive, std::chrono::seconds(c.seconds)) << c.text;
  }
}

TEST_F(PeersTest, PeersWithoutUsableEndpointAreLeftOut) {
  AddDevice();
  std::string a = PubOf(NewKey()), b = PubOf(NewKey()), c = PubOf(NewKey());
  config.Wireguard.Peers = {MakePeer("a", a, "", "10.1.0.0/24"),
                            MakePeer("b", b, "nonexistent.invalid:51820", "10.2.0.0/24"),
                            MakePeer("c", c, "192.0.2.3:51820", "10.3.0.0/24")};
  ASSERT_TRUE(WGConfigUpdate(config, h).ok());
  EXPECT_EQ(Find(a), nullptr);
  EXPECT_EQ(Find(b), nullptr);
  EXPECT_NE(Find(c), nullptr);
}

TEST_F(PeersTest, EndpointFromARecentHandshakeIsKept) {
  std::string pub = PubOf(NewKey());
  struct Case {
    int age;  // seconds since the handshake; -1: none
    const char* want;
  } cases[] = {{30, "198.51.100.7:40000"},
               {70, "198.51.100.7:40000"},
               {71, "192.0.2.5:51820"},
               {-1, "192.0.2.5:51820"}};
  for (const auto& c : cases) {
    ResetWgPeersCacheForTesting();
    devices.devices.clear();
    auto& dev = AddDevice();
    sys::WgPeer learned;
    learned.public_key = *wgkey::ParseKey(pub);
    learned.endpoint = sys::Endpoint::Parse("198.51.100.7:40000");
    if (c.age >= 0) learned.last_handshake = now - std::chrono::seconds(c.age);
    dev.peers = {learned};
    UpdateWgPeersCache(h);
    config.Wireguard.Peers = {MakePeer("p", pub, "192.0.2.5:51820", "10.5.0.0/24")};
    ASSERT_TRUE(WGConfigUpdate(config, h).ok());
    ASSERT_NE(Find(pub), nullptr);
    EXPECT_EQ(Find(pub)->endpoint->ToString(), c.want) << c.age;
  }
}

TEST_F(PeersTest, MalformedKeysLeaveTheDeviceAlone) {
  auto& dev = AddDevice();
  std::string keep = PubOf(NewKey());
  dev.peers.push_back({});
  dev.peers.back().public_key = *wgkey::ParseKey(keep);
  struct Case {
    const char* name;
    std::function<void(models::Config&)> spoil;
    const char* prefix;
  } cases[] = {
      {"private key", [](models::Config& c) { c.Wireguard.PrivateKey = "short"; },
       "error parsing private key: "},
      {"server key", [](models::Config& c) { c.Wireguard.Servers[0].PublicKey = "bad"; },
       "error parsing public key: "},
      {"peer key without endpoint",
       [](models::Config& c) { c.Wireguard.Peers.push_back(MakePeer("x", "not base64!", "", "")); },
       "error parsing public key: "},
  };
  for (const auto& c : cases) {
    models::Config cfg = config;
    cfg.Wireguard.Peers = {MakePeer("ok", PubOf(NewKey()), "192.0.2.4:51820", "10.4.0.0/24")};
    c.spoil(cfg);
    devices.configured.clear();
    auto s = WGConfigUpdate(cfg, h);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << s.error().message();
    EXPECT_TRUE(devices.configured.empty()) << c.name;
    ASSERT_EQ(devices.devices.at("twg0").peers.size(), 1u);
    EXPECT_EQ(wgkey::ToBase64(devices.devices.at("twg0").peers[0].public_key), keep);
  }
}

TEST_F(PeersTest, HandleAndDeviceFailures) {
  devices.fail_open = true;
  auto s = WGConfigUpdate(config, h);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "permission denied");
  devices.fail_open = false;
  s = WGConfigUpdate(config, h);  // no device
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "device twg0: file does not exist");
}

TEST_F(PeersTest, ResyncSendsOnlyTheDifference) {
  AddDevice();
  std::string a = PubOf(NewKey()), b = PubOf(NewKey()), c = PubOf(NewKey());
  config.Wireguard.Peers = {MakePeer("a", a, "192.0.2.2:51820", "10.2.0.0/24"),
                            MakePeer("b", b, "192.0.2.3:51820", "10.3.0.0/24")};
  ASSERT_TRUE(WGConfigUpdate(config, h).ok());
  devices.configured.clear();
  ASSERT_TRUE(WGConfigUpdate(config, h).ok());
  EXPECT_TRUE(devices.configured.empty());  // the device holds the list: no request at all

  // b leaves, c arrives, a gets another subnet.
  config.Wireguard.Peers = {MakePeer("a", a, "192.0.2.2:51820", "10.2.0.0/24,10.22.0.0/24"),
                            MakePeer("c", c, "192.0.2.4:51820", "10.4.0.0/24")};
  devices.configured.clear();
  ASSERT_TRUE(WGConfigUpdate(config, h).ok());
  ASSERT_EQ(devices.configured.size(), 1u);
  EXPECT_EQ(devices.configured[0].second.peers.size(), 3u);
  EXPECT_EQ(Find(b), nullptr);
  ASSERT_NE(Find(c), nullptr);
  EXPECT_EQ(Find(a)->allowed_ips.size(), 2u);
  EXPECT_EQ(devices.devices.at("twg0").peers.size(), 3u);  // hub, a, c
}

TEST_F(PeersTest, RoutePlan) {
  config.Wireguard.Peers = {MakePeer("a", PubOf(NewKey()), "192.0.2.2:1", "10.0.0.0/24,0.0.0.0/0"),
                            MakePeer("b", PubOf(NewKey()), "192.0.2.3:1", "100.127.128.9"),
                            MakePeer("c", PubOf(NewKey()), "192.0.2.4:1", "")};
  UseConfig(config);
  ::testing::internal::CaptureStdout();
  WGRoutesUpdate(config, h);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Skipping default route\n");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].first, "twg0");
  const auto& plan = plans[0].second;
  EXPECT_EQ(plan.ensure, (std::vector<std::string>{"100.127.128.0/18", "10.0.0.0/24", "100.127.128.9", ""}));
  EXPECT_TRUE(plan.remove.empty());
  ASSERT_TRUE(plan.wanted.has_value());
  EXPECT_EQ(*plan.wanted, (std::set<std::string>{"100.127.128.0/18", "10.0.0.0/24", "0.0.0.0/0",
                                                 "100.127.128.9", "100.127.128.9/32", ""}));
}

TEST_F(PeersTest, RoutesNeedAServer) {
  config.Wireguard.Servers.clear();
  WGRoutesUpdate(config, h);
  EXPECT_TRUE(plans.empty());
  EXPECT_TRUE(AllowedIPsOf(config).empty());
}

TEST_F(PeersTest, CacheKeepsPeersTheDeviceDropped) {
  EXPECT_TRUE(timefmt::IsZero(GetWgPeerLastHandshake("never seen")));
  auto& dev = AddDevice();
  std::string a = PubOf(NewKey()), b = PubOf(NewKey());
  for (const auto& k : {a, b}) {
    dev.peers.push_back({});
    dev.peers.back().public_key = *wgkey::ParseKey(k);
    dev.peers.back().last_handshake = now - std::chrono::seconds(5);
    dev.peers.back().rx_bytes = 42;
    dev.peers.back().allowed_ips = {*sys::IpPrefix::Parse("10.0.0.0/24")};
  }
  UpdateWgPeersCache(h);
  auto cache = GetWgPeersCache();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[a].ReceiveBytes, 42);
  EXPECT_EQ(cache[a].AllowedIPs, (std::vector<std::string>{"10.0.0.0/24"}));
  EXPECT_EQ(GetWgPeerLastHandshake(b), now - std::chrono::seconds(5));
  devices.devices.at("twg0").peers.pop_back();
  UpdateWgPeersCache(h);
  EXPECT_EQ(GetWgPeersCache().size(), 2u);
  devices.devices.clear();  // tunnel down
  UpdateWgPeersCache(h);
  devices.fail_open = true;
  UpdateWgPeersCache(h);
  EXPECT_EQ(GetWgPeersCache().size(), 2u);
  EXPECT_EQ(GetWgPeerLastHandshake(b), now - std::chrono::seconds(5));
}

// The cache keeps the device's binary form and gives back the same text form as before, and a
// device update reads only the keys it asks for, in their order.
TEST_F(PeersTest, CacheReadsBackWhatTheDeviceReported) {
  auto& dev = AddDevice();
  sys::WgPeer full;
  full.public_key = *wgkey::ParseKey(PubOf(NewKey()));
  full.preshared_key = *wgkey::ParseKey(PubOf(NewKey()));
  full.endpoint = sys::Endpoint::Parse("[fd00::7]:40001");
  full.persistent_keepalive = std::chrono::seconds(25);
  full.last_handshake = now - std::chrono::seconds(3);
  full.rx_bytes = 7;
  full.tx_bytes = 9;
  full.allowed_ips = {*sys::IpPrefix::Parse("10.0.0.9/32"), *sys::IpPrefix::Parse("fd00::/64")};
  full.protocol_version = 1;
  sys::WgPeer bare;  // never handshaked, no endpoint
  bare.public_key = *wgkey::ParseKey(PubOf(NewKey()));
  dev.peers = {full, bare};
  UpdateWgPeersCache(h);

  const auto cache = GetWgPeersCache();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at(wgkey::ToBase64(full.public_key)), ToPeerState(full));
  EXPECT_EQ(cache.at(wgkey::ToBase64(bare.public_key)), ToPeerState(bare));

  const std::string absent = PubOf(NewKey());
  const auto contacts = GetWgPeerContacts(
      {absent, wgkey::ToBase64(full.public_key), "not a key", wgkey::ToBase64(bare.public_key)});
  ASSERT_EQ(contacts.size(), 4u);
  EXPECT_FALSE(contacts[0].endpoint);
  EXPECT_TRUE(timefmt::IsZero(contacts[0].last_handshake));
  EXPECT_EQ(contacts[1].endpoint, full.endpoint);
  EXPECT_EQ(contacts[1].last_handshake, full.last_handshake);
  EXPECT_FALSE(contacts[2].endpoint);
  EXPECT_FALSE(contacts[3].endpoint);
  EXPECT_EQ(contacts[3].last_handshake, bare.last_handshake);
  EXPECT_TRUE(timefmt::IsZero(GetWgPeerLastHandshake("not a key")));
}

TEST_F(PeersTest, ReadersDoNotWaitForASlowDeviceQuery) {
  auto& dev = AddDevice();
  std::string a = PubOf(NewKey());
  dev.peers.push_back({});
  dev.peers.back().public_key = *wgkey::ParseKey(a);
  UpdateWgPeersCache(h);
  // The next device query hangs until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto opener = h.open_device;
  h.open_device = [&]() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return opener();
  };
  std::thread refresh([this] { UpdateWgPeersCache(h); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Read while the query is stuck: answered from the cache without waiting for it.
  std::atomic<size_t> seen{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    seen = GetWgPeersCache().size();
    (void)GetWgPeerLastHandshake(a);
    done = true;
  });
  const bool answered = tavrolin::testing::Eventually([&] { return done.load(); }, std::chrono::seconds(30));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  refresh.join();
  reader.join();
  h.open_device = opener;
  EXPECT_TRUE(answered);
  EXPECT_EQ(seen.load(), 1u);
}

TEST_F(PeersTest, MaintainStopsWhenAsked) {
  AddDevice().peers.push_back({});
  std::jthread t([this](std::stop_token st) { MaintainWgPeerCache(st, h); });
  for (int i = 0; i < 500 && GetWgPeersCache().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(GetWgPeersCache().size(), 1u);
  t.request_stop();
  t.join();
}

TEST(ResolveUDPAddr, NumericAndNames) {
  EXPECT_EQ(ResolveUDPAddr("192.0.2.1:51820")->ToString(), "192.0.2.1:51820");
  EXPECT_EQ(ResolveUDPAddr("localhost:53")->ToString(), "127.0.0.1:53");
  EXPECT_FALSE(ResolveUDPAddr("192.0.2.1").ok());
  EXPECT_FALSE(ResolveUDPAddr("localhost").ok());
}

}  // namespace
}  // namespace tavrolin::wireguard
