// The EdgeNode program itself in a test host: its start-up prepares the nat table and publishes
// the stored forwards, a restart adds nothing twice, and its stop ends the relays. The edge host's
// mesh-side veth is named as the tunnel (twg0) and carries the node's mesh address.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "emodels/store.h"
#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::forward {
namespace {

using testing::ReadWholeFile;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TestNet;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The program the wrapping shell started.
pid_t ChildOf(pid_t shell) {
  std::istringstream in(
      ReadWholeFile("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children"));
  pid_t child = -1;
  in >> child;
  return child;
}

emodels::Forward Fwd(const std::string& name, int port, const std::string& method, int source) {
  emodels::Forward f;
  f.Name = name;
  f.IP = "10.99.2.20";
  f.IPint = emodels::IPv4ToInt(f.IP);
  f.PortNum = port;
  f.Protocol = "tcp";
  f.Method = method;
  f.SourceIP = "0.0.0.0";
  f.SourcePort = source;
  f.Enabled = true;
  return f;
}

class EdgeAgentPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    edge_ = testing::Bin("apps/tavrolin/tavrolin-edgenode");
    if (!std::filesystem::exists(edge_)) GTEST_SKIP() << "not built: " << edge_;
    // Nothing answers at these addresses, and nothing leaves the test hosts.
    ::setenv("TAVROLIN_DEFAULT_CONFIG_SERVER", "http://10.99.2.99:8080", 1);
    ::setenv("TAVROLIN_PROBE_URL1", "http://10.99.2.99:8080/", 1);
    ::setenv("TAVROLIN_PROBE_URL2", "http://10.99.2.99:8080/", 1);
    ::setenv("TAVROLIN_PROBE_SITE", "10.99.2.99:8080", 1);
    ::setenv("TAVROLIN_DEFAULT_HUB_HOST", "10.99.2.99", 1);
    ::setenv("HTTPPORT", "8099", 1);
    ::setenv("MODE", "development", 1);
    ::unsetenv("INVOCATION_ID");
  }
  void TearDown() override {
    ::unsetenv("HTTPPORT");
    ::unsetenv("MODE");
  }

  Result<testing::Spawned> StartAgent() {
    auto agent = net_.Spawn("edge", {"/bin/sh", "-c", "\"$0\" run; exit $?", edge_});
    if (agent) agents_.push_back(*agent);
    return agent;
  }

  std::string Curl(const std::string& url) {
    auto r = net_.Exec("client", {"curl", "-sS", "--max-time", "5", url});
    return r.ok() ? r.out : "curl failed: " + r.combined;
  }

  TestNet net_;
  std::string edge_;
  std::vector<testing::Spawned> agents_;
};

TEST_F(EdgeAgentPublishTest, StartUpPublishesTheStoredForwardsOnceAcrossRestarts) {
  for (const char* h : {"client", "edge", "lan"}) ASSERT_TRUE(net_.AddHost(h));
  ASSERT_TRUE(net_.Link("client", "wan", "10.99.1.2/24"));
  auto wan = net_.Link("edge", "wan", "10.99.1.1/24");
  ASSERT_TRUE(wan);
  ASSERT_TRUE(net_.Run("edge", {"ip", "link", "set", *wan, "down"}));
  ASSERT_TRUE(net_.Run("edge", {"ip", "link", "set", *wan, "name", "twg0"}));
  ASSERT_TRUE(net_.Run("edge", {"ip", "link", "set", "twg0", "up"}));
  ASSERT_TRUE(net_.Link("edge", "lan", "10.99.2.1/24"));
  ASSERT_TRUE(net_.Link("lan", "lan", "10.99.2.20/24"));
  ASSERT_TRUE(net_.Route("edge", "default", "10.99.2.20"));
  const std::string root = net_.StateDir("lan") + "/www";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/token.txt") << "agent-lan-token";
  ASSERT_TRUE(net_.Spawn(
      "lan", {"python3", "-m", "http.server", "8080", "--bind", "10.99.2.20", "--directory", root}));
  ASSERT_TRUE(Eventually([&] { return net_.Exec("lan", {"ss", "-Htln", "sport = :8080"}).out.size() > 0; }));

  // The agent's mesh address and network as a download would have left them.
  const std::string etc = "/proc/" + std::to_string(net_.HolderPid("edge")) + "/root/etc/tavrolin";
  std::ofstream(etc + "/config.json")
      << R"({"Wireguard": {"SecureIP": "10.99.1.1", "Network": "10.99.1.0/24"}})";
  // The device store as the scanner and the pages would have left it.
  const std::string data = etc + "/data";
  emodels::Store store(data);
  ASSERT_TRUE(store.Init());
  emodels::Network lan;
  lan.Name = "lan";
  lan.NetIPMask = "10.99.2.0/24";
  lan.NetIP = "10.99.2.0";
  lan.NetMask = 24;
  lan.HostIP = "10.99.2.1";
  lan.IPint = emodels::IPv4ToInt(lan.NetIP);
  store.SaveNetwork(lan);
  emodels::Node node;
  node.IP = "10.99.2.20";
  node.IPint = emodels::IPv4ToInt(node.IP);
  node.Name = "lanbox";
  node.Forwards = {Fwd("web", 8080, "forward", 10080), Fwd("webproxy", 8080, "proxy", 10081)};
  store.SaveNode(node);

  auto listing = [&] {
    auto r = net_.Exec("edge", {"nft", "list", "table", "ip", "nat"});
    return r.out;
  };
  for (int start = 0; start < 2; ++start) {
    auto agent = StartAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(Eventually([&] { return Count(listing(), "port-forward web ") == 1; }, 30s))
        << listing() << ReadWholeFile(agent->log);
    ASSERT_TRUE(
        Eventually([&] { return Curl("http://10.99.1.1:10081/token.txt") == "agent-lan-token"; }, 20s))
        << ReadWholeFile(agent->log);
    EXPECT_EQ(Curl("http://10.99.1.1:10080/token.txt"), "agent-lan-token");
    const std::string nat = listing();
    EXPECT_EQ(Count(nat, "tcp dport 10080 log prefix \"[nft] port-forward web \" dnat to 10.99.2.20:8080"),
              1u)
        << nat;
    EXPECT_EQ(Count(nat, "masquerade"), 1u) << nat;
    EXPECT_EQ(Count(nat, "jump tavrolin_rules"), 2u) << nat;
    EXPECT_EQ(Count(nat, "iifname \"twg0\" fib daddr type local jump tavrolin_rules"), 1u) << nat;
    // The relay is on the mesh address only.
    EXPECT_NE(net_.Exec("edge", {"ss", "-Htln", "src 10.99.1.1:10081"}).out, "");
    EXPECT_EQ(net_.Exec("edge", {"ss", "-Htln", "src 0.0.0.0:10081"}).out, "");
    EXPECT_NE(
        ReadWholeFile(agent->log).find("*** Adding Forward:    web = tcp 0.0.0.0:10080 10.99.2.20:8080"),
        std::string::npos)
        << ReadWholeFile(agent->log);

    // The agent's stop ends the relay; the kernel's rules stay for the next start.
    const pid_t program = ChildOf(agent->pid);
    ASSERT_GT(program, 0);
    ASSERT_TRUE(TestNet::Stop(program, 10s));
    ASSERT_TRUE(TestNet::Stop(agent->pid));
    EXPECT_TRUE(Eventually([&] { return net_.Exec("edge", {"ss", "-Htln", "sport = :10081"}).out.empty(); }));
    EXPECT_EQ(Count(listing(), "port-forward web "), 1u);
  }
}

}  // namespace
}  // namespace tavrolin::forward
