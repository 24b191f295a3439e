// Parsing of `ip` and `sysctl` output and of address texts, with a scripted runner.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "netwk/netwk.h"
#include "support/fake_process_runner.h"

namespace tavrolin::netwk {
namespace {

using testing::FakeProcessRunner;

sys::ProcessResult Out(std::string text, int code = 0) {
  sys::ProcessResult r;
  r.exit_code = code;
  r.out = text;
  r.combined = std::move(text);
  return r;
}

TEST(DefaultInterfaceName, Table) {
  struct Case {
    const char* name;
    sys::ProcessResult result;
    const char* want;
    const char* err;
  } cases[] = {
      {"gateway route", Out("default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"), "eth0", nullptr},
      {"route without gateway", Out("default dev wlan0 scope link\n"), "wlan0", nullptr},
      {"dev as last word", Out("default via 10.0.0.1 dev\n"), nullptr,
       "interface name not found in command output"},
      {"no default route", Out(""), nullptr, "interface name not found in command output"},
      {"command fails", Out("", 2), nullptr, "failed to run command: exit status 2"},
  };
  for (const auto& c : cases) {
    FakeProcessRunner run;
    run.On("ip r show 0.0.0.0/0", c.result);
    auto r = GetDefaultInterfaceName(run);
    if (c.want != nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
  FakeProcessRunner run;
  run.On("ip r show 0.0.0.0/0", Out("", 1));
  auto r = GetDefaultInterfaceName(run);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
}

TEST(IPRouteShowDefaultInterface, Table) {
  struct Case {
    const char* out;
    int code;
    const char* want;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp\ndefault via 10.0.0.1 dev eth1\n", 0, "eth0"},
      {"default dev wlan0 scope link\n", 0, ""},  // no gateway: field 3 is not "dev"
      {"default via 192.168.1.1 dev\n", 0, ""},
      {"", 0, ""},
      {"default via 10.1.1.1 dev eth9\n", 1, "eth9"},  // output still read after a failure
      {"10.0.0.0/8 via 1.2.3.4 dev eth0\n", 0, ""},
  };
  for (const auto& c : cases) {
    FakeProcessRunner run;
    run.On("ip -4 route show 0.0.0.0/0", Out(c.out, c.code));
    EXPECT_EQ(IPRouteShowDefaultInterface(run), c.want) << c.out;
  }
}

TEST(IPAddrShow, TypesAndFields) {
  FakeProcessRunner run;
  run.On(
      "ip -4 -o addr show",
      Out("1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
          "2: eth0    inet 192.168.1.10/24 brd 192.168.1.255 scope global dynamic eth0\\       valid_lft 1d\n"
          "2: eth0    inet 192.168.1.11/24 scope global secondary eth0\\       valid_lft forever\n"
          "2: eth0    inet 192.168.1.12/24 brd 192.168.1.255 scope global secondary eth0\n"
          "5: twg0    inet 100.127.128.5/32 scope global twg0\\       valid_lft forever\n"
          "6: wg1    inet 10.9.0.1/24 scope global wg1\n"
          "7: short    inet 10.1.1.1/24\n"
          "8: noslash    inet 10.2.2.2 scope global noslash\n"
          "bad line\n"
          "\n"));
  auto got = IPAddrShow("", run);
  std::vector<IPInterface> want = {
      {"lo", "127.0.0.1/8", "127.0.0.1", "8", "127.0.0.1/8", "loopback"},
      {"eth0", "192.168.1.10/24", "192.168.1.10", "24", "192.168.1.10/24", "primary"},
      {"eth0", "192.168.1.11/24", "192.168.1.11", "24", "192.168.1.11/24", "alias"},
      {"eth0", "192.168.1.12/24", "192.168.1.12", "24", "192.168.1.12/24", "primary"},
      {"twg0", "100.127.128.5/32", "100.127.128.5", "32", "100.127.128.5/32", "wireguard"},
      {"wg1", "10.9.0.1/24", "10.9.0.1", "24", "10.9.0.1/24", "wireguard"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST(IPAddrShow, OneInterfaceAndFailure) {
  FakeProcessRunner run;
  run.On("ip -4 -o addr show dev eth0",
         Out("2: eth0    inet 10.0.0.2/16 brd 10.0.255.255 scope global eth0\n"));
  auto got = IPAddrShow("eth0", run);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Prefix, "16");
  run.On("ip -4 -o addr show dev nope", Out("Device \"nope\" does not exist.\n", 1));
  EXPECT_TRUE(IPAddrShow("nope", run).empty());
}

TEST(DefaultGateway, Table) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp\n", "192.168.1.1"},
      {"default dev ppp0 scope link\n", "ppp0"},  // the third word, whatever it is
      {"default via\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    FakeProcessRunner run;
    run.On("ip route show default", Out(c.out));
    EXPECT_EQ(GetDefaultGateway(run), c.want) << c.out;
  }
}

TEST(GetDNS, Table) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"search lan\nnameserver 192.168.1.1\nnameserver 8.8.8.8\n", "192.168.1.1"},
      {"# nameserver 10.0.0.1\nnameserver 192.168.1.1\n", "nameserver"},
      {"nameserver\n", ""},
      {"", ""},
      {"options edns0\n", ""},
  };
  std::string path = ::testing::TempDir() + "resolv.conf";
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(GetDNS(path), c.want) << c.content;
  }
  std::remove(path.c_str());
  EXPECT_EQ(GetDNS(path), "");
}

TEST(GetSenderIP, HeaderWinsOverRemoteAddress) {
  EXPECT_EQ(GetSenderIP("192.168.1.20:51234", "203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(GetSenderIP("192.168.1.20:51234", ""), "192.168.1.20");
  EXPECT_EQ(GetSenderIP("", ""), "");
}

TEST(IsDefaultRoute, Table) {
  FakeProcessRunner run;
  run.On("ip route show 0.0.0.0/0", Out("default via 10.0.0.1 dev eth0\n"));
  EXPECT_TRUE(IsDefaultRoute(run));
  FakeProcessRunner none;
  none.On("ip route show 0.0.0.0/0", Out(""));
  EXPECT_FALSE(IsDefaultRoute(none));
  FakeProcessRunner fails;
  fails.On("ip route show 0.0.0.0/0", Out("default", 1));
  EXPECT_FALSE(IsDefaultRoute(fails));
}

TEST(WaitForNetwork, SucceedsOnceTheRouteAppears) {
  FakeProcessRunner run;
  run.On("ip route show 0.0.0.0/0", Out(""));
  run.On("ip route show 0.0.0.0/0", Out("default via 10.0.0.1 dev eth0\n"));
  EXPECT_TRUE(WaitForNetwork(3, run));
  EXPECT_EQ(run.calls().size(), 2u);
  FakeProcessRunner never;
  never.On("ip route show 0.0.0.0/0", Out(""));
  EXPECT_FALSE(WaitForNetwork(0, never));
  EXPECT_EQ(never.calls().size(), 1u);  // n + 1 attempts
}

TEST(ParseIPList, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {" 10.0.0.1, 10.1.0.0/16,bad", {"10.0.0.1/32", "10.1.0.0/16"}},
      {"10.0.0.7/24", {"10.0.0.0/24"}},  // host bits cleared
      {"", {}},
      {"0.0.0.0/0,100.127.128.0/18", {"0.0.0.0/0", "100.127.128.0/18"}},
      {"fd00::1", {"fd00::/32"}},  // "/32" appended whatever the family
      {"10.0.0.1/33,10.0.0.0/x", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : ParseIPList(c.in)) got.push_back(p.ToString());
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ParseCIDRtoIPNet, RejectsBareAddressAndGarbage) {
  EXPECT_FALSE(ParseCIDRtoIPNet("10.0.0.1").ok());
  EXPECT_FALSE(ParseCIDRtoIPNet("").ok());
  EXPECT_EQ(ParseCIDRtoIPNet("10.0.0.1").error().message(), "invalid CIDR address: 10.0.0.1");
  EXPECT_EQ(ParseCIDRtoIPNet("192.168.7.9/20")->ToString(), "192.168.0.0/20");
}

TEST(IPsFromCIDR, Table) {
  EXPECT_EQ(IPsFromCIDR("192.168.1.0/30"), (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
  EXPECT_TRUE(IPsFromCIDR("192.168.1.7/32").empty());
  EXPECT_TRUE(IPsFromCIDR("192.168.1.6/31").empty());
  EXPECT_TRUE(IPsFromCIDR("garbage").empty());
  auto c24 = IPsFromCIDR("10.1.2.99/24");
  ASSERT_EQ(c24.size(), 254u);
  EXPECT_EQ(c24.front(), "10.1.2.1");
  EXPECT_EQ(c24.back(), "10.1.2.254");
  auto c23 = IPsFromCIDR("10.1.2.0/23");  // carries into the third byte
  ASSERT_EQ(c23.size(), 510u);
  EXPECT_EQ(c23[254], "10.1.2.255");
  EXPECT_EQ(c23[255], "10.1.3.0");
}

TEST(IPtoInt, Table) {
  EXPECT_EQ(IPtoInt("10.0.0.1"), 167772161u);
  EXPECT_EQ(IPtoInt("::ffff:10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(IPtoInt("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(IPtoInt("fe80::1"), 0u);
  EXPECT_EQ(IPtoInt(""), 0u);
  EXPECT_EQ(IPtoInt("10.0.0"), 0u);
}

TEST(ForwardingSet, ReadsTheStateAfterTheCommand) {
  struct Case {
    bool on;
    sys::ProcessResult result;
    bool want;
    bool err;
  } cases[] = {
      {true, Out("net.ipv4.ip_forward = 1\n"), true, false},
      {false, Out("net.ipv4.ip_forward = 0\n"), false, false},
      {true, Out("sysctl: permission denied on key \"net.ipv4.ip_forward\"\n", 255), false, true},
      {true, Out(""), false, false},
  };
  for (const auto& c : cases) {
    FakeProcessRunner run;
    run.On(c.on ? "/usr/sbin/sysctl -w net.ipv4.ip_forward=1" : "/usr/sbin/sysctl -w net.ipv4.ip_forward=0",
           c.result);
    auto [on, status] = ForwardingSet(c.on, run);
    EXPECT_EQ(on, c.want) << c.result.combined;
    EXPECT_EQ(!status.ok(), c.err) << c.result.combined;
    EXPECT_EQ(run.calls().size(), 1u);
  }
}

TEST(IPRouteExists, MatchesTheFirstFieldExactly) {
  FakeProcessRunner run;
  run.On("ip route list dev twg0",
         Out("100.127.128.0/18 proto boot scope link\n100.127.128.5 scope link\ndefault scope link\n"));
  EXPECT_TRUE(IPRouteExists("twg0", "100.127.128.0/18", run));
  EXPECT_TRUE(IPRouteExists("twg0", "100.127.128.5", run));
  EXPECT_FALSE(IPRouteExists("twg0", "100.127.128.5/32", run));  // host routes are listed bare
  EXPECT_FALSE(IPRouteExists("twg0", "scope", run));
  EXPECT_FALSE(IPRouteExists("twg0", "0.0.0.0/0", run));
  FakeProcessRunner fails;
  fails.On("ip route list dev twg0", Out("100.127.128.5 scope link\n", 1));
  EXPECT_FALSE(IPRouteExists("twg0", "100.127.128.5", fails));
}

TEST(Commands, ArgumentWords) {
  FakeProcessRunner run;
  AddAddress("twg0", "100.127.128.5", run);
  DeleteAddress("twg0", "100.127.128.4/32", run);
  IPRouteAdd("twg0", "10.0.0.0/24", run);
  IPRouteDelete("twg0", "192.0.2.0/24", run);
  EXPECT_EQ(run.calls(), (std::vector<std::string>{
                             "ip -4 addr add dev twg0 100.127.128.5",
                             "ip -4 addr del dev twg0 100.127.128.4/32",
                             "ip route add 10.0.0.0/24 dev twg0",
                             "ip route delete 192.0.2.0/24 dev twg0",
                         }));
}

TEST(DeleteAddress, PrintsTheFailureAndTheOutput) {
  FakeProcessRunner run;
  run.On("ip -4 addr del dev twg0 1.2.3.4/32",
         Out("RTNETLINK answers: Cannot assign requested address\n", 2));
  ::testing::internal::CaptureStdout();
  DeleteAddress("twg0", "1.2.3.4/32", run);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "IPAddressDelete failed\n exit status 2\n"
            "RTNETLINK answers: Cannot assign requested address\n 51\n");
}

TEST(IPRouteListForm, HostAndDefaultRoutes) {
  EXPECT_EQ(IPRouteListForm(*sys::IpPrefix::Parse("100.127.128.5/32")), "100.127.128.5");
  EXPECT_EQ(IPRouteListForm(*sys::IpPrefix::Parse("10.0.0.0/24")), "10.0.0.0/24");
  EXPECT_EQ(IPRouteListForm(*sys::IpPrefix::Parse("0.0.0.0/0")), "default");
}

TEST(IPString, EmptyIsNil) {
  EXPECT_EQ(IPString({}), "<nil>");
  EXPECT_EQ(IPString({10, 0, 0, 1}), "10.0.0.1");
}

}  // namespace
}  // namespace tavrolin::netwk
