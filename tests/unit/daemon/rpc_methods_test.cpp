#include "daemon/rpc_methods.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent_fixture.h"
#include "rpc/codec.h"
#include "rpc/registry.h"
#include "unit/models/secret_fields.h"

namespace tavrolin::daemon::testing {
namespace {

using namespace std::chrono_literals;

class DaemonMethodsTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    rpc::RegisterTypes();
    RegisterDaemonMethods(table_, *agent_);
    root_.caller.privileged = true;
    root_.caller.uid = 0;
    user_.caller.privileged = false;
    user_.caller.uid = 1000;
  }
  Result<rpc::Map> Call(const std::string& method, const rpc::Map& args, const rpc::CallContext& ctx) {
    const rpc::Method* m = table_.Find(method);
    if (m == nullptr) return Error("no method " + method);
    rpc::Map reply;
    Status s = m->handler(ctx, args, reply);
    if (!s) return s.error();
    return reply;
  }
  Result<rpc::Map> Call(const std::string& method, const rpc::Map& args = {}) {
    return Call(method, args, root_);
  }

  rpc::MethodTable table_;
  rpc::CallContext root_, user_;
};

TEST_F(DaemonMethodsTest, CatalogueAndAccess) {
  const std::vector<std::string> read_only = {
      "Daemon.Version",        "Daemon.GetLogLevel",     "Daemon.GetAppState",
      "Daemon.GetAgentState",  "Daemon.GetCurrentPeers", "Daemon.GetConfig",
      "Daemon.GetPeersStatus", "Daemon.GetAlerts",       "Daemon.GetPeerLastContact",
      "Daemon.GetWgPeersMap",  "Daemon.GetMetrics"};
  const std::vector<std::string> privileged = {
      "Daemon.SetLogLevel",     "Daemon.LoginCentral",    "Daemon.Logout",         "Daemon.TunnelControl",
      "Daemon.TunnelAutoStart", "Daemon.UpdateAlerts",    "Daemon.SetRelays",      "Daemon.SetRelay",
      "Daemon.RunAgentTask",    "Daemon.RunRoutesUpdate", "Daemon.ScannerControl", "Daemon.SetHTTPPort"};
  for (const auto& n : read_only) {
    ASSERT_NE(table_.Find(n), nullptr) << n;
    EXPECT_EQ(table_.Find(n)->access, rpc::Access::ReadOnly) << n;
  }
  for (const auto& n : privileged) {
    ASSERT_NE(table_.Find(n), nullptr) << n;
    EXPECT_EQ(table_.Find(n)->access, rpc::Access::Privileged) << n;
  }
  EXPECT_EQ(table_.Names().size(), read_only.size() + privileged.size());
}

TEST_F(DaemonMethodsTest, GetConfigIsCompactJsonWithSecretsForRootOnly) {
  Edit([](models::Config& c) {
    c.Wireguard.PrivateKey = "PRIVATE";
    c.Alerts.APIKey = "APIKEY";
  });
  auto root = Call("Daemon.GetConfig", {}, root_);
  ASSERT_TRUE(root.ok());
  std::string text = *(*root)["config"].AsText();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  json j = json::parse(text);
  EXPECT_EQ(j["AuthToken"], "tok-1");
  EXPECT_EQ(j["Wireguard"]["PrivateKey"], "PRIVATE");
  EXPECT_EQ(text.rfind("{\"NodeID\":", 0), 0u);  // document key order

  auto user = Call("Daemon.GetConfig", {}, user_);
  ASSERT_TRUE(user.ok());
  json u = json::parse(*(*user)["config"].AsText());
  EXPECT_EQ(u["AuthToken"], "");
  EXPECT_EQ(u["Wireguard"]["PrivateKey"], "");
  EXPECT_EQ(u["Alerts"]["APIKey"], "");
  EXPECT_EQ(u["GUID"], "guid-1");

  {
    std::lock_guard lock(host_.mu);
    host_.wg["PK-a"].PresharedKey = "PSK";
  }
  auto map_user = Call("Daemon.GetWgPeersMap", {}, user_);
  ASSERT_TRUE(map_user.ok());
  using WgMap = std::map<std::string, models::WgPeerState>;
  EXPECT_EQ((*map_user)["WgPeersMap"].As<WgMap>()->at("PK-a").PresharedKey, "");
  auto map_root = Call("Daemon.GetWgPeersMap", {}, root_);
  ASSERT_TRUE(map_root.ok());
  EXPECT_EQ((*map_root)["WgPeersMap"].As<WgMap>()->at("PK-a").PresharedKey, "PSK");

  auto state = Call("Daemon.GetAgentState", {}, user_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*(*state)["AuthToken"].AsText(), "");
  EXPECT_TRUE(*(*state)["Authenticated"].AsBool());
  EXPECT_EQ((*state)["Config"].As<models::Config>()->Wireguard.PrivateKey, "");
  EXPECT_EQ((*state)["WgPeers"].As<WgMap>()->at("PK-a").PresharedKey, "");
}

