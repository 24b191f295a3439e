// The hub's account filter as text: which nodes it holds, the table it asks the kernel for, and
// when it asks.
#include <gtest/gtest.h>

#include "server/hub_filter.h"
#include "server/hub_rules.h"
#include "support/fake_nft.h"

namespace tavrolin::server {
namespace {

Node MakeNode(const std::string& id, const std::string& account, const std::string& ip) {
  Node n;
  n.id = id;
  n.account_id = account;
  n.secure_ip = ip;
  return n;
}

TEST(HubRules, MembersKeepOnlyUnambiguousAddresses) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::vector<HubMember> want;
    size_t refused;
  } cases[] = {
      {"none", {}, {}, 0},
      {"sorted by account, then by address as a number",
       {MakeNode("n1", "bb", "100.127.128.10"), MakeNode("n2", "aa", "100.127.128.9"),
        MakeNode("n3", "bb", "100.127.128.2")},
       {{"100.127.128.9", "aa"}, {"100.127.128.2", "bb"}, {"100.127.128.10", "bb"}},
       0},
      {"an address two accounts claim goes to neither",
       {MakeNode("n1", "aa", "100.127.128.2"), MakeNode("n2", "bb", "100.127.128.2"),
        MakeNode("n3", "aa", "100.127.128.3")},
       {{"100.127.128.3", "aa"}},
       1},
      {"the same address twice in one account is one member",
       {MakeNode("n1", "aa", "100.127.128.2"), MakeNode("n2", "aa", "100.127.128.2")},
       {{"100.127.128.2", "aa"}},
       0},
      {"addresses that are not one plain IPv4 address",
       {MakeNode("n1", "aa", ""), MakeNode("n2", "aa", "100.127.128.2/32"),
        MakeNode("n3", "aa", " 100.127.128.2"), MakeNode("n4", "aa", "100.127.128"),
        MakeNode("n5", "aa", "fd00::2"), MakeNode("n6", "aa", "100.127.128.2 }; flush ruleset"),
        MakeNode("n7", "aa", "100.127.128.7")},
       {{"100.127.128.7", "aa"}},
       6},
      {"an account ID that cannot name a chain",
       {MakeNode("n1", "", "100.127.128.2"), MakeNode("n2", std::string(201, 'x'), "100.127.128.3")},
       {},
       2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> refused;
    EXPECT_EQ(HubMembers(c.nodes, &refused), c.want) << c.name;
    EXPECT_EQ(refused.size(), c.refused) << c.name;
  }
}

TEST(HubRules, AccountNamesAreDistinctAndSafe) {
  struct Case {
    std::string id, want;
  } cases[] = {{"3f9a0c17d2e4b6a8", "3f9a0c17d2e4b6a8"},
               {"Acme42", "Acme42"},
               {"a-b", "a_2db"},
               {"a_2db", "a_5f2db"},
               {"x y\"}", "x_20y_22_7d"},
               {"\xc3\xa9", "_c3_a9"},
               {"", ""},
               {std::string(200, 'z'), std::string(200, 'z')},
               {std::string(67, '-'), ""}};
  for (const auto& c : cases) EXPECT_EQ(HubAccountName(c.id), c.want) << c.id;
}

TEST(HubRules, InterfaceNamesThatFitInQuotes) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"tvhub0", true},   {"wg-hub.1", true}, {"", false},        {"sixteen-chars-xx", false},
               {"tv\"hub", false}, {"tv hub", false},  {"tv\\hub", false}, {"tv/hub", false},
               {"tv:hub", false},  {"tv\nhub", false}};
  for (const auto& c : cases) EXPECT_EQ(HubInterfaceNameOk(c.name), c.ok) << c.name;
}

TEST(HubRules, TableForTwoAccounts) {
  std::vector<HubMember> members = {
      {"100.127.128.2", "aa"}, {"100.127.128.3", "aa"}, {"100.127.128.4", "b-1"}};
  EXPECT_EQ(
      HubTableCommands("tvhub0", "100.127.128.1", members),
      "add table inet tavrolin_hub\n"
      "delete table inet tavrolin_hub\n"
      "add table inet tavrolin_hub\n"
      "add chain inet tavrolin_hub forward { type filter hook forward priority filter; policy accept; }\n"
      "add chain inet tavrolin_hub input { type filter hook input priority filter; policy accept; }\n"
      "add map inet tavrolin_hub account_of { type ipv4_addr : verdict; }\n"
      "add set inet tavrolin_hub members_aa { type ipv4_addr; }\n"
      "add element inet tavrolin_hub members_aa { 100.127.128.2, 100.127.128.3 }\n"
      "add chain inet tavrolin_hub account_aa\n"
      "add rule inet tavrolin_hub account_aa ip daddr @members_aa accept\n"
      "add element inet tavrolin_hub account_of { 100.127.128.2 : jump account_aa, "
      "100.127.128.3 : jump account_aa }\n"
      "add set inet tavrolin_hub members_b_2d1 { type ipv4_addr; }\n"
      "add element inet tavrolin_hub members_b_2d1 { 100.127.128.4 }\n"
      "add chain inet tavrolin_hub account_b_2d1\n"
      "add rule inet tavrolin_hub account_b_2d1 ip daddr @members_b_2d1 accept\n"
      "add element inet tavrolin_hub account_of { 100.127.128.4 : jump account_b_2d1 }\n"
      "add rule inet tavrolin_hub forward iifname \"tvhub0\" oifname \"tvhub0\" ip saddr vmap @account_of\n"
      "add rule inet tavrolin_hub forward iifname \"tvhub0\" drop\n"
      "add rule inet tavrolin_hub forward oifname \"tvhub0\" drop\n"
      "add rule inet tavrolin_hub input iifname \"tvhub0\" ip daddr 100.127.128.1 accept\n"
      "add rule inet tavrolin_hub input iifname \"tvhub0\" ip saddr vmap @account_of\n"
      "add rule inet tavrolin_hub input iifname \"tvhub0\" drop\n");
}

