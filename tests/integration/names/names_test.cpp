// Mesh names through the C library between real agents: the built module laid over the libdir of
// each test host (an overlay in the host's own mount namespace) and "tavrolin" on the hosts line
// of the host's nsswitch.conf; the machine's own /etc and libdir stay as they are.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/fileutil.h"
#include "names/names.h"
#include "names/nsswitch.h"
#include "support/agent_mesh.h"
#include "support/testhost.h"

namespace tavrolin::testing {
namespace {

using namespace std::chrono_literals;

class MeshNamesTest : public AgentMeshTest {
 protected:
  // The module and the hosts line in the host: files first, then mesh names, nothing that leaves
  // the test hosts.
  void UseModule(const std::string& host) {
    auto mounted =
        net_.Exec(host, {"mount", "-t", "overlay", "overlay", "-o",
                         std::string("lowerdir=") + NSS_MODULE_DIR + ":" + NSS_LIBDIR, NSS_LIBDIR});
    ASSERT_TRUE(mounted.ok()) << mounted.combined;
    std::string conf = names::AddToHostsLine("passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
    ASSERT_TRUE(fileutil::WriteFile(Root(host) + "/etc/nsswitch.conf", conf, 0644));
  }
  // getent's output ("IP  NAME ALIASES"), or "" when the name does not resolve.
  std::string Getent(const std::string& host, const std::string& key) {
    auto r = net_.Exec(host, {"getent", "hosts", key});
    return r.ok() ? r.out : "";
  }
  // getent's line for an address and its names.
  static std::string Line(const std::string& ip, const std::string& names) {
    return ip + std::string(ip.size() < 15 ? 15 - ip.size() : 0, ' ') + " " + names + "\n";
  }
  std::string Name(const std::string& host) { return AgentConfig(host)["Wireguard"].value("PrivateDNS", ""); }
};

TEST_F(MeshNamesTest, NamesResolveBetweenAgentsUntilRemovedOrLoggedOut) {
  TAV_SKIP_UNLESS_HOST_TEST_READY({"getent", "ping", "mount"},
                                  {std::string(NSS_MODULE_DIR) + "/libnss_tavrolin.so.2"});
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* host : {"n1", "n2"}) {
    UseModule(host);
    ASSERT_FALSE(HasFatalFailure());
  }
  const std::string n1 = Name("n1"), n2 = Name("n2"), ip1 = MeshIp("n1"), ip2 = MeshIp("n2");
  ASSERT_TRUE(n2.ends_with(".tavrolin.internal")) << n2;
  const std::string short2 = n2.substr(0, n2.find('.'));

  // Full and short names, both ways, and the reverse lookup of a mesh address.
  EXPECT_TRUE(Eventually([&] { return Getent("n1", n2) == Line(ip2, n2); }, 30s, 500ms))
      << Getent("n1", n2) << AgentLog("n1");
  EXPECT_EQ(Getent("n1", short2), Line(ip2, n2 + " " + short2));
  EXPECT_EQ(Getent("n2", n1), Line(ip1, n1));
  EXPECT_EQ(Getent("n1", ip2), Line(ip2, n2));
  EXPECT_EQ(Getent("n1", n1), Line(ip1, n1));  // its own name too
  for (const std::string& name : {n2, short2}) {
    auto ping = net_.Exec("n1", {"ping", "-c", "1", "-W", "2", name});
    EXPECT_TRUE(ping.ok()) << name << "\n" << ping.combined;
    EXPECT_NE(ping.out.find(ip2), std::string::npos) << ping.out;
  }

  // Other names are not touched: the hosts file still answers its own, unknown names stay unknown.
  ASSERT_TRUE(net_.HostsEntry("n1", "10.83.0.99", "printer.example " + short2 + ".example"));
  EXPECT_EQ(Getent("n1", "printer.example"), Line("10.83.0.99", "printer.example " + short2 + ".example"));
  EXPECT_EQ(Getent("n1", short2 + ".example"), Line("10.83.0.99", "printer.example " + short2 + ".example"));
  EXPECT_EQ(Getent("n1", "nobody.acme.tavrolin.internal"), "");
  EXPECT_EQ(Getent("n1", "nobody"), "");

  // A node removed on the server stops resolving at the other's next sync.
  std::string id2 = AgentConfig("n2").value("NodeID", "");
  auto removed = net_.Exec("srv", {server_, "--config", cfg_, "node", "remove", id2});
  ASSERT_TRUE(removed.ok()) << removed.combined;
  EXPECT_TRUE(
      Eventually([&] { return Getent("n1", n2).empty() && Getent("n1", short2).empty(); }, 60s, 500ms))
      << Getent("n1", n2) << AgentLog("n1");
  EXPECT_EQ(Getent("n1", ip2), "");
  EXPECT_EQ(Getent("n1", n1), Line(ip1, n1));

  // Logout: no mesh name answers any more.
  auto logout = net_.Exec("n1", {agent_, "logout"});
  ASSERT_TRUE(logout.ok()) << logout.combined;
  // (A sync that downloaded before the logout may still be applying: it writes no map then.)
  EXPECT_TRUE(Eventually([&] { return Getent("n1", n1).empty(); }, 10s, 200ms)) << AgentLog("n1");
  EXPECT_EQ(Getent("n1", ip1), "");
  EXPECT_FALSE(fileutil::Exists(Root("n1") + names::kMapFile));
  EXPECT_EQ(Getent("n1", "printer.example"), Line("10.83.0.99", "printer.example " + short2 + ".example"));
}

}  // namespace
}  // namespace tavrolin::testing
