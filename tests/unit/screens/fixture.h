// The fixed configuration, agent replies and WireGuard devices behind the screen tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/wgkey.h"
#include "models/alert.h"
#include "models/app_state.h"
#include "models/config.h"
#include "rpc/registry.h"
#include "screens/screens.h"
#include "support/fake_agent_client.h"
#include "support/temp_dir.h"

namespace tavrolin::testing {

inline std::string KeyText(int fill) {
  wgkey::Key k;
  k.fill(static_cast<uint8_t>(fill));
  return wgkey::ToBase64(k);
}

inline models::Peer ConfPeer(const std::string& name, const std::string& dns, int key,
                             const std::string& ip) {
  models::Peer p;
  p.Name = name;
  p.PrivateDNS = dns;
  p.PublicKey = KeyText(key);
  p.SecureIP = ip;
  return p;
}

inline models::Config FixtureConfig() {
  models::Config c = models::NewConfigWithGUID("0b7f9d7e-5d37-4c3e-9d1e-3a1c2b4d5e6f");
  c.NodeName = "office-pc";
  c.Username = "alice";
  c.Authenticated = true;
  c.AuthToken = "tok-123";
  c.ConfigServer = "https://cfg.example.test";
  c.AutoStart = true;
  c.Plan = "basic";
  c.LogLevel = "info";
  c.Alerts = {true, "https://hooks.example.test/a", "k-secret", "Client,EdgeNode"};
  auto& w = c.Wireguard;
  w.SecureIP = "100.64.0.2";
  w.PrivateDNS = "office-pc.mesh.test";
  w.PublicKey = KeyText(7);
  w.PrivateKey = KeyText(8);
  w.LocalEndpoint = "192.168.1.10:51820";
  w.RelayHost = false;
  w.Relays = {{"gw.mesh.test", "nas.lan", "192.168.50.10/32", true},
              {"gw.mesh.test", "printer.lan", "192.168.50.11/32", false},
              {"gw2.mesh.test", "nas.lan", "10.0.0.0/24", false},
              {"gw.mesh.test", "nas.lan", "192.168.50.12/32", true}};
  w.Servers = {ConfPeer("hub1", "hub1.mesh.test", 1, "100.64.0.1")};
  w.Peers = {ConfPeer("laptop", "laptop.mesh.test", 2, "100.64.0.3"),
             ConfPeer("nas", "alpha-nas.mesh.test", 3, "100.64.0.4")};
  return c;
}

inline models::Peer AgentPeer(const std::string& name, const std::string& desc, const std::string& dns,
                              const std::string& allowed, bool online, bool local, bool relay) {
  models::Peer p;
  p.Name = name;
  p.Description = desc;
  p.PrivateDNS = dns;
  p.AllowedIPs = allowed;
  p.IsOnline = online;
  p.IsLocal = local;
  p.RelayHost = relay;
  return p;
}

inline std::vector<models::Peer> AgentPeers() {
  std::vector<models::Peer> peers = {
      AgentPeer("laptop", "", "laptop.mesh.test", "100.64.0.3/32", true, true, false),
      AgentPeer("gw", "Gateway in the branch office", "gw.mesh.test", "100.64.0.5/32", true, false, true),
      AgentPeer("phone", "", "phone.mesh.test", "", true, false, false),
      AgentPeer("nas", "", "alpha-nas.mesh.test", "100.64.0.4/32", true, false, false),
      AgentPeer("printer", "Printer", "printer.mesh.test", "100.64.0.7/32", false, false, false),
  };
  peers[0].SecureIP = "100.64.0.3";
  peers[1].SecureIP = "100.64.0.5";
  peers[2].SecureIP = "100.64.0.6";
  peers[3].SecureIP = "100.64.0.4";
  peers[4].SecureIP = "100.64.0.7";
  return peers;
}

inline models::AppState State(const std::string& service, const std::string& tunnel) {
  models::AppState s;
  s.Service = service;
  s.Agent = "Running";
  s.Tunnel = tunnel;
  s.Internet = "Online";
  s.Sync = "Waiting";
  return s;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string Golden(const std::string& name) {
  return ReadFile(std::filesystem::path(TAVROLIN_SOURCE_DIR) / "tests/unit/screens/golden" / name);
}

// A configuration file in a temporary directory, its manager, the fake agent and the streams.
class ScreenFixture : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    rpc::RegisterTypes();
    WriteConfig(FixtureConfig());
    ServeConfig(FixtureConfig());
    env.out = &out;
    env.err = &err;
    env.config = manager.get();
    env.rpc = &agent;
    env.internet_up = [this](std::stop_token) { return internet; };
    env.if_ip = [](const std::string& name) -> Result<std::string> {
      return name == "twg0" ? std::string("100.64.0.2") : std::string();
    };
    env.now = [this] { return now; };
    env.program = "/usr/bin/tavrolin";
    env.node_type = "Client";
    env.version = "1.2.3";
    env.build = "241105.0811";
  }

  void WriteConfig(const models::Config& c) {
    config_path_ = (dir_ / "config.json").string();
    std::ofstream(config_path_, std::ios::binary) << models::EncodeConfigFile(c);
    manager = std::make_unique<models::ConfigManager>(config_path_, [] { return std::string("guid"); });
    {
      std::unique_lock lock(manager->ConfigLock);
      manager->InitializeWhileLocked();
    }
    env.config = manager.get();
  }

  // The running agent's document (Daemon.GetConfig), which front ends show instead of the file.
  void ServeConfig(const models::Config& c) {
    agent.Reply("Daemon.GetConfig", {{"config", models::EncodeConfigFile(c)}});
  }

  void AgentUp(const models::AppState& state) {
    agent.Reply("Daemon.GetAppState", {{"AppState", rpc::Value::Of(state)}});
    agent.Reply("Daemon.GetCurrentPeers", {{"Peers", rpc::Value::Of(AgentPeers())}});
  }

  ::tavrolin::testing::TempDir tmp_{"tavrolin-screens"};
  std::filesystem::path dir_ = tmp_.path();
  std::string config_path_;
  std::unique_ptr<models::ConfigManager> manager;
  FakeAgentClient agent;
  std::ostringstream out, err;
  bool internet = true;
  timefmt::Time now = std::chrono::system_clock::from_time_t(1730797507);  // 2024-11-05 09:05:07 UTC
  screens::Env env;
};

}  // namespace tavrolin::testing
