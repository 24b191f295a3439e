#include "screens/screens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "unit/screens/fixture.h"

namespace tavrolin::testing {
namespace {
using namespace std::chrono_literals;

class StatusScreen : public ScreenFixture {};

TEST_F(StatusScreen, Golden) {
  struct Case {
    const char* name;
    std::function<void(StatusScreen&)> setup;
    std::string search;
    const char* golden;
    int status = screens::kExitOk;  // the screen's exit status
  } cases[] = {
      {"full", [](StatusScreen& f) { f.AgentUp(State("Running", "Running")); }, "", "status_full.txt"},
      {"search in private name", [](StatusScreen& f) { f.AgentUp(State("Running", "Running")); }, "alpha",
       "status_search_alpha.txt"},
      {"search matching nothing", [](StatusScreen& f) { f.AgentUp(State("Running", "Running")); }, "zzz",
       "status_search_none.txt"},
      // Drawn from the file: the command fails, so that scripts see the agent is not running.
      {"agent down", [](StatusScreen&) {}, "", "status_agent_down.txt", screens::kExitFailed},
      {"service not installed", [](StatusScreen& f) { f.AgentUp(State("Unknown", "Stopped")); }, "",
       "status_not_installed.txt"},
      {"no account",
       [](StatusScreen& f) {
         auto c = FixtureConfig();
         c.Authenticated = false;
         f.WriteConfig(c);
         f.ServeConfig(c);
         f.AgentUp(State("Running", "Stopped"));
       },
       "", "status_no_account.txt"},
      {"internet lost",
       [](StatusScreen& f) {
         f.internet = false;
         f.AgentUp(State("Running", "Stopped"));
       },
       "", "status_offline.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    agent = FakeAgentClient();
    internet = true;
    WriteConfig(FixtureConfig());
    // A running agent hands out its own document; the screen drawn from it succeeds.
    if (c.status == screens::kExitOk) ServeConfig(FixtureConfig());
    c.setup(*this);
    EXPECT_EQ(screens::Status(env, c.search), c.status);
    EXPECT_EQ(out.str(), Golden(c.golden));
  }
}

// Both sides wait (up to 5 s) for the other to have started: only a check that runs while the agent
// answers lets both see each other.
struct Overlap {
  std::mutex mu;
  std::condition_variable cv;
  bool agent_asked = false, check_started = false;
  bool Meet(bool& mine, const bool& theirs) {
    std::unique_lock lock(mu);
    mine = true;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return theirs; });
  }
};

TEST_F(StatusScreen, InternetIsCheckedWhileTheAgentAnswers) {
  for (auto* screen : {&screens::Status, &screens::StatusJSON}) {
    out.str("");
    AgentUp(State("Running", "Running"));
    Overlap o;
    std::atomic<bool> check_saw_agent{false}, agent_saw_check{false};
    env.internet_up = [&](std::stop_token) {
      check_saw_agent = o.Meet(o.check_started, o.agent_asked);
      return true;
    };
    const std::string config = models::EncodeConfigFile(FixtureConfig());
    agent.On("Daemon.GetConfig", [&](const rpc::Map&) -> Result<rpc::Map> {
      agent_saw_check = o.Meet(o.agent_asked, o.check_started);
      return rpc::Map{{"config", config}};
    });
    EXPECT_EQ(screen(env, ""), 0);
    EXPECT_TRUE(check_saw_agent);
    EXPECT_TRUE(agent_saw_check);
  }
  EXPECT_NE(out.str().find("\"internet\": \"Online\""), std::string::npos) << out.str();
}

TEST_F(StatusScreen, NoViewStopsTheInternetCheck) {
  agent = FakeAgentClient();
  manager = std::make_unique<models::ConfigManager>((dir_ / "none" / "config.json").string());
  env.config = manager.get();
  for (auto* screen : {&screens::Status, &screens::StatusJSON}) {
    out.str("");
    // A check that would wait for ever on the network; the screen must stop it, not wait it out.
    std::atomic<bool> stopped{false};
    env.internet_up = [&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      stopped = cv.wait_for(lock, stop, 30s, [] { return false; }) || stop.stop_requested();
      return true;
    };
    EXPECT_EQ(screen(env, ""), 1);
    EXPECT_TRUE(stopped);
    EXPECT_NE(out.str().find("Tavrolin Agent is not running"), std::string::npos) << out.str();
  }
}

TEST_F(StatusScreen, PeersAreAskedForOnlyWhileTheTunnelRuns) {
  AgentUp(State("Running", "Stopped"));
  EXPECT_EQ(screens::Status(env, ""), screens::kExitOk);
  EXPECT_EQ(agent.Methods(), (std::vector<std::string>{"Daemon.GetConfig", "Daemon.GetAppState"}));
  EXPECT_EQ(out.str().find("laptop"), std::string::npos);
}

TEST_F(StatusScreen, LongNameIsCutTo35WithDots) {
  auto peer = AgentPeer(std::string(40, 'n'), "", "long.mesh.test", "100.64.0.9/32", true, false, false);
  agent.Reply("Daemon.GetAppState", {{"AppState", rpc::Value::Of(State("Running", "Running"))}});
  agent.Reply("Daemon.GetCurrentPeers", {{"Peers", rpc::Value::Of(std::vector<models::Peer>{peer})}});
  EXPECT_EQ(screens::Status(env, ""), screens::kExitOk);
  // The cut name is 35 wide, so it pushes the right-aligned columns over.
  EXPECT_NE(
      out.str().find(std::string(32, 'n') + "..." + std::string(41 - 14, ' ') + "long.mesh.test     ok\n"),
      std::string::npos)
      << out.str();
}

TEST_F(StatusScreen, ReplyWithoutPeersShowsNoRows) {
  agent.Reply("Daemon.GetAppState", {{"AppState", rpc::Value::Of(State("Running", "Running"))}});
  agent.Reply("Daemon.GetCurrentPeers", {{"Other", "x"}});
  EXPECT_EQ(screens::Status(env, ""), screens::kExitOk);
  EXPECT_NE(out.str().find("office-pc.mesh.test     on\n\nRelay destinations via"), std::string::npos)
      << out.str();
}

// A WireGuard device handle serving a fixed device list, or failing.
class FakeWg final : public sys::WgDevice {
 public:
  explicit FakeWg(Result<std::vector<sys::WgDeviceInfo>> devices) : devices_(std::move(devices)) {}
  Result<sys::WgDeviceInfo> Device(const std::string& name) override { return Error("not used"); }
  Result<std::vector<sys::WgDeviceInfo>> Devices() override { return devices_; }
  Status ConfigureDevice(const std::string&, const sys::WgConfig&) override { return Error("not used"); }

