#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appbridge/app.h"
#include "appbridge/app_rpc.h"
#include "appbridge/applock.h"
#include "rpc/registry.h"
#include "rpc/rpcclient.h"
#include "support/fake_agent_server.h"
#include "support/temp_dir.h"
#include "unit/models/secret_fields.h"

namespace tavrolin::app {
namespace {

using rpc::Map;
using rpc::Value;
using testing::FakeAgentServer;
using testing::Reply;

models::Config AgentConfigFixture() {
  models::Config c;
  c.NodeName = "laptop";
  c.Username = "alice";
  c.AuthToken = "token-secret";
  c.Authenticated = true;
  c.ConfigServer = "https://cfg.test.invalid";
  c.Alerts.APIKey = "hook-key";
  c.Wireguard.PrivateKey = "private-key-secret";
  c.Wireguard.PrivateDNS = "laptop.mesh";
  c.Wireguard.Servers = {models::Peer{.Name = "hub", .PrivateDNS = "hub.mesh", .PublicKey = "HUBKEY"}};
  c.Wireguard.Peers = {models::Peer{.Name = "relay", .PrivateDNS = "relay.mesh", .RelayHost = true},
                       models::Peer{.Name = "desk", .PrivateDNS = "desk.mesh"}};
  return c;
}

Map StateReply(bool authenticated, const models::Config& conf, std::string tunnel = "Running") {
  models::AppState st;
  st.Agent = "Running";
  st.Tunnel = std::move(tunnel);
  st.Internet = "Online";
  models::WgPeerState hub;
  hub.PublicKey = "HUBKEY";
  hub.PresharedKey = "psk-secret";
  hub.LastHandshakeTime = timefmt::Time(std::chrono::seconds(1700000000));
  return {{"Authenticated", Value(authenticated)},
          {"AuthToken", Value("token-secret")},
          {"AppState", Value::Of(st)},
          {"Peers", Value::Of(conf.Wireguard.Peers)},
          {"WgPeers", Value::Of(std::map<std::string, models::WgPeerState>{{"HUBKEY", hub}})},
          {"Config", Value::Of(conf)}};
}

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rpc::RegisterTypes(); }