// The answer as its caller receives it on the socket.
std::string WireText(const rpc::Map& reply) {
  return rpc::EncodeResponse(rpc::Response{1, std::nullopt, rpc::Value(reply)});
}

TEST_F(DaemonMethodsTest, EveryFlaggedSecretIsBlankedInTheAnswersToOrdinaryCallers) {
  // Every text field of the document and of a live peer holds a marker; the field tables say
  // which markers are secrets.
  models::testing::Marked conf, wg;
  Edit([&](models::Config& c) { conf = models::testing::MarkAll(c, "cfg"); });
  {
    models::WgPeerState st;
    wg = models::testing::MarkAll(st, "wgp");
    std::lock_guard lock(host_.mu);
    host_.wg = {{st.PublicKey, st}};
  }
  std::vector<std::string> secrets = conf.secrets;
  secrets.insert(secrets.end(), wg.secrets.begin(), wg.secrets.end());
  ASSERT_EQ(secrets.size(), 4u);
  using models::testing::FoundIn;
  for (const char* method : {"Daemon.GetAgentState", "Daemon.GetConfig", "Daemon.GetWgPeersMap"}) {
    SCOPED_TRACE(method);
    auto user = Call(method, {}, user_);
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(FoundIn(WireText(*user), secrets), std::vector<std::string>{});
    // Root gets them: the answer carries the marked fields at all.
    auto root = Call(method, {}, root_);
    ASSERT_TRUE(root.ok());
    EXPECT_FALSE(FoundIn(WireText(*root), secrets).empty());
  }
  // Nothing else of the document is lost to an ordinary caller.
  for (const char* method : {"Daemon.GetAgentState", "Daemon.GetConfig"}) {
    auto user = Call(method, {}, user_);
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(FoundIn(WireText(*user), conf.plain), conf.plain) << method;
  }
  auto peers = Call("Daemon.GetWgPeersMap", {}, user_);
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(FoundIn(WireText(*peers), wg.plain), wg.plain);
}

