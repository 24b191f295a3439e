// Two nodes on one LAN, each configured as the other's peer: after a round of probing, each
// finds the other on its LAN address, and each one's presence file shows the other online.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin {
namespace {

using testing::Eventually;
using testing::ReadWholeFile;
using testing::TestNet;

constexpr char kGuidA[] = "aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa";
constexpr char kGuidB[] = "bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb";

TEST(IdentityBetweenHosts, PeersMarkEachOtherOnlineAndLocal) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  TestNet net;
  ASSERT_TRUE(net.AddHost("a", {"alpha", kGuidA}).ok());
  ASSERT_TRUE(net.AddHost("b", {"bravo", kGuidB}).ok());
  ASSERT_TRUE(net.Link("a", "lan", "10.99.50.1/24").ok());
  ASSERT_TRUE(net.Link("b", "lan", "10.99.50.2/24").ok());

  // Tunnel addresses that nothing answers on: only the LAN can prove identity here.
  auto a = net.Spawn("a", {IDSERVER_PEER_AGENT, "--node-id", "alpha.mesh", "--name", "Alpha", "--peer",
                           std::string("bravo.mesh,") + kGuidB + ",10.99.50.2,10.200.50.2,Client"});
  auto b = net.Spawn("b", {IDSERVER_PEER_AGENT, "--node-id", "bravo.mesh", "--name", "Bravo", "--peer",
                           std::string("alpha.mesh,") + kGuidA + ",10.99.50.1,10.200.50.1,EdgeNode"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();

  const auto online_in = [&](const std::string& host, const std::string& other) {
    auto text = net.Run(host, {"cat", "/etc/tavrolin/peer-status.json"});
    if (!text.ok()) return false;
    const std::string& t = *text;
    const size_t at = t.find("\"" + other + "\": {");
    if (at == std::string::npos) return false;
    const size_t end = t.find('}', at);
    return t.substr(at, end - at).find("\"IsOnline\": true") != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return online_in("a", "bravo.mesh"); }, std::chrono::seconds(20)))
      << net.Run("a", {"cat", "/etc/tavrolin/peer-status.json"}).value_or("(no file)")
      << ReadWholeFile(a->log);
  EXPECT_TRUE(Eventually([&] { return online_in("b", "alpha.mesh"); }, std::chrono::seconds(20)))
      << net.Run("b", {"cat", "/etc/tavrolin/peer-status.json"}).value_or("(no file)")
      << ReadWholeFile(b->log);

  // Each reached the other on its LAN address.
  EXPECT_TRUE(Eventually([&] {
    return ReadWholeFile(a->log).find("reach key-bravo.mesh true true") != std::string::npos;
  })) << ReadWholeFile(a->log);
  EXPECT_TRUE(Eventually([&] {
    return ReadWholeFile(b->log).find("reach key-alpha.mesh true true") != std::string::npos;
  })) << ReadWholeFile(b->log);

  // The contact raised one "connected" alert on each side, and the GUID line is what a probe gets.
  const std::string alerts_a = net.Run("a", {"cat", "/etc/tavrolin/alerts.json"}).value_or("");
  EXPECT_NE(alerts_a.find("\"Short\": \"bravo connected\""), std::string::npos) << alerts_a;
  EXPECT_NE(alerts_a.find("\"Message\": \"Alpha connected to bravo\""), std::string::npos) << alerts_a;
  const std::string alerts_b = net.Run("b", {"cat", "/etc/tavrolin/alerts.json"}).value_or("");
  EXPECT_NE(alerts_b.find("\"Short\": \"alpha connected\""), std::string::npos) << alerts_b;

  const std::string status_a = net.Run("a", {"cat", "/etc/tavrolin/peer-status.json"}).value_or("");
  EXPECT_NE(status_a.find(kGuidB), std::string::npos) << status_a;
  EXPECT_EQ(status_a.find("alpha.mesh"), std::string::npos) << status_a;  // only peers, never itself
}

}  // namespace
}  // namespace tavrolin