  void SetUp() override {
    ::setenv("TAVROLIN_ALLOW_NONROOT_AGENT", "1", 1);
    rpc_ = std::make_unique<rpcclient::RPCClient>(dir_ + "/agent.sock", dir_ + "/client.sock");
    agent_ = std::make_unique<FakeAgentServer>(dir_ + "/agent.sock");
    AppOptions o;
    o.rpc = rpc_.get();
    o.startup_grace = std::chrono::milliseconds(0);
    o.emit = [this](const std::string& name, const nlohmann::json&) {
      std::lock_guard lock(mu_);
      events_.push_back(name);
    };
    // Names resolve to one address each, without DNS.
    o.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "a.example") return std::vector<std::string>{"192.0.2.1"};
      if (host == "b.example") return std::vector<std::string>{"192.0.2.2"};
      return Error("no such host: " + host);
    };
    app_ = std::make_unique<App>(std::move(o));
  }
  void TearDown() override {
    app_.reset();
    agent_.reset();
    ::unsetenv("TAVROLIN_ALLOW_NONROOT_AGENT");
  }
  int EventCount(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }

  ::tavrolin::testing::TempDir tmp_{"tav-bridge"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<rpcclient::RPCClient> rpc_;
  std::unique_ptr<FakeAgentServer> agent_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(BridgeTest, LoginResultsCarryTheThreeErrorWords) {
  agent_->On("Daemon.LoginCentral", [](const Map& args, Map& reply) {
    const bool good = rpc::Get<std::string>(args, "Password").value_or("") == "right";
    reply["Authenticated"] = Value(good);
    reply["AuthToken"] = Value(good ? "tok" : "");
    return Ok();
  });
  agent_->Start();
  struct Case {
    const char* name;
    std::string password;
    bool authenticated;
    std::string error;
  };
  for (const Case& c :
       {Case{"accepted", "right", true, ""}, Case{"refused", "wrong", false, "login failed"}}) {
    SCOPED_TRACE(c.name);
    auto r = app_->GoLogin(models::Credentials{"Alice", c.password});
    EXPECT_EQ(r["Authenticated"], c.authenticated);
    EXPECT_EQ(r["Error"], c.error);
  }
  // The user name reaches the agent in lower case.
  EXPECT_EQ(*rpc::Get<std::string>(agent_->CallsOf("Daemon.LoginCentral")[0].second, "Username"), "alice");

  agent_->Stop();
  auto r = app_->GoLogin(models::Credentials{"alice", "right"});
  EXPECT_EQ(r["Authenticated"], false);
  EXPECT_EQ(r["Error"], "agent unavailable");
}

TEST_F(BridgeTest, PageCallsTakeCredentialsWithAnyKeyCase) {
  agent_->On("Daemon.LoginCentral", Reply({{"Authenticated", Value(true)}, {"AuthToken", Value("t")}}));
  agent_->Start();
  auto r = app_->Invoke("GoLogin", nlohmann::json::array({{{"username", "Bob"}, {"PASSWORD", "x"}}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["Authenticated"], true);
  auto call = agent_->CallsOf("Daemon.LoginCentral").at(0).second;
  EXPECT_EQ(*rpc::Get<std::string>(call, "Username"), "bob");
  EXPECT_EQ(*rpc::Get<std::string>(call, "Password"), "x");
  EXPECT_FALSE(app_->Invoke("NoSuchMethod", nlohmann::json::array()).ok());
  EXPECT_FALSE(app_->Invoke("GoAction", nlohmann::json::array({42})).ok());
}

TEST_F(BridgeTest, PollFollowsTheAgentStoppingAndStarting) {
  const models::Config conf = AgentConfigFixture();
  agent_->On("Daemon.GetAgentState", Reply(StateReply(true, conf)));
  agent_->Start();
  ASSERT_TRUE(app_->PullAgentState());
  EXPECT_EQ(EventCount("dataUpdated"), 1);
  auto st = app_->GetAgentState();
  EXPECT_TRUE(st.Authenticated);
  EXPECT_EQ(st.AppState.Tunnel, "Running");
  EXPECT_EQ(st.Peers.size(), 2u);
  EXPECT_EQ(st.Servers.size(), 1u);
  EXPECT_EQ(app_->GetPeerLastContact("HUBKEY"), timefmt::Time(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(timefmt::IsZero(app_->GetPeerLastContact("UNKNOWN")));

  // Agent gone: not authenticated, the rest kept, no event.
  agent_->Stop();
  EXPECT_FALSE(app_->PullAgentState());
  st = app_->GetAgentState();
  EXPECT_FALSE(st.Authenticated);
  EXPECT_EQ(st.Peers.size(), 2u);
  EXPECT_EQ(st.Config.NodeName, "laptop");
  EXPECT_EQ(EventCount("dataUpdated"), 1);

  // Agent back, now logged out with the tunnel stopped.
  agent_ = std::make_unique<FakeAgentServer>(dir_ + "/agent.sock");
  models::Config out = conf;
  out.Authenticated = false;
  agent_->On("Daemon.GetAgentState", Reply(StateReply(false, out, "Stopped")));
  agent_->Start();
  EXPECT_TRUE(app_->PullAgentState());
  EXPECT_EQ(EventCount("dataUpdated"), 2);
  EXPECT_EQ(app_->GetAgentState().AppState.Tunnel, "Stopped");
  EXPECT_EQ(nlohmann::json::parse(app_->Config())["Authenticated"], false);
}

TEST_F(BridgeTest, AReplyMissingAKeyClearsThatFieldAndSendsNoEvent) {
  const models::Config conf = AgentConfigFixture();
  agent_->On("Daemon.GetAgentState", Reply(StateReply(true, conf)));
  agent_->Start();
  ASSERT_TRUE(app_->PullAgentState());
  Map partial = StateReply(true, conf);
  partial.erase("WgPeers");
  agent_->On("Daemon.GetAgentState", Reply(partial));
  EXPECT_FALSE(app_->PullAgentState());
  EXPECT_TRUE(app_->GetAgentState().WgPeers.empty());
  EXPECT_EQ(app_->GetAgentState().Peers.size(), 2u);
  EXPECT_EQ(EventCount("dataUpdated"), 1);
}

TEST_F(BridgeTest, SecretsNeverReachThePages) {
  agent_->On("Daemon.GetAgentState", Reply(StateReply(true, AgentConfigFixture())));
  agent_->Start();
  ASSERT_TRUE(app_->PullAgentState());
  for (const char* method : {"GetAgentState", "Config"}) {
    SCOPED_TRACE(method);
    auto r = app_->Invoke(method, nlohmann::json::array());
    ASSERT_TRUE(r.ok());
    const std::string text = r->is_string() ? r->get<std::string>() : r->dump();
    EXPECT_EQ(text.find("private-key-secret"), std::string::npos);
    EXPECT_EQ(text.find("token-secret"), std::string::npos);
    EXPECT_EQ(text.find("psk-secret"), std::string::npos);
    EXPECT_NE(text.find("laptop.mesh"), std::string::npos);
  }
}

TEST_F(BridgeTest, EveryFlaggedSecretStaysOutOfThePages) {
  // The agent answers with every secret, as it does when the program runs as root or as a member
  // of the operator group. Every text field holds a marker; the field tables say which are
  // secrets.
  models::AgentState st;
  models::testing::Marked all = models::testing::MarkAll(st, "st");
  const models::testing::Marked conf = models::testing::MarkAll(st.Config, "cf");
  std::vector<std::string> secrets = all.secrets;
  secrets.insert(secrets.end(), conf.secrets.begin(), conf.secrets.end());
  agent_->On("Daemon.GetAgentState", Reply({{"Authenticated", Value(true)},
                                            {"AuthToken", Value(st.AuthToken)},
                                            {"AppState", Value::Of(st.AppState)},
                                            {"Peers", Value::Of(st.Peers)},
                                            {"WgPeers", Value::Of(st.WgPeers)},
                                            {"Config", Value::Of(st.Config)}}));
  agent_->Start();
  ASSERT_TRUE(app_->PullAgentState());
  using models::testing::FoundIn;
  for (const char* method : {"GetAgentState", "Config"}) {
    SCOPED_TRACE(method);
    auto r = app_->Invoke(method, nlohmann::json::array());
    ASSERT_TRUE(r.ok());
    const std::string text = r->is_string() ? r->get<std::string>() : r->dump();
    EXPECT_EQ(FoundIn(text, secrets), std::vector<std::string>{});
    EXPECT_EQ(FoundIn(text, conf.plain), conf.plain);
  }
}

TEST_F(BridgeTest, ARefusalSaysWhatNeedsTheGroupAndHowToJoinIt) {
  for (const char* m : {"Daemon.LoginCentral", "Daemon.TunnelControl", "Daemon.TunnelAutoStart",
                        "Daemon.Logout", "Daemon.UpdateAlerts", "Daemon.SetRelays", "Daemon.RunAgentTask"}) {
    // The text the agent's server gives a caller outside root and the operator group.
    agent_->On(m, [m](const Map&, Map&) -> Status {
      return Error("rpc: permission denied for " + std::string(m) +
                   ": only root and the operator group may call it");
    });
  }
  agent_->On("Daemon.GetConfig", Reply({{"config", Value(std::string("{}"))}}));
  agent_->Start();
  std::vector<nlohmann::json> notices;
  AppOptions o;
  o.rpc = rpc_.get();
  o.user_name = "bob";
  o.emit = [&](const std::string& name, const nlohmann::json& arg) {
    if (name == "refused") notices.push_back(arg);
  };
  o.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.0.2.1"};
  };
  App bob(std::move(o));
  const std::string notice = GroupNotice("bob");
  for (const std::string part :
       {"group \"tavrolin\"", "can see the status", "\"sudo tavrolin install\" as bob",
        "\"usermod -aG tavrolin bob\"", "log out and log in again"}) {
    EXPECT_NE(notice.find(part), std::string::npos) << part;
  }

  // The sign-in page gets the notice instead of "Could not connect".
  auto login = bob.GoLogin(models::Credentials{"bob", "pw"});
  EXPECT_EQ(login,
            (nlohmann::json{{"Authenticated", false}, {"Error", "not permitted"}, {"Message", notice}}));
  EXPECT_TRUE(notices.empty());

  // Each refused action tells the pages once.
  const std::vector<std::pair<std::string, std::function<void()>>> actions = {
      {"tunnelstart", [&] { bob.GoAction("tunnelstart"); }},
      {"tunnelstop", [&] { bob.GoAction("tunnelstop"); }},
      {"autostarton", [&] { bob.GoAction("autostarton"); }},
      {"logout", [&] { bob.GoAction("logout"); }},
      {"alerts",
       [&] {
         bob.UpdateAlerts({{"Enabled", true}, {"URL", "https://hook.test"}});
       }},
      {"relays",
       [&] {
         bob.UpdateRelays(RelayFormData{"relay.mesh", "a.example"});
       }},
      {"relay switch", [&] { bob.RelayHostEnable(true, ""); }},
  };
  for (const auto& [name, act] : actions) {
    notices.clear();
    act();
    ASSERT_EQ(notices.size(), 1u) << name;
    EXPECT_EQ(notices[0], notice) << name;
  }

  // An agent that is down is no refusal: the old answer, no notice.
  agent_.reset();
  notices.clear();
  EXPECT_EQ(bob.GoLogin(models::Credentials{"bob", "pw"})["Error"], "agent unavailable");
  bob.GoAction("tunnelstart");
  EXPECT_TRUE(notices.empty());
}

TEST_F(BridgeTest, ConfigBeforeTheFirstPollAsksTheAgent) {
  agent_->On("Daemon.GetAgentState", Reply(StateReply(true, AgentConfigFixture())));
  agent_->Start();
  auto conf = nlohmann::json::parse(app_->Config());
  EXPECT_EQ(conf["Authenticated"], true);
  EXPECT_EQ(conf["NodeName"], "laptop");
}

TEST_F(BridgeTest, ActionsReachTheAgentOnce) {
  agent_->Start();
  struct Case {
    const char* action;
    const char* method;  // nullptr: no agent call
    const char* key;
    Value value;
  };
  const Case cases[] = {
      {"tunnelstart", "Daemon.TunnelControl", "Command", Value("start")},
      {"tunnelstop", "Daemon.TunnelControl", "Command", Value("stop")},
      {"autostarton", "Daemon.TunnelAutoStart", "Value", Value(true)},
      {"autostartoff", "Daemon.TunnelAutoStart", "Value", Value(false)},
      {"logout", "Daemon.Logout", nullptr, Value()},
      {"reboot", nullptr, nullptr, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    agent_->ClearCalls();
    EXPECT_EQ(app_->GoAction(c.action), c.action);
    auto calls = agent_->Calls();
    if (c.method == nullptr) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.method);
    if (c.key != nullptr) {
      EXPECT_EQ(calls[0].second.at(c.key), c.value);
    }
  }
}

TEST_F(BridgeTest, RelayUpdatesStartFromTheAgentsConfiguration) {
  std::string config_json = nlohmann::json(AgentConfigFixture()).dump();
  agent_->On("Daemon.GetConfig", Reply({{"config", Value(config_json)}}));
  agent_->Start();
  app_->UpdateRelays(RelayFormData{"relay.mesh", "a.example,b.example"});
  auto sets = agent_->CallsOf("Daemon.SetRelays");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(rpc::Get<std::vector<models::Relay>>(sets[0].second, "Relays")->empty());
  auto relays = *rpc::Get<std::vector<models::Relay>>(sets[1].second, "Relays");
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0], (models::Relay{"relay.mesh", "a.example", "192.0.2.1/32", true}));
  EXPECT_EQ(relays[1].Subnet, "192.0.2.2/32");
  auto syncs = agent_->CallsOf("Daemon.RunAgentTask");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].second.at("Task"), Value("sync"));

  // "none" clears every relay, and still asks for one sync.
  agent_->ClearCalls();
  app_->UpdateRelays(RelayFormData{"none", ""});
  sets = agent_->CallsOf("Daemon.SetRelays");
  ASSERT_FALSE(sets.empty());
  for (auto& s : sets) EXPECT_TRUE(rpc::Get<std::vector<models::Relay>>(s.second, "Relays")->empty());
  EXPECT_EQ(agent_->CallsOf("Daemon.RunAgentTask").size(), 1u);
}

