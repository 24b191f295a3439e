#include "client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "rpc/registry.h"
#include "rpc/server.h"
#include "support/fake_agent_server.h"
#include "support/temp_dir.h"

namespace tavrolin::client {
namespace {

using rpc::Map;
using rpc::Value;
using testing::Fail;
using testing::FakeAgentServer;
using testing::Reply;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rpc::RegisterTypes(); }

  void SetUp() override {
    // The fake agent runs as whoever runs the tests.
    ::setenv("TAVROLIN_ALLOW_NONROOT_AGENT", "1", 1);
    config_ =
        std::make_unique<models::ConfigManager>(dir_ + "/config.json", [] { return std::string("guid-1"); });
    std::unique_lock lock(config_->ConfigLock);
    config_->InitializeWhileLocked();
    models::Config* live = config_->GetConfigInstance();
    live->ConfigServer = "https://cfg.test.invalid";
    live->AccountID = "acct-7";
    rpc_ = std::make_unique<rpcclient::RPCClient>(dir_ + "/agent.sock", dir_ + "/client.sock");
    calls_ = std::make_unique<AgentCalls>(*rpc_, *config_);
    agent_ = std::make_unique<FakeAgentServer>(dir_ + "/agent.sock", rpc::Access::Privileged);
  }
  void TearDown() override {
    agent_.reset();
    ::unsetenv("TAVROLIN_ALLOW_NONROOT_AGENT");
  }

  models::Config Live() { return config_->GetConfigCopyClient(); }

  ::tavrolin::testing::TempDir tmp_{"tav-client"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<models::ConfigManager> config_;
  std::unique_ptr<rpcclient::RPCClient> rpc_;
  std::unique_ptr<AgentCalls> calls_;
  std::unique_ptr<FakeAgentServer> agent_;
};

TEST_F(ClientTest, LoginAgentStoresTheLoginInMemory) {
  agent_->On("Daemon.LoginCentral",
             Reply({{"Authenticated", Value(true)}, {"AuthToken", Value("tok-1")}, {"Error", Value("")}}));
  agent_->Start();
  auto r = calls_->LoginAgent("alice", "pw");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "Daemon.LoginCentral");
  EXPECT_EQ(calls[0].second.size(), 2u);
  EXPECT_EQ(*rpc::Get<std::string>(calls[0].second, "Username"), "alice");
  EXPECT_EQ(*rpc::Get<std::string>(calls[0].second, "Password"), "pw");
  EXPECT_EQ(Live().Username, "alice");
  EXPECT_EQ(Live().AuthToken, "tok-1");
  EXPECT_TRUE(Live().Authenticated);
}

TEST_F(ClientTest, LoginAgentRepliesThatDoNotAuthenticate) {
  struct Case {
    std::string name;
    Map reply;
    bool authenticated;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"refused", {{"Authenticated", Value(false)}, {"Error", Value("bad password")}}, false, ""},
      {"no Authenticated", {{"AuthToken", Value("x")}}, false, ""},
      {"Authenticated not a bool", {{"Authenticated", Value("true")}, {"AuthToken", Value("x")}}, false, ""},
      {"token not text", {{"Authenticated", Value(true)}, {"AuthToken", Value(5)}}, true, ""},
  };
  for (const auto& c : cases) {
    {
      std::unique_lock lock(config_->ConfigLock);
      config_->GetConfigInstance()->Authenticated = false;
      config_->GetConfigInstance()->AuthToken = "before";
    }
    FakeAgentServer agent(dir_ + "/agent-" + std::to_string(&c - cases.data()) + ".sock",
                          rpc::Access::Privileged);
    agent.On("Daemon.LoginCentral", Reply(c.reply));
    agent.Start();
    rpcclient::RPCClient rpc(dir_ + "/agent-" + std::to_string(&c - cases.data()) + ".sock",
                             dir_ + "/c.sock");
    AgentCalls calls(rpc, *config_);
    auto r = calls.LoginAgent("bob", "pw");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.authenticated) << c.name;
    EXPECT_EQ(Live().Authenticated, c.authenticated) << c.name;
    EXPECT_EQ(Live().AuthToken, c.authenticated ? c.token : "before") << c.name;
  }
}

TEST_F(ClientTest, LoginAgentWithoutPasswordMakesNoCall) {
  agent_->Start();
  auto r = calls_->LoginAgent("alice", "");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(agent_->Calls().empty());
  EXPECT_FALSE(Live().Authenticated);
}

