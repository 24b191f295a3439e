// The peer-list diff: same device state as a full replace, unchanged peers untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/fake_wg_device.h"
#include "sys/wg_device.h"

namespace tavrolin::sys {
namespace {

WgKey KeyOf(int i) {
  WgKey k{};
  k[0] = static_cast<uint8_t>(i);
  k[31] = 0x40;
  return k;
}

WgPeer DevicePeer(int i, const std::string& ep, int keepalive, std::vector<std::string> ips) {
  WgPeer p;
  p.public_key = KeyOf(i);
  p.endpoint = Endpoint::Parse(ep);
  p.persistent_keepalive = std::chrono::seconds(keepalive);
  for (const auto& s : ips) p.allowed_ips.push_back(*IpPrefix::Parse(s));
  return p;
}

WgPeerConfig Wanted(int i, const std::string& ep, int keepalive, std::vector<std::string> ips) {
  WgPeerConfig p;
  p.public_key = KeyOf(i);
  p.endpoint = Endpoint::Parse(ep);
  if (keepalive != 0) p.persistent_keepalive = std::chrono::seconds(keepalive);
  p.replace_allowed_ips = true;
  for (const auto& s : ips) p.allowed_ips.push_back(*IpPrefix::Parse(s));
  return p;
}

// Peers keyed for comparison, allowed IPs sorted.
std::map<WgKey, WgPeer> Normal(const WgDeviceInfo& d) {
  std::map<WgKey, WgPeer> m;
  for (auto p : d.peers) {
    std::sort(p.allowed_ips.begin(), p.allowed_ips.end());
    m[p.public_key] = p;
  }
  return m;
}

void ExpectSamePeers(const WgDeviceInfo& a, const WgDeviceInfo& b) {
  auto na = Normal(a), nb = Normal(b);
  ASSERT_EQ(na.size(), nb.size());
  for (const auto& [k, p] : na) {
    ASSERT_EQ(nb.count(k), 1u);
    const WgPeer& q = nb[k];
    EXPECT_EQ(p.endpoint, q.endpoint);
    EXPECT_EQ(p.persistent_keepalive, q.persistent_keepalive);
    EXPECT_EQ(p.preshared_key, q.preshared_key);
    EXPECT_EQ(p.allowed_ips, q.allowed_ips);
  }
}

TEST(PlanPeerSync, NamesOnlyWhatChanged) {
  WgDeviceInfo cur;
  cur.private_key = KeyOf(100);
  cur.peers = {DevicePeer(1, "192.0.2.1:51820", 25, {"10.0.1.0/24"}),
               DevicePeer(2, "192.0.2.2:51820", 25, {"10.0.2.0/24", "100.127.128.2/32"}),
               DevicePeer(3, "192.0.2.3:51820", 0, {"10.0.3.0/24"}),
               DevicePeer(4, "192.0.2.4:51820", 25, {"10.0.4.0/24"})};
  WgConfig want;
  want.private_key = KeyOf(100);
  want.replace_peers = true;
  want.peers = {Wanted(1, "192.0.2.1:51820", 25, {"10.0.1.0/24"}),                      // same
                Wanted(2, "192.0.2.2:51820", 25, {"100.127.128.2/32", "10.0.2.0/24"}),  // same, other order
                Wanted(3, "192.0.2.3:51820", 25, {"10.0.3.0/24"}),                      // keepalive on
                Wanted(5, "192.0.2.5:51820", 0, {"10.0.5.0/24"})};                      // new; 4 is gone
  WgConfig plan = PlanPeerSync(cur, want);
  EXPECT_FALSE(plan.replace_peers);
  EXPECT_FALSE(plan.private_key.has_value());  // unchanged key is not re-sent
  ASSERT_EQ(plan.peers.size(), 3u);
  EXPECT_EQ(plan.peers[0].public_key, KeyOf(4));
  EXPECT_TRUE(plan.peers[0].remove);
  EXPECT_EQ(plan.peers[1].public_key, KeyOf(3));
  EXPECT_EQ(plan.peers[1].persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(plan.peers[2].public_key, KeyOf(5));

  WgDeviceInfo diffed = cur, replaced = cur;
  testing::FakeWgDevices::Apply(diffed, plan);
  testing::FakeWgDevices::Apply(replaced, want);
  ExpectSamePeers(diffed, replaced);
}

TEST(PlanPeerSync, IdenticalListChangesNothing) {
  WgDeviceInfo cur;
  cur.peers = {DevicePeer(1, "192.0.2.1:51820", 25, {"10.0.1.0/24"})};
  WgConfig want;
  want.replace_peers = true;
  want.peers = {Wanted(1, "192.0.2.1:51820", 25, {"10.0.1.0/24"})};
  EXPECT_TRUE(PlanPeerSync(cur, want).peers.empty());
  // The device reports allowed IPs with host bits cleared.
  want.peers[0].allowed_ips = {*IpPrefix::Parse("10.0.1.9/24")};
  EXPECT_TRUE(PlanPeerSync(cur, want).peers.empty());
}

TEST(PlanPeerSync, ResetsWhatAFullReplaceWouldReset) {
  WgDeviceInfo cur;
  cur.peers = {DevicePeer(1, "192.0.2.1:51820", 25, {"10.0.1.0/24"})};
  cur.peers[0].preshared_key = KeyOf(9);
  WgConfig want;
  want.replace_peers = true;
  want.peers = {Wanted(1, "192.0.2.1:51820", 0, {})};
  WgConfig plan = PlanPeerSync(cur, want);
  ASSERT_EQ(plan.peers.size(), 1u);
  EXPECT_EQ(plan.peers[0].persistent_keepalive, std::chrono::seconds(0));
  EXPECT_EQ(plan.peers[0].preshared_key, WgKey{});
  EXPECT_TRUE(plan.peers[0].replace_allowed_ips);
  EXPECT_TRUE(plan.peers[0].allowed_ips.empty());
}

TEST(PlanPeerSync, EmptyListRemovesEveryPeer) {
  WgDeviceInfo cur;
  cur.peers = {DevicePeer(1, "192.0.2.1:1", 0, {}), DevicePeer(2, "192.0.2.2:1", 0, {})};
  WgConfig want;
  want.replace_peers = true;
  WgConfig plan = PlanPeerSync(cur, want);
  ASSERT_EQ(plan.peers.size(), 2u);
  EXPECT_TRUE(plan.peers[0].remove && plan.peers[1].remove);
}

TEST(PlanPeerSync, RandomListsMatchAFullReplace) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* ips[] = {"10.0.0.0/24", "10.0.1.0/24", "100.127.128.9/32", "fd00::/64", "10.9.0.0/16"};
  for (int round = 0; round < 500; ++round) {
    WgDeviceInfo cur;
    for (int i = 0; i < 12; ++i) {
      if (pick(2) == 0) continue;
      std::vector<std::string> v;
      for (const char* ip : ips) {
        if (pick(3) == 0) v.push_back(ip);
      }
      cur.peers.push_back(
          DevicePeer(i, "192.0.2." + std::to_string(pick(3) + 1) + ":51820", pick(2) * 25, v));
      if (pick(4) == 0) cur.peers.back().preshared_key = KeyOf(200);
    }
    WgConfig want;
    want.replace_peers = true;
    for (int i = 0; i < 12; ++i) {
      if (pick(2) == 0) continue;
      std::vector<std::string> v;
      for (const char* ip : ips) {
        if (pick(3) == 0) v.push_back(ip);
      }
      want.peers.push_back(Wanted(i, "192.0.2." + std::to_string(pick(3) + 1) + ":51820", pick(2) * 25, v));
    }
    WgDeviceInfo diffed = cur, replaced = cur;
    WgConfig plan = PlanPeerSync(cur, want);
    testing::FakeWgDevices::Apply(diffed, plan);
    testing::FakeWgDevices::Apply(replaced, want);
    ExpectSamePeers(diffed, replaced);
    // Nothing is said about a peer that stays as it was.
    for (const auto& pc : plan.peers) {
      if (pc.remove) continue;
      auto before = std::find_if(cur.peers.begin(), cur.peers.end(),
                                 [&](const WgPeer& p) { return p.public_key == pc.public_key; });
      if (before == cur.peers.end()) continue;
      WgDeviceInfo one;
      one.peers = {*before};
      WgDeviceInfo after = one;
      WgConfig single;
      single.peers = {pc};
      testing::FakeWgDevices::Apply(after, single);
      auto a = Normal(one), b = Normal(after);
      bool same = a.begin()->second.endpoint == b.begin()->second.endpoint &&
                  a.begin()->second.allowed_ips == b.begin()->second.allowed_ips &&
                  a.begin()->second.persistent_keepalive == b.begin()->second.persistent_keepalive &&
                  a.begin()->second.preshared_key == b.begin()->second.preshared_key;
      EXPECT_FALSE(same) << "plan names an unchanged peer";
    }
  }
}

}  // namespace
}  // namespace tavrolin::sys
