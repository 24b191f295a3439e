// A whole mesh in test hosts: the server and hub on a "wan" segment, two agents on one LAN
// behind one NAT router, one agent on another LAN behind another, direct traffic between the
// two LANs blocked. Every agent runs "tavrolin run" and is logged in with the command line.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/store.h"
#include "support/agent_mesh.h"
#include "support/testhost.h"

namespace tavrolin::e2e {
namespace {

using nlohmann::json;
using tavrolin::testing::Bin;
using tavrolin::testing::Eventually;
using tavrolin::testing::TestNet;
using namespace std::chrono_literals;

const char* kServerIp = "10.80.0.10";
const char* kPassword = "mesh-pass-word";

// The web hook: records every alert the agents post.
struct Hook {
  std::mutex mu;
  std::vector<json> alerts;
  int Count(int event) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& a : alerts) n += a.is_object() && a.value("Event", 0) == event;
    return n;
  }
};

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    agent_ = Bin("apps/tavrolin/tavrolin");
    server_ = Bin("server/tavrolin-server");
    for (const auto& p : {agent_, server_}) {
      if (!std::filesystem::exists(p)) GTEST_SKIP() << "not built: " << p;
    }
    // Everything the agents would send to the outside goes to the server host instead; presence
    // windows are shortened through the documented test override.
    testing::PointAgentsAt(kServerIp);
  }

  void Must(const std::string& host, std::vector<std::string> argv) {
    auto r = net_.Run(host, argv);
    ASSERT_TRUE(r.ok()) << host << ": " << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                        << r.error().message();
  }

  void BuildTopology() {
    for (const char* h : {"srv", "nat1", "nat2", "a1", "a2", "b1", "behind"}) {
      ASSERT_TRUE(net_.AddHost(h, {.hostname = h}).ok()) << h;
    }
    ASSERT_TRUE(net_.Link("srv", "wan", std::string(kServerIp) + "/24").ok());
    auto wan1 = net_.Link("nat1", "wan", "10.80.0.1/24");
    auto wan2 = net_.Link("nat2", "wan", "10.80.0.2/24");
    ASSERT_TRUE(wan1.ok() && wan2.ok());
    ASSERT_TRUE(net_.Link("nat1", "lan1", "192.168.11.1/24").ok());
    ASSERT_TRUE(net_.Link("nat2", "lan2", "192.168.12.1/24").ok());
    ASSERT_TRUE(net_.Router("nat1", *wan1).ok());
    ASSERT_TRUE(net_.Router("nat2", *wan2).ok());
    for (auto [host, lan, ip, gw] :
         std::vector<std::array<std::string, 4>>{{"a1", "lan1", "192.168.11.11/24", "192.168.11.1"},
                                                 {"a2", "lan1", "192.168.11.12/24", "192.168.11.1"},
                                                 {"b1", "lan2", "192.168.12.11/24", "192.168.12.1"}}) {
      ASSERT_TRUE(net_.Link(host, lan, ip).ok());
      ASSERT_TRUE(net_.Route(host, "default", gw).ok());
    }
    // A subnet behind a2 that only a relay through a2 reaches.
    ASSERT_TRUE(net_.Link("a2", "inner", "10.99.0.1/24").ok());
    ASSERT_TRUE(net_.Link("behind", "inner", "10.99.0.2/24").ok());
    ASSERT_TRUE(net_.Route("behind", "default", "10.99.0.1").ok());
    // The two NAT routers never pass traffic to each other: LAN to LAN only through the hub.
    for (auto [nat, other] :
         std::vector<std::pair<std::string, std::string>>{{"nat1", "10.80.0.2"}, {"nat2", "10.80.0.1"}}) {
      Must(nat, {"nft", "add", "table", "ip", "e2e_block"});
      Must(nat, {"nft", "add", "chain", "ip", "e2e_block", "lanblock",
                 "{ type filter hook forward priority 0 ; policy accept ; }"});
      Must(nat, {"nft", "add", "rule", "ip", "e2e_block", "lanblock", "ip", "daddr", other, "drop"});
      Must(nat, {"nft", "add", "chain", "ip", "e2e_block", "outblock",
                 "{ type filter hook output priority 0 ; }"});
      Must(nat, {"nft", "add", "rule", "ip", "e2e_block", "outblock", "ip", "daddr", other, "drop"});
    }
  }

  void StartServer() {
    dir_ = net_.StateDir("srv");
    cfg_ = dir_ + "/server.json";
    testing::InitServer(server_, cfg_, "sqlite:" + dir_ + "/mesh.db", kServerIp, kPassword);
    ASSERT_FALSE(HasFatalFailure());
    auto spawned = net_.Spawn("srv", {server_, "--config", cfg_, "serve"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    server_log_ = spawned->log;
    ASSERT_TRUE(Eventually(
        [&] {
          return net_.Exec("srv", {"wg", "show", "tvhub0"}).ok();
        },
        20s))
        << "hub did not come up";
  }

  void StartAgent(const std::string& host) {
    // Short syncs for the test; everything else as a fresh agent has it.
    std::string conf = "/proc/" + std::to_string(net_.HolderPid(host)) + "/root/etc/tavrolin/config.json";
    std::ofstream(conf) << json{
        {"ConfigServer", std::string("http://") + kServerIp + ":8080"},
        {"SyncInterval", 5},
        {"AutoStart", true},
        {"LogLevel", "debug"}}.dump(2);
    // No service manager runs inside test hosts, and the kernel's nftables needs none: a
    // stand-in systemctl reports the nftables service active so relay hosting can proceed.
    std::string root = "/proc/" + std::to_string(net_.HolderPid(host)) + "/root";
    std::filesystem::create_directories(root + "/tmp/stubbin");
    std::ofstream(root + "/tmp/stubbin/systemctl")
        << "#!/bin/sh\n"
           "if [ \"$1 $2\" = \"is-active nftables\" ]; then echo active; exit 0; fi\n"
           "echo 'System has not been booted with systemd as init system (PID 1).' >&2\n"
           "exit 1\n";
    std::filesystem::permissions(root + "/tmp/stubbin/systemctl", std::filesystem::perms(0755));
    auto spawned = net_.Spawn(
        host, {"env", "PATH=/tmp/stubbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               agent_, "run"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    agent_logs_[host] = spawned->log;
    ASSERT_TRUE(Eventually(
        [&] {
          return net_.Exec(host, {"test", "-S", "/tmp/tavrolin-agent.sock"}).ok();
        },
        20s))
        << host << ": agent socket missing; log " << spawned->log;
  }

  json AgentConfig(const std::string& host) {
    std::ifstream in("/proc/" + std::to_string(net_.HolderPid(host)) + "/root/etc/tavrolin/config.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, false);
  }

  // Each agent's mesh address as its own configuration holds it, once the server assigned one.
  std::map<std::string, std::string> MeshIps(const std::vector<std::string>& hosts) {
    std::map<std::string, std::string> out;
    for (const auto& h : hosts) {
      json c = AgentConfig(h);
      if (!c.is_object() || !c.contains("Wireguard") || !c["Wireguard"].is_object()) continue;
      std::string ip = c["Wireguard"].value("SecureIP", "");
      if (ip.rfind("100.127.", 0) == 0) out[h] = ip;
    }
    return out;
  }

  std::string Tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }

  TestNet net_;
  std::string agent_, server_, dir_, cfg_, server_log_;
  std::map<std::string, std::string> agent_logs_;
};

TEST_F(MeshTest, ThreeAgentsBehindTwoNatsFormOneMesh) {
  BuildTopology();
  ASSERT_FALSE(HasFatalFailure());
  StartServer();
  ASSERT_FALSE(HasFatalFailure()) << Tail(server_log_);

  // The alert web hook listens on the wan segment.
  Hook hook;
  httplib::Server hook_srv;
  hook_srv.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(hook.mu);
    hook.alerts.push_back(json::parse(req.body, nullptr, false));
    res.set_content("{}", "application/json");
  });
  std::thread hook_thread;
  ASSERT_TRUE(net_.InNetwork("srv",
                             [&] {
                               hook_srv.bind_to_port(kServerIp, 9090);
                               hook_thread = std::thread([&] { hook_srv.listen_after_bind(); });
                             })
                  .ok());
  struct StopHook {
    httplib::Server& s;
    std::thread& t;
    ~StopHook() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stop_hook{hook_srv, hook_thread};

  const std::vector<std::string> agents = {"a1", "a2", "b1"};
  for (const auto& h : agents) {
    StartAgent(h);
    ASSERT_FALSE(HasFatalFailure());
    Must(h, {agent_, "alerts-webhook", "url", std::string("http://") + kServerIp + ":9090/hook"});
    Must(h, {agent_, "alerts-webhook", "type", "Client"});
    Must(h, {agent_, "alerts-webhook", "enable"});
    auto login = net_.Exec(h, {agent_, "login", "alice", kPassword});
    ASSERT_TRUE(login.ok()) << h << ": " << login.combined;
  }

  std::map<std::string, std::string> ips;
  ASSERT_TRUE(Eventually(
      [&] {
        ips = MeshIps(agents);
        return ips.size() == 3;
      },
      60s))
      << "not every agent got its mesh address; server nodes:\n"
      << sys::DefaultRunner().Run({server_, "--config", cfg_, "node", "list"}).combined;

  // Every pair pings over mesh addresses.
  for (const auto& from : agents) {
    for (const auto& to : agents) {
      if (from == to) continue;
      bool ok = Eventually(
          [&] {
            return net_.Exec(from, {"ping", "-c", "1", "-W", "1", ips[to]}).ok();
          },
          90s, 1s);
      EXPECT_TRUE(ok) << from << " cannot ping " << to << " at " << ips[to] << "\n"
                      << Tail(agent_logs_[from]);
    }
  }
  // LAN neighbours see each other as local; the agent on the other LAN goes through the hub.
  EXPECT_TRUE(Eventually(
      [&] {
        return net_.Exec("a1", {agent_, "status"}).out.find("loc ok") != std::string::npos;
      },
      60s, 1s))
      << net_.Exec("a1", {agent_, "status"}).out;
  EXPECT_TRUE(Eventually(
      [&] {
        return net_.Exec("b1", {agent_, "status"}).out.find("rly ok") != std::string::npos;
      },
      60s, 1s))
      << net_.Exec("b1", {agent_, "status"}).out;
  EXPECT_TRUE(Eventually([&] { return hook.Count(1) > 0; }, 60s))
      << "no \"connected\" alert reached the hook";

  // The server makes a2 a relay host; its LAN neighbour a1 routes the subnet behind a2 through
  // it. (A relay client that reaches the relay host only through the hub is not served: the hub
  // routes mesh addresses, not the subnets behind relay hosts.)
  // Nodes are named after what the server registered; their own configuration holds the ID.
  std::string a2id = AgentConfig("a2").value("NodeID", ""), a1id = AgentConfig("a1").value("NodeID", "");
  ASSERT_FALSE(a2id.empty() || a1id.empty());
  // Admin commands run in the server's host so that they see its database as it does.
  auto relay = net_.Exec("srv", {server_, "--config", cfg_, "node", "relay", a2id, "on"});
  ASSERT_TRUE(relay.ok()) << relay.combined;
  EXPECT_TRUE(Eventually(
      [&] {
        return net_.Exec("a2", {"nft", "list", "table", "ip", "tavrolin_nat"}).ok();
      },
      60s, 1s))
      << Tail(agent_logs_["a2"]);
  json a2conf = AgentConfig("a2");
  std::string a2dns = a2conf["Wireguard"].value("PrivateDNS", "");
  ASSERT_FALSE(a2dns.empty());
  // a1 accepts a2 as relay node only once its own download has brought a2's relay flag.
  EXPECT_TRUE(Eventually(
      [&] {
        json peers = AgentConfig("a1")["Wireguard"]["Peers"];
        if (!peers.is_array()) return false;
        for (const auto& p : peers) {
          if (p.value("PrivateDNS", "") == a2dns && p.value("RelayHost", false)) return true;
        }
        return false;
      },
      60s, 1s))
      << "a1 never learned that a2 relays";
  Must("a1", {agent_, "relay", "set", a2dns, "10.99.0.0/24"});
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = net_.Exec("a1", {"ip", "route", "show", "10.99.0.0/24"});
        return r.ok() && r.out.find("dev twg0") != std::string::npos;
      },
      60s, 1s))
      << Tail(agent_logs_["a1"]);
  EXPECT_TRUE(Eventually(
      [&] {
        return net_.Exec("a1", {"ping", "-c", "1", "-W", "1", "10.99.0.2"}).ok();
      },
      60s, 1s))
      << Tail(agent_logs_["a1"]);

  // A stopped tunnel is reported as "disconnected" once the (shortened) window passes.
  Must("a2", {agent_, "tunnel", "stop"});
  EXPECT_TRUE(Eventually([&] { return hook.Count(2) > 0; }, 120s, 1s)) << "no \"disconnected\" alert";

  // Logout stops the tunnel at the next sync.
  Must("b1", {agent_, "logout"});
  EXPECT_TRUE(Eventually([&] { return !net_.Exec("b1", {"ip", "link", "show", "twg0"}).ok(); }, 60s, 1s));

  // A node removed on the server is logged out at its next download.
  auto removed = net_.Exec("srv", {server_, "--config", cfg_, "node", "remove", a1id});
  ASSERT_TRUE(removed.ok()) << removed.combined;
  EXPECT_TRUE(Eventually(
      [&] {
        json c = AgentConfig("a1");
        return c.is_object() && !c.value("Authenticated", true);
      },
      60s, 1s))
      << Tail(agent_logs_["a1"]);
  EXPECT_TRUE(Eventually([&] { return !net_.Exec("a1", {"ip", "link", "show", "twg0"}).ok(); }, 60s, 1s));
}

}  // namespace
}  // namespace tavrolin::e2e