TEST_F(BridgeTest, AlertsComeNewestFirstAndHookSettingsTakeAnyKeyCase) {
  models::Alert older{
      .ID = "1", .Event = 1, .Short = "up", .Created = timefmt::Time(std::chrono::seconds(100))};
  models::Alert newer{
      .ID = "2", .Event = 2, .Short = "down", .Created = timefmt::Time(std::chrono::seconds(200))};
  agent_->On("Daemon.GetAlerts", Reply({{"Alerts", Value::Of(std::vector<models::Alert>{older, newer})}}));
  agent_->Start();
  auto alerts = app_->GetAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].ID, "2");

  app_->UpdateAlerts(
      {{"enabled", true}, {"url", "https://hook.test.invalid/x"}, {"APIKEY", "k"}, {"types", "Client"}});
  auto calls = agent_->CallsOf("Daemon.UpdateAlerts");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*rpc::Get<models::Alerts>(calls[0].second, "Alerts"),
            (models::Alerts{true, "https://hook.test.invalid/x", "k", "Client"}));
  // A value of the wrong type sends nothing.
  app_->UpdateAlerts({{"Enabled", "yes"}});
  EXPECT_EQ(agent_->CallsOf("Daemon.UpdateAlerts").size(), 1u);

  agent_->Stop();
  EXPECT_TRUE(app_->GetAlerts().empty());
}

