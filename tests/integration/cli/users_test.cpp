// The command line as each kind of local user runs it against a logged-in agent in a test host:
// root, a member of the operator group and a user outside it. config.json is readable by root
// only, so everything the others see must come from the agent; changes by the outsider are
// refused and explained, and the stored settings survive every command. Then the same table
// with the agent stopped.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "support/agent_mesh.h"
#include "support/testhost.h"

namespace tavrolin::testing {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

// A hook address inside the test network where nothing listens.
const char* kHookURL = "http://10.83.0.99:9/hook";
const char* kHookKey = "hook-key-never-shown";
const char* kRule = "Only root and members of the group \"tavrolin\" may change the agent's state";

const char* kUserNames[] = {"root", "operator", "outsider"};

// What one user should get from one command.
struct Expect {
  int status;
  std::vector<std::string> has;
};

struct Row {
  std::vector<std::string> args;
  Expect by[3];  // root, operator, outsider
};

class EveryUser : public AgentMeshTest {
 protected:
  void SetUp() override {
    AgentMeshTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"setpriv", "setsid", "useradd"}) {
      if (sys::LookPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // The desk host with the two users and stored settings the others must neither lose nor see
  // the secrets of.
  void StartDesk() {
    AddAgentHost("desk", "10.83.0.20");
    ASSERT_FALSE(HasFatalFailure());
    AddLocalUsers("desk");
    ASSERT_FALSE(HasFatalFailure());
    WriteAgentConfig(
        "desk",
        {{"SyncInterval", 5},
         {"Alerts", {{"Enabled", false}, {"URL", kHookURL}, {"APIKey", kHookKey}, {"Types", "Client"}}},
         {"Wireguard",
          {{"Relays", json::array({{{"Node", "gw.mesh.test"},
                                    {"Dest", "nas.lan"},
                                    {"Subnet", "192.168.77.10/32"},
                                    {"Active", false}}})}}}});
  }

  sys::ProcessResult As(User user, const std::vector<std::string>& args) { return RunAs("desk", user, args); }

  json StoredConfig() {
    return json::parse(ReadWholeFile(Root("desk") + "/etc/tavrolin/config.json"), nullptr, false);
  }

  std::string Token() { return StoredConfig().value("AuthToken", ""); }
  std::string PrivateKey() { return StoredConfig()["Wireguard"].value("PrivateKey", ""); }

  // Runs every row as every user; secrets never show, and screens are never drawn from defaults
  // when forbidden is given.
  void RunTable(const std::vector<Row>& rows, const std::vector<std::string>& never_shown,
                const std::vector<std::string>& not_for_others = {}) {
    for (const auto& row : rows) {
      for (User u : {kRoot, kOperator, kOutsider}) {
        std::string name =
            row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : "") + " as " + kUserNames[u];
        auto r = As(u, row.args);
        std::string shown = r.out + r.err;
        const Expect& want = row.by[u];
        EXPECT_EQ(r.exit_code, want.status) << name << ":\n" << shown;
        for (const auto& text : want.has) {
          EXPECT_NE(shown.find(text), std::string::npos) << name << " lacks " << text << ":\n" << shown;
        }
        for (const auto& secret : never_shown) {
          if (!secret.empty()) EXPECT_EQ(shown.find(secret), std::string::npos) << name << " shows a secret";
        }
        if (u != kRoot) {
          for (const auto& marker : not_for_others) {
            EXPECT_EQ(shown.find(marker), std::string::npos) << name << " shows " << marker << ":\n" << shown;
          }
        }
      }
    }
  }
};

TEST_F(EveryUser, SameStateForEveryoneSecretsAndChangesOnlyForThePrivileged) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  StartDesk();
  ASSERT_FALSE(HasFatalFailure());
  RunAgent("desk");
  ASSERT_FALSE(HasFatalFailure());

  auto login = As(kRoot, {"login", "alice", kPassword});
  ASSERT_EQ(login.exit_code, 0) << login.combined << AgentLog("desk");
  ASSERT_TRUE(Eventually(
      [&] { return As(kRoot, {"status"}).out.find("Tunnels: Running") != std::string::npos; }, 60s, 1s))
      << As(kRoot, {"status"}).out << AgentLog("desk");
  const std::string token = Token(), private_key = PrivateKey();
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(private_key.empty());

  // The tunnel's devices as JSON, for root only; the others are told who may look.
  auto wg = As(kRoot, {"wg", "--json"});
  EXPECT_EQ(wg.exit_code, 0) << wg.combined;
  json devices = json::parse(wg.out, nullptr, false);
  ASSERT_TRUE(devices.is_object()) << wg.out;
  ASSERT_EQ(devices["interfaces"].size(), 1u) << wg.out;
  EXPECT_EQ(devices["interfaces"][0]["name"], "twg0");
  EXPECT_EQ(devices["interfaces"][0]["peers"][0]["endpoint"], std::string(kServerIp) + ":51820");
  EXPECT_EQ(wg.out.find(private_key), std::string::npos);
  for (User u : {kOperator, kOutsider}) {
    auto refused = As(u, {"wg", "--json"});
    EXPECT_EQ(refused.exit_code, 1) << kUserNames[u];
    EXPECT_NE(refused.out.find("needs root"), std::string::npos) << kUserNames[u] << ": " << refused.combined;
  }