 private:
  Result<std::vector<sys::WgDeviceInfo>> devices_;
};

sys::WgPeer WgPeerOf(int key, const char* endpoint, std::chrono::seconds ago, int64_t rx, int64_t tx,
                     std::vector<const char*> allowed, timefmt::Time now) {
  sys::WgPeer p;
  p.public_key.fill(static_cast<uint8_t>(key));
  if (endpoint != nullptr) p.endpoint = sys::Endpoint::Parse(endpoint);
  if (ago.count() >= 0) p.last_handshake = now - ago;
  p.rx_bytes = rx;
  p.tx_bytes = tx;
  for (const char* a : allowed) p.allowed_ips.push_back(*sys::IpPrefix::Parse(a));
  return p;
}

class WireGuardScreens : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    sys::WgDeviceInfo dev;
    dev.name = "twg0";
    dev.listen_port = 51820;
    dev.public_key.fill(7);
    // Device order: the hub first, then peers in no particular order.
    dev.peers = {
        WgPeerOf(1, "203.0.113.1:51820", 3723s, 1536, 512, {"100.64.0.0/24"}, now),
        WgPeerOf(2, "192.168.1.20:51820", 245s, 1048576, 1023, {"100.64.0.3/32"}, now),
        WgPeerOf(9, nullptr, -1s, 0, 0, {}, now),
        WgPeerOf(3, "192.168.1.30:51820", 0s, 1073741824, 1024, {"100.64.0.4/32", "192.168.50.0/24"}, now)};
    dev.peers[0].persistent_keepalive = 25s;
    Serve(std::vector<sys::WgDeviceInfo>{dev});
  }
  void Serve(Result<std::vector<sys::WgDeviceInfo>> devices) {
    env.open_wg = [devices]() -> Result<std::unique_ptr<sys::WgDevice>> {
      return std::unique_ptr<sys::WgDevice>(std::make_unique<FakeWg>(devices));
    };
  }
};

