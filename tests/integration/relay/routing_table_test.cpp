// Route clean-up with its printed report, on a real tunnel interface in a test host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "relay/relay.h"
#include "support/testhost.h"

namespace tavrolin::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestNet;

TEST(UpdateRoutingTable, DeletesRoutesNothingNamesAndReportsEachRoute) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  if (sys::LookPath("wireguard-go").empty()) GTEST_SKIP() << "wireguard-go is needed";
  TestNet net;
  ASSERT_TRUE(net.AddHost("node"));
  for (std::vector<std::string> cmd : {std::vector<std::string>{"wireguard-go", "twg0"},
                                       {"ip", "link", "set", "twg0", "up"},
                                       {"ip", "route", "add", "10.1.0.0/16", "dev", "twg0"},
                                       {"ip", "route", "add", "10.9.0.0/16", "dev", "twg0"},
                                       {"ip", "route", "add", "192.168.77.5", "dev", "twg0"}}) {
    auto r = net.Run("node", cmd);
    ASSERT_TRUE(r) << r.error().message();
  }
  models::Config c;
  models::Peer hub;
  hub.AllowedIPs = "100.127.128.0/18";
  models::Peer peer;
  peer.AllowedIPs = "100.127.128.7/32,10.1.0.0/16";
  c.Wireguard.Servers = {hub};
  c.Wireguard.Peers = {peer};

  std::ostringstream out;
  Status s = net.InNetwork("node", [&] { UpdateRoutingTable(c, out); });
  ASSERT_TRUE(s) << s.error().message();
  const std::string report = out.str();
  EXPECT_EQ(report.rfind("OtherIPs:\n100.127.128.0/18\n100.127.128.7/32\n10.1.0.0/16\nAll Routes:\n", 0), 0u)
      << report;
  EXPECT_THAT(report, HasSubstr("route: 10.1.0.0/16 = true\n"));
  EXPECT_THAT(report, HasSubstr("route: 100.127.128.0/18 = true\n"));  // added first, then listed
  EXPECT_THAT(report, HasSubstr("route: 10.9.0.0/16 = false\ndeleting route: 10.9.0.0/16\n"));
  EXPECT_THAT(report, HasSubstr("route: 192.168.77.5/32 = false\ndeleting route: 192.168.77.5/32\n"));
  EXPECT_THAT(report, Not(HasSubstr("deleting route: 10.1.0.0/16")));

  auto routes = net.Run("node", {"ip", "route", "list", "dev", "twg0"});
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_THAT(*routes, HasSubstr("10.1.0.0/16"));
  EXPECT_THAT(*routes, HasSubstr("100.127.128.0/18"));
  EXPECT_THAT(*routes, Not(HasSubstr("10.9.0.0/16")));
  EXPECT_THAT(*routes, Not(HasSubstr("192.168.77.5")));

  // Without a hub server nothing is touched.
  std::ostringstream quiet;
  ASSERT_TRUE(net.InNetwork("node", [&] { UpdateRoutingTable(models::Config{}, quiet); }));
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace tavrolin::relay