TEST_F(ClientTest, LoginErrorsAndTheHtmlAnswerSubstitution) {
  struct Case {
    std::string agent_error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"invalid character '<' looking for beginning of value",
       "failed to contact server https://cfg.test.invalid"},
      {"login failed", "login failed"},
      {"no config server defined ''", "no config server defined ''"},
  };
  for (const auto& c : cases) {
    agent_->Stop();
    agent_ = std::make_unique<FakeAgentServer>(dir_ + "/agent.sock", rpc::Access::Privileged);
    agent_->On("Daemon.LoginCentral", Fail(c.agent_error));
    agent_->Start();
    auto login = calls_->LoginAgent("alice", "pw");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().message(), c.want);
    auto edge = calls_->LoginEdgeUI("tech", "pw");
    ASSERT_FALSE(edge.ok());
    EXPECT_EQ(edge.error().message(), c.want);
    EXPECT_FALSE(Live().Authenticated);
  }
}

TEST_F(ClientTest, LoginWithNoAgentReturnsTheConnectionError) {
  auto r = calls_->LoginAgent("alice", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
}

TEST_F(ClientTest, LoginEdgeUIChecksOnlyAndSendsTheAccount) {
  agent_->On("Daemon.LoginCentral", Reply({{"Authenticated", Value(true)}, {"AuthToken", Value("")}}));
  agent_->Start();
  auto empty = calls_->LoginEdgeUI("tech", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "password required");
  EXPECT_TRUE(agent_->Calls().empty());

  auto r = calls_->LoginEdgeUI("tech", "pw");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const Map& args = calls[0].second;
  EXPECT_EQ(args.size(), 5u);
  EXPECT_EQ(*rpc::Get<std::string>(args, "Username"), "tech");
  EXPECT_EQ(*rpc::Get<std::string>(args, "Password"), "pw");
  EXPECT_EQ(*rpc::Get<std::string>(args, "Account"), "acct-7");
  EXPECT_EQ(*rpc::Get<std::string>(args, "Role"), "Tech");
  EXPECT_TRUE(*rpc::Get<bool>(args, "AuthOnly"));
  // The device's own login is untouched.
  EXPECT_FALSE(Live().Authenticated);
  EXPECT_EQ(Live().Username, "");
}

TEST_F(ClientTest, LogoutClearsTheLoginOrPrintsTheError) {
  {
    std::unique_lock lock(config_->ConfigLock);
    auto* live = config_->GetConfigInstance();
    live->Username = "alice";
    live->AuthToken = "tok";
    live->Authenticated = true;
  }
  // Agent stopped: the error is printed and the login stays.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(calls_->Logout());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "dial unix " + dir_ + "/agent.sock: connect: no such file or directory\n");
  EXPECT_TRUE(Live().Authenticated);

  agent_->Start();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(calls_->Logout());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device is NOT authenticated\n");
  EXPECT_FALSE(Live().Authenticated);
  EXPECT_EQ(Live().AuthToken, "");
  EXPECT_EQ(Live().Username, "");
  ASSERT_EQ(agent_->Calls().size(), 1u);
  EXPECT_EQ(agent_->Calls()[0].first, "Daemon.Logout");
}

TEST_F(ClientTest, ConfigViewComesFromTheAgentAndFromTheFileOnlyWithoutIt) {
  // Agent stopped, file readable: the file.
  ASSERT_TRUE(config_->Save().ok());
  auto view = calls_->GetConfigView();
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_FALSE(view->from_agent);
  EXPECT_EQ(view->config.ConfigServer, "https://cfg.test.invalid");

  // Agent running: its document, even where the file says otherwise.
  models::Config held = models::NewConfigWithGUID("guid-agent");
  held.NodeName = "from-agent";
  held.Alerts = {true, "https://hook.test.invalid/x", "", "Client"};
  agent_->On("Daemon.GetConfig", Reply({{"config", models::EncodeConfigFile(held)}}));
  agent_->Start();
  view = calls_->GetConfigView();
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_TRUE(view->from_agent);
  EXPECT_EQ(view->config, held);

  // An agent that answers with an error is not bypassed through the file.
  agent_->On("Daemon.GetConfig", Fail("rpc: permission denied for Daemon.GetConfig"));
  view = calls_->GetConfigView();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().message(), "rpc: permission denied for Daemon.GetConfig");
  agent_->On("Daemon.GetConfig", Reply({}));
  EXPECT_FALSE(calls_->GetConfigView().ok());

  // Agent stopped and nothing readable: said so, never defaults.
  agent_->Stop();
  std::filesystem::remove(dir_ + "/config.json");
  view = calls_->GetConfigView();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(
      view.error().message().rfind("Tavrolin Agent is not running (dial unix " + dir_ + "/agent.sock", 0), 0u)
      << view.error().message();
  EXPECT_TRUE(AgentUnreachable(Error("dial unix /x: connect: connection refused")));
  EXPECT_FALSE(AgentUnreachable(Error("rpc: call of Daemon.GetConfig timed out")));
  EXPECT_TRUE(Refused(
      Error("rpc: permission denied for Daemon.Logout: only root and the operator group may call it")));
}