TEST_F(WireGuardScreens, JsonListsTheSamePeersWithoutKeysThatAreSecret) {
  sys::WgDeviceInfo dev;
  dev.name = "twg0";
  dev.listen_port = 51820;
  dev.public_key.fill(7);
  dev.private_key.fill(8);
  dev.peers = {WgPeerOf(1, "203.0.113.1:51820", 3723s, 1536, 512, {"100.64.0.0/24"}, now),
               WgPeerOf(3, nullptr, -1s, 0, 0, {"100.64.0.4/32", "192.168.50.0/24"}, now),
               WgPeerOf(2, "192.168.1.20:51820", 0s, 7, 9, {"100.64.0.3/32"}, now)};
  dev.peers[0].preshared_key.fill(5);
  dev.peers[0].persistent_keepalive = 25s;
  Serve(std::vector<sys::WgDeviceInfo>{dev});
  screens::StatusWGJSON(env, "");
  for (int secret : {8, 5}) EXPECT_EQ(out.str().find(KeyText(secret)), std::string::npos) << secret;
  auto doc = nlohmann::json::parse(out.str());
  ASSERT_EQ(doc["interfaces"].size(), 1u);
  const auto& d = doc["interfaces"][0];
  EXPECT_EQ(d["name"], "twg0");
  EXPECT_EQ(d["public_key"], KeyText(7));
  EXPECT_EQ(d["address"], "100.64.0.2");
  std::vector<std::string> names;
  for (const auto& p : d["peers"]) names.push_back(p["private_dns"]);
  EXPECT_EQ(names, (std::vector<std::string>{"hub1.mesh.test", "alpha-nas.mesh.test", "laptop.mesh.test"}));
  EXPECT_EQ(d["peers"][0]["endpoint"], "203.0.113.1:51820");
  EXPECT_EQ(d["peers"][0]["persistent_keepalive"], 25);
  EXPECT_EQ(d["peers"][0]["latest_handshake"], "2024-11-05T08:03:04Z");
  EXPECT_EQ(d["peers"][1]["endpoint"], nullptr);
  EXPECT_EQ(d["peers"][1]["latest_handshake"], nullptr);
  EXPECT_EQ(d["peers"][1]["allowed_ips"], (nlohmann::json{"100.64.0.4/32", "192.168.50.0/24"}));
  EXPECT_EQ(d["peers"][2]["rx_bytes"], 7);

  out.str("");
  screens::StatusWGJSON(env, "laptop");
  EXPECT_EQ(nlohmann::json::parse(out.str())["interfaces"][0]["peers"].size(), 1u);
}

