// Address allocation, text forms, secrets and names.
#include <gtest/gtest.h>

#include <set>

#include "server/admin.h"
#include "server/crypto.h"
#include "server/meshnet.h"
#include "server/server_config.h"
#include "server/store.h"
#include "server/timetext.h"

namespace tavrolin::server {
namespace {

TEST(MeshNet, ParsesOnlyUsableNetworks) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"100.127.128.0/18", true},  {"10.0.0.0/8", true},   {"10.0.0.0/30", true},
               {"100.127.128.1/18", false}, {"10.0.0.0/31", false}, {"10.0.0.0/7", false},
               {"10.0.0.0", false},         {"10.0.0.0/", false},   {"10.0.0/24", false},
               {"10.0.0.0/24x", false},     {"fd00::/64", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseMeshNet(c.text).ok(), c.ok) << c.text;
}

TEST(MeshNet, AllocatesLowestFreeAfterHubAndNeverBroadcast) {
  auto net = ParseMeshNet("100.127.128.0/18");
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net->HubAddress(), "100.127.128.1");
  EXPECT_EQ(net->Cidr(), "100.127.128.0/18");
  std::set<uint32_t> taken;
  EXPECT_EQ(net->Allocate(taken).value(), "100.127.128.2");
  uint32_t a = 0;
  ASSERT_TRUE(ParseIPv4("100.127.128.2", a));
  taken.insert(a);
  taken.insert(a + 2);
  EXPECT_EQ(net->Allocate(taken).value(), "100.127.128.3");
  taken.insert(a + 1);
  EXPECT_EQ(net->Allocate(taken).value(), "100.127.128.5");

  // A /30 has room for exactly one node: network, hub, node, broadcast.
  auto small = ParseMeshNet("10.9.9.0/30");
  ASSERT_TRUE(small.ok());
  auto first = small->Allocate({});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "10.9.9.2");
  uint32_t f = 0;
  ASSERT_TRUE(ParseIPv4(*first, f));
  auto full = small->Allocate({f});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "mesh network 10.9.9.0/30 is full");
}

TEST(TimeText, LongFormAsAgentsParseIt) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0001-01-01 00:00:00 +0000 UTC"},  // the zero time, as agents write "never"
      {1730794260123456000LL, "2024-11-05 08:11:00.123456 +0000 UTC"},
      {1730794260000000001LL, "2024-11-05 08:11:00.000000001 +0000 UTC"},
      {1730794260500000000LL, "2024-11-05 08:11:00.5 +0000 UTC"},
      {951782400000000000LL, "2000-02-29 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(LongTimeText(c.nanos), c.want);
}

TEST(Crypto, PasswordHashIsArgon2idSaltedAndVerifies) {
  auto h1 = HashPassword("correct horse");
  auto h2 = HashPassword("correct horse");
  ASSERT_TRUE(h1.ok());
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h1->rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(h1->find("correct horse"), std::string::npos);
  EXPECT_NE(*h1, *h2);
  EXPECT_TRUE(VerifyPassword(*h1, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*h1, "correct horse "));
  EXPECT_FALSE(VerifyPassword(*h1, ""));
  EXPECT_FALSE(VerifyPassword("", "correct horse"));
  EXPECT_FALSE(VerifyPassword("garbage", "correct horse"));
}

TEST(Crypto, TokensAreRandomAndStoredAsDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = NewToken();
    EXPECT_EQ(t.size(), 43u);
    EXPECT_TRUE(seen.insert(t).second);
  }
  std::string t = NewToken();
  EXPECT_EQ(TokenDigest(t).size(), 64u);
  EXPECT_EQ(TokenDigest(t), TokenDigest(t));
  EXPECT_NE(TokenDigest(t), TokenDigest(t + "x"));
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, WireGuardKeys) {
  // RFC 7748 section 6.1 (Alice).
  EXPECT_EQ(PublicKeyOf("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=").value(),
            "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  std::string k = NewPrivateKey();
  EXPECT_TRUE(IsWireGuardKey(k));
  EXPECT_TRUE(PublicKeyOf(k).ok());
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", true},
               {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo", false},
               {"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", false},
               {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm==", false},
               {"", false},
               {"' OR 1=1 --", false}};
  for (const auto& c : cases) EXPECT_EQ(IsWireGuardKey(c.text), c.ok) << c.text;
}

TEST(Names, DnsLabelKeepsOnlyHostNameCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"laptop", "laptop"}, {"Office-PC.local", "office-pc-local"},     {"my box", "my-box"},   {"", "node"},
      {"---", "node"},      {"a'); DROP TABLE x;--", "a-drop-table-x"}, {"überhost", "berhost"}};
  for (const auto& c : cases) EXPECT_EQ(DnsLabel(c.in), c.want) << c.in;
  EXPECT_EQ(DnsLabel(std::string(200, 'a')).size(), 63u);
}

TEST(Roles, RankAscends) {
  EXPECT_EQ(RoleRank("User"), 1);
  EXPECT_EQ(RoleRank("tech"), 2);
  EXPECT_EQ(RoleRank("ADMIN"), 3);
  EXPECT_EQ(RoleRank("root"), 0);
  EXPECT_EQ(RoleRank(""), 0);
}

TEST(Settings, HostPortAndAgo) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(SplitHostPort("0.0.0.0:8080", host, port));
  EXPECT_EQ(host, "0.0.0.0");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(SplitHostPort("[::1]:443", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_FALSE(SplitHostPort("localhost", host, port));
  EXPECT_FALSE(SplitHostPort("h:80x", host, port));
  EXPECT_FALSE(SplitHostPort("h:70000", host, port));
  const int64_t s = 1000000000;
  EXPECT_EQ(Ago(0, 100 * s), "never");
  EXPECT_EQ(Ago(90 * s, 100 * s), "10s ago");
  EXPECT_EQ(Ago(1, 1 + 600 * s), "10m ago");
}

}  // namespace
}  // namespace tavrolin::server