TEST_F(ClientTest, CheckLastContact) {
  const auto handshake = timefmt::Time(std::chrono::seconds(1730794260));
  agent_->On("Daemon.GetPeerLastContact", [&](const Map& args, Map& reply) {
    auto key = rpc::Get<std::string>(args, "PublicKey");
    if (!key.ok()) return Status(key.error());
    if (*key == "known=") reply["LastContact"] = Value(handshake);
    if (*key == "weird=") reply["LastContact"] = Value("yesterday");
    return Ok();
  });

  // Agent stopped: the error is printed and "now" comes back.
  ::testing::internal::CaptureStdout();
  auto before = timefmt::Now();
  auto t = calls_->CheckLastContact("known=");
  auto after = timefmt::Now();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no such file or directory"), std::string::npos);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  agent_->Start();
  EXPECT_EQ(calls_->CheckLastContact("known="), handshake);
  before = timefmt::Now();
  t = calls_->CheckLastContact("weird=");
  EXPECT_GE(t, before);
  EXPECT_LE(t, timefmt::Now());
}

TEST_F(ClientTest, CommandsSendTheirArguments) {
  agent_->On("Daemon.SetRelays", [](const Map& args, Map& reply) {
    auto relays = rpc::Get<std::vector<models::Relay>>(args, "Relays");
    if (!relays.ok()) return Status(Error("error converting relays"));
    reply["config"] = Value("{}");
    return Ok();
  });
  agent_->Start();
  const std::vector<models::Relay> relays = {{"relay.mesh", "10.1.0.0/16", "10.1.0.0/16", true},
                                             {"relay.mesh", "db.lan", "192.168.1.5/32", false}};
  EXPECT_TRUE(calls_->RunAgentSync().ok());
  EXPECT_TRUE(calls_->UpdateRelaysOnAgent(relays).ok());
  EXPECT_TRUE(calls_->UpdateRelayOnAgent(true).ok());
  EXPECT_TRUE(calls_->TunnelControl("START").ok());
  EXPECT_TRUE(calls_->TunnelControl("Stop").ok());
  EXPECT_TRUE(calls_->TunnelAutoStart(false).ok());

  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].first, "Daemon.RunAgentTask");
  EXPECT_EQ(*rpc::Get<std::string>(calls[0].second, "Task"), "sync");
  EXPECT_EQ(calls[1].first, "Daemon.SetRelays");
  EXPECT_EQ(*rpc::Get<std::vector<models::Relay>>(calls[1].second, "Relays"), relays);
  EXPECT_EQ(calls[2].first, "Daemon.SetRelay");
  EXPECT_TRUE(*rpc::Get<bool>(calls[2].second, "Relay"));
  EXPECT_EQ(calls[3].first, "Daemon.TunnelControl");
  EXPECT_EQ(*rpc::Get<std::string>(calls[3].second, "Command"), "start");
  EXPECT_EQ(*rpc::Get<std::string>(calls[4].second, "Command"), "stop");
  EXPECT_EQ(calls[5].first, "Daemon.TunnelAutoStart");
  EXPECT_FALSE(*rpc::Get<bool>(calls[5].second, "Value"));
}

TEST_F(ClientTest, CommandErrorsComeBackUnchanged) {
  agent_->On("Daemon.RunAgentTask", Fail("RunAgentTask: missing command"));
  agent_->On("Daemon.SetRelays", Fail("error converting relays"));
  agent_->On("Daemon.SetRelay", Fail("error converting relaying"));
  agent_->On("Daemon.TunnelControl", Fail("wireguard-go failed"));
  agent_->On("Daemon.TunnelAutoStart", Fail("TunnelAutoStart: missing command"));
  agent_->Start();
  EXPECT_EQ(calls_->RunAgentSync().error().message(), "RunAgentTask: missing command");
  EXPECT_EQ(calls_->UpdateRelaysOnAgent({}).error().message(), "error converting relays");
  EXPECT_EQ(calls_->UpdateRelayOnAgent(false).error().message(), "error converting relaying");
  EXPECT_EQ(calls_->TunnelControl("start").error().message(), "wireguard-go failed");
  EXPECT_EQ(calls_->TunnelAutoStart(true).error().message(), "TunnelAutoStart: missing command");
}

}  // namespace
}  // namespace tavrolin::client
