// The batched route update leaves exactly the routes that the per-destination `ip` commands
// leave: the same plan is applied both ways on two identical test hosts and the tables compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netwk/netwk.h"
#include "tunnel_env.h"

namespace tavrolin::wireguard {
namespace {

// What the callers did one destination at a time, each step a child process.
void ApplyOneByOne(testing::TestNet& net, const std::string& host, const std::string& dev,
                   const netwk::RoutePlan& plan) {
  HostRunner run(net, host);
  for (const auto& d : plan.ensure) {
    if (!netwk::IPRouteExists(dev, d, run)) netwk::IPRouteAdd(dev, d, run);
  }
  for (const auto& d : plan.remove) {
    if (netwk::IPRouteExists(dev, d, run)) netwk::IPRouteDelete(dev, d, run);
  }
  if (!plan.wanted) return;
  Result<std::vector<std::string>> routes = Error("not run");
  ASSERT_TRUE(net.InNetwork(host, [&] { routes = netwk::IPRoutesByIface(dev); }));
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  for (const auto& r : routes.value()) {
    if (plan.wanted->count(r) == 0) netwk::IPRouteDelete(dev, r, run);
  }
}

TEST(RoutePlan, SameTableAsOneCommandPerDestination) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  testing::TestNet net;
  for (const char* h : {"x", "y"}) {
    ASSERT_TRUE(net.AddHost(h));
    ASSERT_TRUE(net.Link(h, "sw", "10.99.2.1/24"));  // separate hosts: the same address is fine
  }
  auto table = [&](const std::string& h) {
    return net.Run(h, {"ip", "route", "list", "dev", "eth0"}).value_or("?") + "--\n" +
           net.Run(h, {"ip", "-6", "route", "list", "dev", "eth0"}).value_or("?");
  };
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // routes added first, as `ip route add X dev eth0`
    netwk::RoutePlan plan;
    std::vector<std::string> present, absent;  // in the resulting table
  } cases[] = {
      {"adds, odd pieces, stale deletes",
       {"192.0.2.0/24", "10.50.0.5", "default"},
       {{"10.60.0.0/24", "10.50.0.5/32", "10.50.0.6", "", " 10.70.0.0/24", "10.80.0.1/24", "bad",
         "10.60.0.0/24", "fd00:1::/64", "default"},
        {},
        std::set<std::string>{"10.60.0.0/24", "10.50.0.5/32", "10.50.0.6", "10.99.2.0/24", "fd00:1::/64"}},
       {"10.60.0.0/24 ", "10.50.0.5 ", "fd00:1::/64", "default"},
       {"192.0.2.0", "10.50.0.6", "10.70.0.0", "10.80.0."}},
      {"relay style: ensure and remove, no pruning",
       {"10.90.0.0/16", "10.91.0.0/16"},
       {{"10.92.0.0/16", "10.90.0.0/16"}, {"10.91.0.0/16", "10.93.0.0/16", "10.90.0.1"}, std::nullopt},
       {"10.92.0.0/16", "10.90.0.0/16", "10.99.2.0/24"},
       {"10.91.0.0/16"}},
      {"nothing wanted",
       {"10.1.0.0/16", "10.2.0.5"},
       {{}, {}, std::set<std::string>{}},
       {},
       {"10.1.0.0", "10.2.0.5"}},
  };
  for (const auto& c : cases) {
    for (const char* h : {"x", "y"}) {
      (void)net.Exec(h, {"ip", "route", "flush", "dev", "eth0"});
      (void)net.Exec(h, {"ip", "-6", "route", "flush", "dev", "eth0"});
      (void)net.Exec(h, {"ip", "addr", "flush", "dev", "eth0"});
      ASSERT_TRUE(net.Run(h, {"ip", "addr", "add", "10.99.2.1/24", "dev", "eth0"}));
      for (const auto& r : c.setup) ASSERT_TRUE(net.Run(h, {"ip", "route", "add", r, "dev", "eth0"})) << r;
    }
    ASSERT_EQ(table("x"), table("y"));
    ApplyOneByOne(net, "x", "eth0", c.plan);
    Result<netwk::RouteReport> report = Error("not run");
    ASSERT_TRUE(net.InNetwork("y", [&] { report = netwk::ApplyRoutePlan("eth0", c.plan); }));
    ASSERT_TRUE(report.ok()) << report.error().message();
    std::string got = table("y");
    EXPECT_EQ(got, table("x")) << c.name;
    for (const auto& p : c.present) EXPECT_THAT(got, ::testing::HasSubstr(p)) << c.name;
    for (const auto& a : c.absent) EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr(a))) << c.name;
  }
  Result<netwk::RouteReport> missing = Error("not run");
  ASSERT_TRUE(net.InNetwork("y", [&] { missing = netwk::ApplyRoutePlan("nope0", {}); }));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Link not found");
}

}  // namespace
}  // namespace tavrolin::wireguard