TEST_F(BridgeTest, OnlyWebAddressesAreOpenedOutside) {
  std::vector<std::string> opened;
  AppOptions o;
  o.rpc = rpc_.get();
  o.open_url = [&opened](const std::string& u) { opened.push_back(u); };
  App app(std::move(o));
  EXPECT_TRUE(app.Invoke("OpenURL", nlohmann::json::array({"https://cfg.test.invalid/"})).ok());
  EXPECT_FALSE(app.Invoke("OpenURL", nlohmann::json::array({"file:///etc/passwd"})).ok());
  EXPECT_FALSE(app.Invoke("OpenURL", nlohmann::json::array({"javascript:alert(1)"})).ok());
  EXPECT_EQ(opened, std::vector<std::string>{"https://cfg.test.invalid/"});
}

TEST(AppServiceTest, AnswersTheAgentOnAFreshSocket) {
  rpc::RegisterTypes();
  ::tavrolin::testing::TempDir tmp("tav-appsvc");
  const std::string dir = tmp.path();
  const std::string sock = dir + "/client.sock";
  // A stale file from a crashed run is replaced.
  std::ofstream(sock) << "stale";
  std::atomic<rpc::Server*> server{nullptr};
  std::thread t([&] { EXPECT_TRUE(RunAppRpcServer(sock, [&](rpc::Server& s) { server = &s; }).ok()); });
  while (server.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto changed = rpcclient::CallUnix("App.ConfigChanged", {{"anything", Value(1)}}, sock, false);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(changed->empty());
  EXPECT_TRUE(rpcclient::CallUnix("App.OpenWindow", {{"Command", Value("show")}}, sock, false).ok());
  EXPECT_FALSE(rpcclient::CallUnix("App.OpenWindow", {}, sock, false).ok());
  EXPECT_FALSE(rpcclient::CallUnix("App.OpenWindow", {{"Command", Value(3)}}, sock, false).ok());

  server.load()->Close();
  t.join();
  EXPECT_FALSE(std::filesystem::exists(sock));
  std::filesystem::remove_all(dir);
}

TEST(AppLockTest, SecondHolderIsRefusedAndLinksAreNotFollowed) {
  ::tavrolin::testing::TempDir tmp("tav-lock");
  const std::string dir = tmp.path();
  AppLock first(dir), second(dir);
  ASSERT_TRUE(first.GetAppLock("tavrolin").ok());
  auto st = second.GetAppLock("tavrolin");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "another instance of the app is already running");
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/tavrolin.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_TRUE(first.ReleaseAppLock().ok());
  EXPECT_TRUE(second.GetAppLock("tavrolin").ok());
  EXPECT_TRUE(second.ReleaseAppLock().ok());
  EXPECT_TRUE(second.ReleaseAppLock().ok());  // nothing held

  std::filesystem::create_symlink(dir + "/target", dir + "/planted.lock");
  AppLock third(dir);
  EXPECT_FALSE(third.GetAppLock("planted").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/target"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrolin::app