TEST_F(DaemonMethodsTest, LogLevel) {
  auto before = logging::GetLevel();
  auto r = Call("Daemon.SetLogLevel", {{"LogLevel", "DEBUG"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*(*r)["LogLevel"].AsText(), "debug");
  auto level = Call("Daemon.GetLogLevel");
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(*(*level)["LogLevel"].AsText(), "debug");
  auto bad = Call("Daemon.SetLogLevel", {{"LogLevel", "loud"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("error setting log level: ", 0), 0u);
  EXPECT_EQ(logging::GetLevel(), logging::Level::Debug);
  auto wrong = Call("Daemon.SetLogLevel", {{"LogLevel", 3}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "error settings log level");
  logging::SetLevel(before);
}

TEST_F(DaemonMethodsTest, ArgumentErrors) {
  struct Case {
    std::string method;
    rpc::Map args;
    std::string want;
  } cases[] = {
      {"Daemon.TunnelControl", {{"Command", 1}}, "TunnelControl: missing command"},
      {"Daemon.TunnelControl", {}, "TunnelControl: missing command"},
      {"Daemon.TunnelAutoStart", {{"Value", "yes"}}, "TunnelAutoStart: missing command"},
      {"Daemon.SetRelays", {{"Relays", "x"}}, "error converting relays"},
      {"Daemon.SetRelay", {{"Relay", "true"}}, "error converting relaying"},
      {"Daemon.RunAgentTask", {{"Task", true}}, "RunAgentTask: missing command"},
      {"Daemon.RunRoutesUpdate", {}, "RunRoutesUpdate: missing command"},
      {"Daemon.ScannerControl", {{"Command", 2}}, "ScannerControl: missing command"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().message(), c.want) << c.method;
  }
  EXPECT_FALSE(Call("Daemon.GetPeerLastContact", {{"PublicKey", 1}}).ok());
  EXPECT_FALSE(Call("Daemon.UpdateAlerts", {{"Alerts", "x"}}).ok());
  EXPECT_TRUE(Call("Daemon.SetHTTPPort", {{"Port", 8}}).ok());
}

TEST_F(DaemonMethodsTest, TunnelControlAndAutoStart) {
  host_.tunnel = false;
  ASSERT_TRUE(Call("Daemon.TunnelControl", {{"Command", "start"}}).ok());
  EXPECT_TRUE(host_.tunnel.load());
  ASSERT_TRUE(Call("Daemon.TunnelControl", {{"Command", "restart"}}).ok());  // anything else stops
  EXPECT_FALSE(host_.tunnel.load());
  EXPECT_EQ(host_.notifies.load(), 2);
  ASSERT_TRUE(Call("Daemon.TunnelAutoStart", {{"Value", true}}).ok());
  EXPECT_TRUE(Stored().AutoStart);
  EXPECT_EQ(host_.notifies.load(), 3);
}

TEST_F(DaemonMethodsTest, RelaysAndAlertsAreStored) {
  std::vector<models::Relay> relays = {{"hub.mesh", "office", "192.168.7.0/24", true}};
  auto r = Call("Daemon.SetRelays", {{"Relays", rpc::Value::Of(relays)}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Stored().Wireguard.Relays, relays);
  EXPECT_EQ(json::parse(*(*r)["config"].AsText())["Wireguard"]["Relays"][0]["Subnet"], "192.168.7.0/24");
  ASSERT_TRUE(Call("Daemon.SetRelay", {{"Relay", true}}).ok());
  EXPECT_TRUE(Stored().Wireguard.RelayHost);
  models::Alerts alerts{true, "http://127.0.0.1:9/hook", "k", "Client"};
  ASSERT_TRUE(Call("Daemon.UpdateAlerts", {{"Alerts", rpc::Value::Of(alerts)}}).ok());
  EXPECT_EQ(Stored().Alerts, alerts);
}

TEST_F(DaemonMethodsTest, RunAgentTaskAnswersBeforeTheSync) {
  // The download is held until the call has answered; a sync run inside the call would find
  // no answer yet and go on after the time-out.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false, synced_before_answer = false;
  server_.OnDownload([&](const httplib::Request&, httplib::Response& r) {
    {
      std::unique_lock lock(mu);
      synced_before_answer = !cv.wait_for(lock, 10s, [&] { return answered; });
    }
    r.set_content(DownloadAnswer(1).dump(), "application/json");
  });
  host_.internet = true;
  ASSERT_TRUE(Call("Daemon.RunAgentTask", {{"Task", "sync"}}).ok());
  {
    std::lock_guard lock(mu);
    answered = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && CountInLog("sync - complete - 1 peers in") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(CountInLog("sync - complete - 1 peers in"), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(synced_before_answer);
  }
  ASSERT_TRUE(Call("Daemon.RunAgentTask", {{"Task", "other"}}).ok());
}

TEST(CurrentPeers, MergesHandshakesAndPresence) {
  auto now = std::chrono::system_clock::now();
  models::Config c;
  models::Peer a, b, d;
  a.PublicKey = "A";
  a.NodeID = "na";
  b.PublicKey = "B";
  b.NodeID = "nb";
  b.LastHandshake = now - 100s;  // from the download; the cache has nothing newer
  d.PublicKey = "D";
  d.NodeID = "nd";
  c.Wireguard.Peers = {a, b, d};
  std::map<std::string, models::WgPeerState> wg;
  wg["A"].LastHandshakeTime = now - 10s;
  wg["D"].LastHandshakeTime = now - 300s;
  std::map<std::string, models::PeerInfo> presence;
  presence["na"].IsOnline = true;
  presence["na"].LastContact = now - 5s;
  auto out = CurrentPeers(c, wg, presence, now);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].IsAliveWG);
  EXPECT_EQ(out[0].LastHandshake, now - 10s);
  EXPECT_TRUE(out[0].IsOnline);
  EXPECT_EQ(out[0].LastContact, now - 5s);
  EXPECT_TRUE(out[1].IsAliveWG);
  EXPECT_FALSE(out[1].IsOnline);
  EXPECT_FALSE(out[2].IsAliveWG);
}

}  // namespace
}  // namespace tavrolin::daemon::testing
