// An agent on a temporary configuration file, a fake host and a fake configuration server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/wgkey.h"
#include "daemon/agent.h"
#include "logging/logging.h"
#include "support/fake_config_server.h"

namespace tavrolin::daemon::testing {

using tavrolin::testing::FakeConfigServer;
using tavrolin::testing::SeenRequest;
namespace fs = std::filesystem;
using nlohmann::json;

// The host as the agent sees it; every field may be changed by the test.
struct FakeHost {
  std::atomic<bool> internet{true};
  std::atomic<bool> tunnel{true};
  std::atomic<int> starts{0}, stops{0}, notifies{0}, applies{0};
  std::atomic<size_t> max_peers{1000};
  std::mutex mu;
  std::map<std::string, models::WgPeerState> wg;
  ReachResult reach;
  models::Config applied;

  Ops MakeOps() {
    Ops o;
    o.internet_up = [this] { return internet.load(); };
    o.macs = [] {
      return Result<std::vector<std::string>>(
          std::vector<std::string>{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"});
    };
    o.primary_mac = [] { return std::string("aa:bb:cc:00:00:01"); };
    o.outbound_ip = [] { return std::string("192.168.1.10"); };
    o.hostname = [] { return std::string("testhost"); };
    o.tunnel_running = [this] { return tunnel.load(); };
    o.tunnel_start = [this] {
      ++starts;
      tunnel = true;
      return Ok();
    };
    o.tunnel_stop = [this] {
      ++stops;
      tunnel = false;
      return Ok();
    };
    o.local_endpoint = [](const std::string&) {
      return Result<std::string>(std::string("192.168.1.10:51820"));
    };
    o.wg_peers = [this] {
      std::lock_guard lock(mu);
      return wg;
    };
    o.wg_handshake = [this](const std::string& key) {
      std::lock_guard lock(mu);
      auto it = wg.find(key);
      return it == wg.end() ? timefmt::ZeroTime() : it->second.LastHandshakeTime;
    };
    o.apply_config = [this](const models::Config& c, std::stop_token) {
      std::lock_guard lock(mu);
      applied = c;
      ++applies;
    };
    o.probe = [this](const std::vector<models::Peer>&, const models::Config&, std::stop_token) {
      std::lock_guard lock(mu);
      return reach;
    };
    o.notify_ui = [this] { ++notifies; };
    o.max_peers = [this] { return max_peers.load(); };
    return o;
  }
};

// A well-formed WireGuard key that names its peer (the name in the first bytes).
inline std::string Key(const std::string& name) {
  wgkey::Key k{};
  for (size_t i = 0; i < name.size() && i < k.size(); ++i) k[i] = static_cast<uint8_t>(name[i]);
  return wgkey::ToBase64(k);
}

inline json ServerObj(const std::string& name) {
  return {{"Name", name},
          {"Description", "hub"},
          {"NodeID", "srv-" + name},
          {"PrivateDNS", name + ".hub"},
          {"MACs", ""},
          {"Endpoint", "127.0.0.1:51820"},
          {"SecureIP", "10.99.0.1"},
          {"PublicKey", Key("hub-" + name)},
          {"AllowedIPs", "10.99.0.1/32"},
          {"Keepalive", "25"}};
}

inline json PeerObj(const std::string& name, const std::string& ip) {
  return {{"Name", name},
          {"Description", "peer " + name},
          {"NodeID", "node-" + name},
          {"PrivateDNS", name + ".mesh"},
          {"SecureIP", ip},
          {"LocalIP", "192.168.1.20"},
          {"LocalEndpoint", ""},
          {"PublicEndpoint", "203.0.113.7:51821"},
          {"Endpoint", "203.0.113.7:51821"},
          {"PublicKey", Key(name)},
          {"AllowedIPs", ip + "/32"},
          {"Keepalive", "25"}};
}

inline json DownloadAnswer(int peers = 2) {
  json p = json::array();
  for (int i = 0; i < peers; ++i)
    p.push_back(PeerObj(std::string(1, char('a' + i)), "10.99.0." + std::to_string(10 + i)));
  return {{"Error", ""},
          {"AccountID", "acct-1"},
          {"AuthToken", "tok-2"},
          {"Plan", "team"},
          {"NodeID", "node-self"},
          {"NodeName", "self"},
          {"Wireguard.SecureIP", "10.99.0.2"},
          {"Wireguard.DNS", "10.99.0.1"},
          {"Wireguard.PrivateDNS", "self.mesh"},
          {"Wireguard.PublicDNS", "self.example"},
          {"Wireguard.PublicIP", "198.51.100.2"},
          {"Wireguard.AllowedIPs", "10.99.0.2/32"},
          {"Wireguard.Network", "10.99.0.0/24"},
          {"Wireguard.Relay", false},
          {"Wireguard.RemoteGateway", ""},
          {"Wireguard.Servers", json::array({ServerObj("hub1")})},
          {"Wireguard.Peers", p}};
}

class AgentFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logging::EnableLogging((dir_ / "agent.log").string(), logging::Level::Trace);
    fs::create_directories(ConfigPath().parent_path());
    config_ =
        std::make_unique<models::ConfigManager>(ConfigPath().string(), [] { return std::string("guid-1"); });
    {
      std::unique_lock lock(config_->ConfigLock);
      config_->InitializeWhileLocked();
      models::Config* c = config_->GetConfigInstance();
      c->ConfigServer = server_.Url();
      c->Username = "alice";
      c->AuthToken = "tok-1";
      c->Authenticated = true;
      c->AutoStart = false;
      c->SyncInterval = 60;
      (void)config_->SaveWhileLocked();
    }
    agent_ = std::make_unique<Agent>(*config_, state_, host_.MakeOps());
    agent_->autostart_delay = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    agent_.reset();
    logging::LogToStdoutOnly();
    fs::remove_all(dir_);
  }

  // Where the document lives; a test may put it in a directory of its own.
  virtual fs::path ConfigPath() const { return dir_ / "config.json"; }

  // Changes the stored document (file and live copy).
  void Edit(const std::function<void(models::Config&)>& fn) {
    std::unique_lock lock(config_->ConfigLock);
    fn(*config_->GetConfigInstance());
    ASSERT_TRUE(config_->SaveWhileLocked());
  }
  models::Config Stored() {
    models::ConfigManager fresh(ConfigPath().string(), [] { return std::string("other"); });
    std::unique_lock lock(fresh.ConfigLock);
    EXPECT_TRUE(fresh.LoadWhileLocked());
    return *fresh.GetConfigInstance();
  }
  std::string FileText(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string Log() { return FileText("agent.log"); }
  int CountInLog(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  fs::path dir_;
  FakeConfigServer server_;
  FakeHost host_;
  models::AppStateManager state_;
  std::unique_ptr<models::ConfigManager> config_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace tavrolin::daemon::testing