TEST(HubRules, EmptyTableStillClosesTheInterface) {
  std::string c = HubTableCommands("wg7", "10.0.0.1", {});
  EXPECT_EQ(c.find("members_"), std::string::npos) << c;
  EXPECT_EQ(c.find("add element"), std::string::npos) << c;  // nft refuses an empty element list
  for (const char* rule : {"forward iifname \"wg7\" drop", "forward oifname \"wg7\" drop",
                           "input iifname \"wg7\" ip daddr 10.0.0.1 accept", "input iifname \"wg7\" drop"}) {
    EXPECT_NE(c.find(rule), std::string::npos) << rule << "\n" << c;
  }
}

TEST(HubRules, ForgetAndRemoveTexts) {
  EXPECT_EQ(HubForgetCommands({"100.127.128.9", "a.b"}),
            "add element inet tavrolin_hub account_of { 100.127.128.9 : jump account_a_2eb }\n"
            "delete element inet tavrolin_hub account_of { 100.127.128.9 }\n"
            "add element inet tavrolin_hub members_a_2eb { 100.127.128.9 }\n"
            "delete element inet tavrolin_hub members_a_2eb { 100.127.128.9 }\n");
  EXPECT_EQ(HubTableRemoveCommands(), "add table inet tavrolin_hub\ndelete table inet tavrolin_hub\n");
}

TEST(HubFilter, AppliesOnlyChangesAndRetriesAfterAFailure) {
  testing::FakeNft nft;
  HubFilter filter("tvhub0", "100.127.128.1", [&] {
    struct Borrowed final : sys::Nft {
      sys::Nft& real;
      explicit Borrowed(sys::Nft& r) : real(r) {}
      Result<std::string> Run(const std::string& c, bool json) override { return real.Run(c, json); }
    };
    return std::make_unique<Borrowed>(nft);
  });
  std::vector<HubMember> one = {{"100.127.128.2", "aa"}},
                         two = {{"100.127.128.2", "aa"}, {"100.127.128.3", "bb"}};

  ASSERT_TRUE(filter.Apply(one).ok());
  ASSERT_EQ(nft.batches.size(), 1u);
  EXPECT_EQ(nft.batches[0], HubTableCommands("tvhub0", "100.127.128.1", one));
  EXPECT_TRUE(nft.tables.contains("inet tavrolin_hub"));
  ASSERT_TRUE(filter.Apply(one).ok());
  EXPECT_EQ(nft.batches.size(), 1u) << "unchanged members must not touch the kernel";

  nft.fail_next = true;
  EXPECT_FALSE(filter.Apply(two).ok());
  ASSERT_TRUE(filter.Apply(two).ok()) << "a refused change is tried again";
  EXPECT_EQ(nft.batches.size(), 3u);
  EXPECT_EQ(nft.batches.back(), HubTableCommands("tvhub0", "100.127.128.1", two));

  ASSERT_TRUE(filter.Remove().ok());
  EXPECT_FALSE(nft.tables.contains("inet tavrolin_hub"));
  ASSERT_TRUE(filter.Apply(two).ok());
  EXPECT_EQ(nft.batches.size(), 5u) << "after a removal the same members are applied again";
}

TEST(HubFilter, ForgetRefusesWhatCannotBeWrittenSafely) {
  testing::FakeNft nft;
  EXPECT_FALSE(ForgetHubNode({"100.127.128.2 } ; flush ruleset ; {", "aa"}, nft).ok());
  EXPECT_FALSE(ForgetHubNode({"100.127.128.2", ""}, nft).ok());
  EXPECT_TRUE(nft.batches.empty());
  EXPECT_TRUE(ForgetHubNode({"100.127.128.2", "aa"}, nft).ok());
  ASSERT_EQ(nft.batches.size(), 1u);
  EXPECT_EQ(nft.batches[0], HubForgetCommands({"100.127.128.2", "aa"}));
}

}  // namespace
}  // namespace tavrolin::server
