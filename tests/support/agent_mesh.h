// Agents as real processes in test hosts against a real configuration server and hub: the
// set-up that agent tests share. Optionally the hostile stand-in (hostile_config_server) sits
// between the agents and the server, so a test can spoil the answers of a working mesh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::testing {

// True once the process is gone (or only a zombie waiting for its reaper).
bool Gone(pid_t pid);
// Points what agents reach outside (configuration server, internet probes, hub) at the server's
// test host, port 8080, and shortens the presence window.
void PointAgentsAt(const std::string& server_ip);
// The server's settings in cfg (API on port 8080, the database, the hub at server_ip) and account
// "acme" with "alice" and the extra users (name, role), all with the password. A command that
// fails is a fatal failure.
void InitServer(const std::string& server, const std::string& cfg, const std::string& database,
                const std::string& server_ip, const std::string& password,
                const std::vector<std::pair<std::string, std::string>>& users = {});

class AgentMeshTest : public ::testing::Test {
 protected:
  static constexpr const char* kServerIp = "10.83.0.10";
  static constexpr const char* kPassword = "agent-sync-pass";
  static constexpr int kSyncSeconds = 3;

  // The local users of a host that RunAs can act as: root, a member of the operator group
  // "tavrolin" and a user outside it.
  enum User { kRoot, kOperator, kOutsider };

  void SetUp() override;

  std::string Root(const std::string& host) const;
  // The server and its hub in host "srv"; with hostile, the agents talk to the hostile stand-in
  // on port 8090, which passes everything through until SetHostile changes that.
  void StartServer(bool hostile = false);
  // The same with extra users (name, role) of alice's account, all with kPassword.
  void StartServer(const std::vector<std::pair<std::string, std::string>>& users, bool hostile = false);
  // Writes the stand-in's control file (see tests/support/hostile_server/main.cpp).
  void SetHostile(const nlohmann::json& control);
  // A host on the server's segment running "tavrolin run" with short syncs and auto-start;
  // config_patch is merged over that config.json (a null value removes a key).
  void StartAgent(const std::string& host, const std::string& ip,
                  const nlohmann::json& config_patch = nlohmann::json::object());
  // The steps of StartAgent: the host on the server's segment, then its config.json.
  void AddAgentHost(const std::string& host, const std::string& ip);
  void WriteAgentConfig(const std::string& host,
                        const nlohmann::json& config_patch = nlohmann::json::object());
  // "tavrolin run" in the host (or argv); returns once its RPC socket is there.
  void RunAgent(const std::string& host, std::vector<std::string> argv = {});
  // The operator and outsider users in the host (its /etc is its own copy) and a copy of the
  // agent program at /tmp/bin/tavrolin that every user may run, wherever the build tree lives.
  void AddLocalUsers(const std::string& host);
  // That program as the user, without a terminal (so sudo could never ask for a password).
  sys::ProcessResult RunAs(const std::string& host, User user, const std::vector<std::string>& args);
  void Login(const std::string& host);
  // Two agents, logged in, whose tunnels carry a ping to each other.
  void StartPingingMesh();

  nlohmann::json AgentConfig(const std::string& host);
  std::string MeshIp(const std::string& host);
  // What the agent wrote: its own log file inside the host and its standard output.
  std::string AgentLog(const std::string& host);
  bool TunnelUp(const std::string& host);
  bool Pings(const std::string& from, const std::string& ip);

  // The agent program, relative to the build tree; a test of another variant sets it in its
  // constructor.
  std::string agent_program_ = "apps/tavrolin/tavrolin";

  TestNet net_;
  std::string agent_, server_, cfg_, db_, server_log_, hostile_log_, control_file_;
  std::string config_url_;
  std::map<std::string, Spawned> agents_;
};

}  // namespace tavrolin::testing