  const Expect rule = {1, {kRule}};
  const std::string hook_row = std::string("  URL     : ") + kHookURL + "\n";
  const std::vector<Row> running = {
      {{"status"},
       {{0, {"Account: alice", "Agent: Running"}},
        {0, {"Account: alice", "Agent: Running"}},
        {0, {"Account: alice", "Agent: Running"}}}},
      // Only root can open the device; the agent tells everyone what it sees.
      {{"tunnel"},
       {{0, {"Tunnel status: Running\n"}},
        {0, {"Tunnel status: Running\n"}},
        {0, {"Tunnel status: Running\n"}}}},
      {{"config"},
       {{0, {"\"AuthToken\": \"********\"", "\"APIKey\": \"********\"", kHookURL}},
        {0, {"\"AuthToken\": \"********\"", "\"APIKey\": \"********\"", kHookURL}},
        {0, {"\"AuthToken\": \"\"", "\"PrivateKey\": \"\"", "\"APIKey\": \"\"", kHookURL}}}},
      {{"about"},
       {{0, {"       Username: alice\n"}},
        {0, {"       Username: alice\n"}},
        {0, {"       Username: alice\n"}}}},
      {{"autostart"},
       {{0, {"Autostart : Enabled\n"}}, {0, {"Autostart : Enabled\n"}}, {0, {"Autostart : Enabled\n"}}}},
      {{"autostart", "yes"}, {{0, {"Autostart : Enabled\n"}}, {0, {"Autostart : Enabled\n"}}, rule}},
      {{"alerts"}, {{0, {}}, {0, {}}, {0, {}}}},
      {{"alerts-webhook"},
       {{0, {hook_row, "  API Key : (hidden)\n", "  Type(s) : Client\n"}},
        {0, {hook_row, "  API Key : (hidden)\n", "  Type(s) : Client\n"}},
        {0, {hook_row, "  Type(s) : Client\n"}}}},
      {{"alerts-webhook", "enable"}, {{0, {}}, {0, {}}, rule}},
      {{"relays", "list"},
       {{0, {"gw.mesh.test", "192.168.77.10/32"}},
        {0, {"gw.mesh.test", "192.168.77.10/32"}},
        {0, {"gw.mesh.test", "192.168.77.10/32"}}}},
      {{"login", "alice", kPassword},
       {{0, {"alice is authenticated"}}, {0, {"alice is authenticated"}}, rule}},
      {{"tunnel", "stop"}, {{0, {}}, {0, {}}, rule}},
      {{"tunnel", "status"},
       {{0, {"Tunnel status: Stopped\n"}},
        {0, {"Tunnel status: Stopped\n"}},
        {0, {"Tunnel status: Stopped\n"}}}},
      {{"logout"}, {{0, {"Device is NOT authenticated"}}, {0, {"Device is NOT authenticated"}}, rule}},
  };
  RunTable(running, {token, private_key, kHookKey});

  // The JSON status parses, says the same, and carries no secret.
  for (User u : {kRoot, kOperator, kOutsider}) {
    auto r = As(u, {"status", "--json"});
    EXPECT_EQ(r.exit_code, 0) << kUserNames[u] << r.combined;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << kUserNames[u] << ": " << r.out;
    EXPECT_EQ(doc["agent"], "Running");
    EXPECT_EQ(doc["source"], "agent");
    EXPECT_EQ(doc["account"]["authenticated"], false);  // logged out by the table
    EXPECT_EQ(doc["relays"][0]["subnet"], "192.168.77.10/32");
    for (const auto& secret : {token, private_key, std::string(kHookKey)}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << kUserNames[u];
    }
  }

  // Only what was asked changed: the hook is on, with its address, key and types kept.
  json stored = StoredConfig();
  EXPECT_EQ(stored["Alerts"],
            (json{{"Enabled", true}, {"URL", kHookURL}, {"APIKey", kHookKey}, {"Types", "Client"}}));
  EXPECT_TRUE(stored.value("AutoStart", false));
  // The desk has no route out, so there is no outbound address to forward.
  EXPECT_EQ(stored["Wireguard"]["LocalIP"], "<nil>");
  EXPECT_EQ(stored["Wireguard"]["LocalEndpoint"], "<nil>:51820");
  ASSERT_EQ(stored["Wireguard"]["Relays"].size(), 1u);
  EXPECT_EQ(stored["Wireguard"]["Relays"][0]["Subnet"], "192.168.77.10/32");

  // With the agent stopped: a clear message and status 1 for everyone; the root may still read
  // the file, the others see nothing drawn from defaults.
  ASSERT_TRUE(TestNet::Stop(agents_["desk"].pid));
  const Expect down = {1, {"Tavrolin Agent is not running"}};
  std::vector<Row> stopped;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"status"},
                                                                             {"status", "--json"},
                                                                             {"config"},
                                                                             {"about"},
                                                                             {"autostart"},
                                                                             {"alerts"},
                                                                             {"alerts-webhook"},
                                                                             {"relays", "list"},
                                                                             {"logout"},
                                                                             {"tunnel", "stop"}}) {
    stopped.push_back({args, {down, down, down}});
  }
  stopped.push_back({{"login", "alice", kPassword}, {down, down, rule}});
  RunTable(
      stopped, {token, private_key, kHookKey},
      {"(this computer)", "Autostart :", "Username:", "Alerts Webhook Config", "Relay Host", "\"GUID\""});
  EXPECT_EQ(StoredConfig()["Alerts"]["APIKey"], kHookKey);
}

}  // namespace
}  // namespace tavrolin::testing