TEST_F(WireGuardScreens, TablesSortedByNameWithTheFirstPeerKept) {
  screens::StatusWG(env, "");
  EXPECT_EQ(out.str(), Golden("wg.txt"));
  out.str("");
  screens::StatusWGF(env, "");
  EXPECT_EQ(out.str(), Golden("wgf.txt"));
  out.str("");
  screens::StatusWG1(env, "");
  EXPECT_EQ(out.str(), Golden("wg1.txt"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(WireGuardScreens, SearchMatchesAddressNameOrEndpoint) {
  screens::StatusWG(env, "192.168.1.3");  // endpoint of alpha-nas only
  EXPECT_EQ(out.str(), Golden("wg_search.txt"));
}

TEST_F(WireGuardScreens, NoDevices) {
  Serve(std::vector<sys::WgDeviceInfo>{});
  screens::StatusWG(env, "");
  EXPECT_EQ(out.str(), "No WireGuard interfaces found\n");
}

TEST_F(WireGuardScreens, UnusableInterfaceEndsWithStatusOne) {
  for (auto view : {screens::StatusWG, screens::StatusWGF, screens::StatusWG1}) {
    err.str("");
    Serve(Error("operation not permitted"));
    try {
      view(env, "");
      ADD_FAILURE() << "no exit";
    } catch (const screens::ExitRequest& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(err.str(), "2024/11/05 09:05:07 operation not permitted\n");
  }
  env.open_wg = []() -> Result<std::unique_ptr<sys::WgDevice>> {
    return Error("netlink: permission denied");
  };
  EXPECT_THROW(screens::StatusWG(env, ""), screens::ExitRequest);
}

TEST_F(StatusScreen, JsonCarriesTheScreensStateWithoutSecrets) {
  // The agent hands a privileged caller the document with its secrets; none may reach the output.
  AgentUp(State("Running", "Running"));
  EXPECT_EQ(screens::StatusJSON(env, ""), 0);
  std::string text = out.str();
  for (const std::string& secret : {std::string("tok-123"), std::string("k-secret"), KeyText(8)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "node_type", "agent", "service", "tunnel",
                                            "internet", "source", "account", "node", "peers", "relays"}));
  EXPECT_EQ(doc["agent"], "Running");
  EXPECT_EQ(doc["tunnel"], "Running");
  EXPECT_EQ(doc["source"], "agent");
  EXPECT_EQ(doc["account"], (nlohmann::ordered_json{{"username", "alice"}, {"authenticated", true}}));
  EXPECT_EQ(doc["node"]["private_dns"], "office-pc.mesh.test");
  EXPECT_EQ(doc["node"]["hub"], "on");
  std::vector<std::string> statuses;
  for (const auto& p : doc["peers"]) statuses.push_back(p["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"loc ok", "ok", "rly ok", "ok", "-"}));
  EXPECT_EQ(doc["peers"][0]["last_handshake"], nullptr);
  ASSERT_EQ(doc["relays"].size(), 4u);
  EXPECT_EQ(
      doc["relays"][2],
      (nlohmann::ordered_json{
          {"node", "gw2.mesh.test"}, {"dest", "nas.lan"}, {"subnet", "10.0.0.0/24"}, {"active", false}}));

  out.str("");
  screens::StatusJSON(env, "alpha");
  auto found = nlohmann::json::parse(out.str());
  ASSERT_EQ(found["peers"].size(), 1u);
  EXPECT_EQ(found["peers"][0]["private_dns"], "alpha-nas.mesh.test");
}

TEST_F(StatusScreen, JsonWithoutAgentOrFileSaysWhy) {
  agent = FakeAgentClient();
  manager = std::make_unique<models::ConfigManager>((dir_ / "none" / "config.json").string());
  env.config = manager.get();
  EXPECT_EQ(screens::StatusJSON(env, ""), 1);
  auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc["agent"], "Stopped");
  EXPECT_EQ(doc["error"].get<std::string>().rfind("Tavrolin Agent is not running", 0), 0u);
  EXPECT_FALSE(doc.contains("node"));
  EXPECT_FALSE(doc.contains("account"));
}

class ConfigScreen : public ScreenFixture {};

TEST_F(ConfigScreen, Golden) {
  agent.Reply("Daemon.GetAppState", {{"AppState", rpc::Value::Of(State("Running", "Running"))}});
  agent.On("Daemon.GetPeerLastContact", [this](const rpc::Map& args) -> Result<rpc::Map> {
    EXPECT_EQ(rpc::Get<std::string>(args, "PublicKey").value_or(""), KeyText(1));
    return rpc::Map{{"LastContact", rpc::Value(now - 90s)}};
  });
  screens::Config(env);
  EXPECT_EQ(out.str(), Golden("config_up.txt"));
}

TEST_F(ConfigScreen, AgentDownShowsErrorsAndEmptyTunnel) {
  agent = FakeAgentClient();
  // Without the agent the last contact is the screen's own clock, so it shows "0s ago". The
  // error is printed on the process's standard output, so the screen is captured there.
  env.out = &std::cout;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(screens::Config(env), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Golden("config_down.txt"));
}

TEST_F(ConfigScreen, LoginShowsForCallersWhoseTokenTheAgentBlanked) {
  models::Config blanked = FixtureConfig();
  blanked.AuthToken.clear();
  blanked.Wireguard.PrivateKey.clear();
  ServeConfig(blanked);
  agent.Reply("Daemon.GetAppState", {{"AppState", rpc::Value::Of(State("Running", "Running"))}});
  EXPECT_EQ(screens::Config(env), 0);
  EXPECT_NE(out.str().find("       Username: alice\n"), std::string::npos) << out.str();

  // Read from the file, an empty token means no login.
  out.str("");
  agent = FakeAgentClient();
  WriteConfig(blanked);
  screens::Config(env);
  EXPECT_NE(out.str().find("       Username: not authenticated\n"), std::string::npos) << out.str();
}

TEST_F(ConfigScreen, WithoutHubServers) {
  auto c = FixtureConfig();
  c.Wireguard.Servers.clear();
  c.Wireguard.Relays.clear();
  WriteConfig(c);
  ServeConfig(c);
  agent.Reply("Daemon.GetAppState", {{"AppState", rpc::Value::Of(State("Running", "Running"))}});
  screens::Config(env);
  EXPECT_EQ(out.str(), Golden("config_no_servers.txt"));
  EXPECT_EQ(agent.Methods(), (std::vector<std::string>{"Daemon.GetConfig", "Daemon.GetAppState"}));
}

class AlertScreens : public ScreenFixture {};

models::Alert AlertAt(const std::string& text, timefmt::Time t) {
  models::Alert a;
  a.Short = text;
  a.Created = t;
  return a;
}

TEST_F(AlertScreens, NewestFirstAndFiltered) {
  std::vector<models::Alert> list = {AlertAt("laptop went offline", now - 3h),
                                     AlertAt("nas came online", now - 10s),
                                     AlertAt("laptop came online", now - 1h)};
  agent.Reply("Daemon.GetAlerts", {{"Alerts", rpc::Value::Of(list)}});
  screens::Alerts(env, "");
  std::string row = "%-60s %s\n";
  EXPECT_EQ(out.str(), Sprintf(row, "nas came online", "2024-11-05 09:04:57") +
                           Sprintf(row, "laptop came online", "2024-11-05 08:05:07") +
                           Sprintf(row, "laptop went offline", "2024-11-05 06:05:07"));
  out.str("");
  screens::Alerts(env, "laptop");
  EXPECT_EQ(out.str(), Sprintf(row, "laptop came online", "2024-11-05 08:05:07") +
                           Sprintf(row, "laptop went offline", "2024-11-05 06:05:07"));
}

TEST_F(AlertScreens, AgentDownIsSaidAndABadReplyPrintsNothing) {
  // An empty list would read as "no alerts".
  EXPECT_EQ(screens::Alerts(env, ""), 1);
  EXPECT_EQ(out.str(), client::AgentNotRunning(Error(FakeAgentClient::kDown)).message() + "\n");
  out.str("");
  agent.Reply("Daemon.GetAlerts", {{"Alerts", "not a list"}});
  EXPECT_EQ(screens::Alerts(env, ""), 0);
  EXPECT_EQ(out.str(), "");
}

TEST_F(AlertScreens, WebhookSubCommands) {
  std::vector<models::Alerts> sent;
  agent.On("Daemon.UpdateAlerts", [&](const rpc::Map& args) -> Result<rpc::Map> {
    sent.push_back(rpc::Get<models::Alerts>(args, "Alerts").value_or(models::Alerts{}));
    return rpc::Map{};
  });
  const models::Alerts stored = FixtureConfig().Alerts;
  struct Case {
    std::vector<std::string> args;
    models::Alerts want;
  } cases[] = {
      {{"alerts-webhook", "DISABLE"}, {false, stored.URL, stored.APIKey, stored.NodeTypes}},
      {{"alerts-webhook", "enable"}, {true, stored.URL, stored.APIKey, stored.NodeTypes}},
      {{"alerts-webhook", "URL", "https://new.example.test/Hook"},
       {true, "https://new.example.test/Hook", stored.APIKey, stored.NodeTypes}},
      {{"alerts-webhook", "apikey", "K2"}, {true, stored.URL, "K2", stored.NodeTypes}},
      {{"alerts-webhook", "types", "EdgeNode"}, {true, stored.URL, stored.APIKey, "EdgeNode"}},
      {{"alerts-webhook", "type", "Client"}, {true, stored.URL, stored.APIKey, "Client"}},
  };
  for (const auto& c : cases) {
    sent.clear();
    tavrolin::Status s = screens::AlertsWebhook(env, c.args);
    EXPECT_TRUE(s.ok()) << c.args[1] << ": " << s.error().message();
    ASSERT_EQ(sent.size(), 1u) << c.args[1];
    EXPECT_EQ(sent[0], c.want) << c.args[1];
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(AlertScreens, WebhookShowsSettingsWithTheKeyHidden) {
  const std::string shown =
      "Alerts Webhook Config\n"
      "  Enabled : true\n"
      "  URL     : https://hooks.example.test/a\n"
      "  API Key : (hidden)\n"
      "  Type(s) : Client,EdgeNode\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"alerts-webhook"},
                                        {"alerts-webhook", "url"},
                                        {"alerts-webhook", "bogus", "x"}}) {
    out.str("");
    EXPECT_TRUE(screens::AlertsWebhook(env, args).ok()) << args.back();
    EXPECT_EQ(out.str(), shown);
  }
  EXPECT_EQ(agent.Methods(), std::vector<std::string>(3, "Daemon.GetConfig"));
  EXPECT_EQ(out.str().find("k-secret"), std::string::npos);
}

TEST_F(AlertScreens, WebhookHelpAndUpdateError) {
  EXPECT_TRUE(screens::AlertsWebhook(env, {"alerts-webhook", "Help"}).ok());
  EXPECT_EQ(err.str(),
            "Alerts Webhook Config\n"
            "usage: tavrolin <commands> ... where <commands> are:\n"
            "  alerts-webhook enable,disable        Enable/Disable the feature ...\n"
            "  alerts-webhook url <url>             Set the webhook URL\n"
            "  alerts-webhook apikey <apikey>       Set the webhook API Key (optional)\n"
            "  alerts-webhook type <type>           Set the device type(s) to send. e.g. Client\n"
            "  alerts-webhook help                  This help\n"
            "\n");
  EXPECT_EQ(out.str(), "");
  // The failed update is the command's failure too (its exit status comes from it).
  tavrolin::Status failed = screens::AlertsWebhook(env, {"alerts-webhook", "enable"});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(client::AgentUnreachable(failed.error())) << failed.error().message();
  EXPECT_EQ(out.str(), std::string("calling Agent.RunUpdateAlerts: ") + FakeAgentClient::kDown + "\n" +
                           client::AgentNotRunning(Error(FakeAgentClient::kDown)).message() + "\n");
}

class UsageScreen : public ScreenFixture {};

TEST_F(UsageScreen, MessageAndPlanLine) {
  try {
    screens::Usage(env, {"invalid command frobnicate", "ignored"});
    ADD_FAILURE() << "no exit";
  } catch (const screens::ExitRequest& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(err.str(), Golden("usage_message.txt"));
  EXPECT_EQ(out.str(), "");

  auto c = FixtureConfig();
  c.Plan = "sp-edge";
  WriteConfig(c);
  err.str("");
  EXPECT_THROW(screens::Usage(env), screens::ExitRequest);
  EXPECT_EQ(err.str(), Golden("usage_sp_edge.txt"));
}

TEST(CountIEC, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0B"},
               {512, "512B"},
               {1023, "1023B"},
               {1024, "1.0K"},
               {1536, "1.5K"},
               {1048575, "1024.0K"},
               {1048576, "1.0M"},
               {1073741824, "1.0G"},
               {1099511627776LL, "1.0T"},
               {1125899906842624LL, "1.0P"},
               {1152921504606846976LL, "1.0E"},
               {INT64_MAX, "8.0E"}};
  for (const auto& c : cases) EXPECT_EQ(screens::CountIEC(c.n), c.want) << c.n;
}

TEST(GetIfIP, LoopbackAndMissing) {
  auto lo = screens::GetIfIP("lo");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(*lo, "127.0.0.1");
  auto none = screens::GetIfIP("twg-none");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace tavrolin::testing
