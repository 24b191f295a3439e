// Two accounts on one server: two agents each, all on the server's segment, every direct path
// between agents blocked by the agents' own nftables, so all mesh traffic crosses the hub. Each
// account works through the hub; nothing crosses from one account to the other; a node removed
// on the server loses its forwarding at once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_mesh.h"

namespace tavrolin::e2e {
namespace {

using tavrolin::testing::Eventually;
using namespace std::chrono_literals;

class AccountsTest : public testing::AgentMeshTest {
 protected:
  // Agent hosts, their segment addresses and users.
  struct Agent {
    const char* host;
    const char* ip;
    const char* user;
  };
  static constexpr Agent kAgents[] = {{"a1", "10.83.0.21", "alice"},
                                      {"a2", "10.83.0.22", "alice"},
                                      {"r1", "10.83.0.23", "bob"},
                                      {"r2", "10.83.0.24", "bob"}};

  // The admin command in the server's host, so that it acts on the host's hub.
  sys::ProcessResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), {server_, "--config", cfg_});
    return net_.Exec("srv", args);
  }

  // The agent's host drops everything it would send to another agent's segment address.
  void BlockDirectPaths(const std::string& host) {
    std::string others;
    for (const auto& a : kAgents) {
      if (a.host == host) continue;
      others += std::string(others.empty() ? "" : ", ") + a.ip;
    }
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"nft", "add", "table", "inet", "e2e_block"},
             {"nft", "add", "chain", "inet", "e2e_block", "out", "{ type filter hook output priority 0 ; }"},
             {"nft", "add", "rule", "inet", "e2e_block", "out", "ip", "daddr", "{ " + others + " }",
              "drop"}}) {
      auto r = net_.Exec(host, argv);
      ASSERT_TRUE(r.ok()) << host << ": " << r.combined;
    }
  }

  bool TcpEcho(const std::string& from, const std::string& ip, const std::string& word) {
    auto r = net_.Exec(
        from, {"bash", "-c", "echo " + word + " | socat -t 2 - TCP:" + ip + ":7100,connect-timeout=2"});
    return r.ok() && r.out.find(word) != std::string::npos;
  }
  void SendUdp(const std::string& from, const std::string& ip, const std::string& word) {
    net_.Exec(from, {"bash", "-c", "echo " + word + " | socat -u - UDP-SENDTO:" + ip + ":7101"});
  }
  // The listing names the address (not merely a longer one that starts with it).
  static bool Holds(const std::string& listing, const std::string& addr) {
    std::string dotted = std::regex_replace(addr, std::regex("\\."), "\\.");
    return std::regex_search(listing, std::regex("(^|[^0-9.])" + dotted + "([^0-9.]|$)"));
  }
  std::string HubTable() { return net_.Exec("srv", {"nft", "list", "table", "inet", "tavrolin_hub"}).out; }
};

TEST_F(AccountsTest, HubForwardsWithinAnAccountOnly) {
  TAV_SKIP_UNLESS_HOST_TEST_READY({"socat", "nft"});
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // Inside the server's host: the database there is the host's own view of the file.
  auto rival = Admin({"account", "add", "rival"});
  ASSERT_TRUE(rival.ok()) << rival.combined;
  auto bob = net_.Exec(
      "srv", {"bash", "-c",
              "printf '%s\\n' \"$3\" | \"$0\" --config \"$1\" user add rival bob --password-stdin \"$2\"",
              server_, cfg_, "--role=User", kPassword});
  ASSERT_TRUE(bob.ok()) << bob.combined;
  for (const auto& a : kAgents) {
    AddAgentHost(a.host, a.ip);
    ASSERT_FALSE(HasFatalFailure());
    BlockDirectPaths(a.host);
    ASSERT_FALSE(HasFatalFailure());
    WriteAgentConfig(a.host);
    RunAgent(a.host);
    ASSERT_FALSE(HasFatalFailure());
    auto login = net_.Exec(a.host, {agent_, "login", a.user, kPassword});
    ASSERT_TRUE(login.ok()) << a.host << ": " << login.combined << testing::Tail(agents_[a.host].log);
  }
  std::map<std::string, std::string> ip;
  ASSERT_TRUE(Eventually(
      [&] {
        bool all = true;
        for (const auto& a : kAgents) {
          ip[a.host] = MeshIp(a.host);
          all = all && !ip[a.host].empty();
        }
        return all;
      },
      30s))
      << Admin({"node", "list"}).combined;

  // Each account reaches its own nodes, through the hub.
  for (auto [from, to] :
       {std::pair{"a1", "a2"}, std::pair{"a2", "a1"}, std::pair{"r1", "r2"}, std::pair{"r2", "r1"}}) {
    EXPECT_TRUE(Eventually([&] { return Pings(from, ip[to]); }, 60s, 500ms))
        << from << " cannot ping " << to << "\n"
        << AgentLog(from) << HubTable();
  }
  ASSERT_FALSE(HasFailure());
  auto echo = net_.Spawn("a2", {"socat", "TCP-LISTEN:7100,fork,reuseaddr", "EXEC:/bin/cat"});
  auto udp = net_.Spawn("a2", {"socat", "-u", "UDP-RECV:7101", "OPEN:/tmp/udp.log,creat,append"});
  ASSERT_TRUE(echo.ok() && udp.ok());
  EXPECT_TRUE(Eventually([&] { return TcpEcho("a1", ip["a2"], "same-account"); }, 10s));

  // Across accounts: no ping, no TCP, no UDP, either way, while both accounts keep working.
  for (auto [from, to] : {std::pair{"r1", "a1"}, std::pair{"r1", "a2"}, std::pair{"r2", "a2"},
                          std::pair{"a1", "r1"}, std::pair{"a2", "r2"}}) {
    EXPECT_FALSE(Pings(from, ip[to])) << from << " reaches " << to;
  }
  EXPECT_FALSE(TcpEcho("r1", ip["a2"], "other-account"));
  EXPECT_FALSE(
      net_.Exec("r2", {"socat", "-u", "/dev/null", "TCP:" + ip["a2"] + ":7100,connect-timeout=2"}).ok());
  for (int i = 0; i < 3; ++i) SendUdp("r1", ip["a2"], "other-account");
  std::string udp_log = Root("a2") + "/tmp/udp.log";
  EXPECT_TRUE(Eventually(
      [&] {
        SendUdp("a1", ip["a2"], "same-account");
        return testing::ReadWholeFile(udp_log).find("same-account") != std::string::npos;
      },
      10s));
  EXPECT_EQ(testing::ReadWholeFile(udp_log).find("other-account"), std::string::npos);
  EXPECT_TRUE(Pings("r1", ip["r2"]));
  EXPECT_TRUE(Pings("a1", ip["a2"]));

  // A node removed on the server is out of the hub's table when the command returns.
  std::string a2id = AgentConfig("a2").value("NodeID", "");
  ASSERT_TRUE(Holds(HubTable(), ip["a2"])) << HubTable();
  auto removed = Admin({"node", "remove", a2id});
  ASSERT_TRUE(removed.ok()) << removed.combined;
  std::string table = HubTable();
  EXPECT_FALSE(Holds(table, ip["a2"])) << table;
  EXPECT_TRUE(Holds(table, ip["a1"])) << table;
  EXPECT_FALSE(Pings("a1", ip["a2"]));
  EXPECT_FALSE(TcpEcho("a1", ip["a2"], "after-removal"));
  EXPECT_TRUE(Pings("r1", ip["r2"]));
}

}  // namespace
}  // namespace tavrolin::e2e
