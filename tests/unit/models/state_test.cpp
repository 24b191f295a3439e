#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "models/agent_state.h"
#include "models/alert.h"
#include "models/app_state.h"
#include "models/peer_status.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace tavrolin::models {
namespace {

using namespace std::chrono_literals;
using tavrolin::testing::TempDir;
using testing::At;
using testing::Fixture;
using testing::Mode;

TEST(AppStateManager, StartsUnknownAndHandsOutCopies) {
  AppStateManager m;
  const AppState s = m.GetState();
  for (const std::string& w : {s.Internet, s.Service, s.Agent, s.Tunnel, s.Sync}) EXPECT_EQ(w, "Unknown");
  EXPECT_EQ(GetAppStateManager().GetState(), AppState{});
  m.SetInternet("Online");
  m.SetService("Running");
  m.SetAgent("Stopped");
  m.SetTunnel("Starting");
  m.SetSync("Scanning");
  EXPECT_EQ(m.GetInternet(), "Online");
  EXPECT_EQ(m.GetService(), "Running");
  EXPECT_EQ(m.GetAgent(), "Stopped");
  EXPECT_EQ(m.GetTunnel(), "Starting");
  EXPECT_EQ(m.GetSync(), "Scanning");
  EXPECT_EQ(s.Tunnel, "Unknown");  // the earlier copy is unaffected
  EXPECT_EQ(
      nlohmann::ordered_json(m.GetState()).dump(),
      R"({"internet":"Online","service":"Running","agent":"Stopped","tunnel":"Starting","sync":"Scanning"})");
  EXPECT_EQ(nlohmann::json(m.GetState()).get<AppState>(), m.GetState());
}

TEST(PeerStatusFile, MissingFileIsCreatedEmpty) {
  TempDir dir;
  PeerStatus table(dir.File("peer-status.json"));
  table.Load();
  table.Flush();
  EXPECT_TRUE(table.Copy().empty());
  EXPECT_EQ(fileutil::ReadFile(dir.File("peer-status.json")).value(), "{\n  \"Peers\": {}\n}\n");
  EXPECT_EQ(Mode(dir.File("peer-status.json")), 0644u);
}

TEST(PeerStatusFile, FixtureLoadsAndSavesByteExact) {
  TempDir dir;
  const std::string want = Fixture("peer-status.json");
  ASSERT_TRUE(fileutil::WriteFile(dir.File("peer-status.json"), want, 0644).ok());
  PeerStatus table(dir.File("peer-status.json"));
  table.Load();
  const std::map<std::string, PeerInfo> expected = {
      {"a-node", {"a-node", "aaaa0000-0000-4000-8000-00000000000a", true, At("2024-11-05T08:11:00.25Z")}},
      {"b&node", {"b&node", "", false, timefmt::ZeroTime()}},
  };
  EXPECT_EQ(table.Copy(), expected);
  EXPECT_EQ(EncodePeerStatusFile(expected), want);
  {
    std::unique_lock lock(table.Mu);
    table.Peers["0-first"] = PeerInfo{"0-first", "g", true, At("2024-11-05T09:00:00Z")};
  }
  table.Save();
  table.Flush();
  const std::string text = fileutil::ReadFile(dir.File("peer-status.json")).value();
  EXPECT_LT(text.find("0-first"), text.find("a-node"));  // keys sorted
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.substr(0, text.size() - 1).back(), '\n');  // exactly one newline
}

TEST(PeerStatusFile, CorruptFileKeepsWhatDecodedAndIsOverwritten) {
  TempDir dir;
  ASSERT_TRUE(fileutil::WriteFile(
                  dir.File("peer-status.json"),
                  R"({"Peers": {"n1": {"NodeID": "n1", "IsOnline": "yes"}, "n2": {"NodeID": "n2"}}})", 0644)
                  .ok());
  PeerStatus table(dir.File("peer-status.json"));
  table.Load();
  const auto peers = table.Copy();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_FALSE(peers.at("n1").IsOnline);
  table.Save();
  table.Flush();
  EXPECT_EQ(fileutil::ReadFile(dir.File("peer-status.json")).value(), EncodePeerStatusFile(peers));

  ASSERT_TRUE(fileutil::WriteFile(dir.File("garbage.json"), "{{{", 0644).ok());
  PeerStatus broken(dir.File("garbage.json"));
  broken.Load();
  EXPECT_TRUE(broken.Copy().empty());
}

Alert MakeAlert(int n) {
  Alert a;
  a.ID = "id-" + std::to_string(n);
  a.Event = n % 2 + 1;
  a.Short = "s";
  a.Message = "alert " + std::to_string(n);
  a.Created = Time(1730794260s) + n * 1s;
  return a;
}

TEST(AlertsFile, MissingFileIsCreatedWithAnEmptyList) {
  TempDir dir;
  AlertStatus list(dir.File("alerts.json"));
  list.Load();
  list.Flush();
  EXPECT_TRUE(list.Copy().empty());
  EXPECT_EQ(fileutil::ReadFile(dir.File("alerts.json")).value(), "{\n  \"Alerts\": []\n}\n");
  EXPECT_EQ(Mode(dir.File("alerts.json")), 0644u);
}

TEST(AlertsFile, FixtureLoadsAndSavesByteExact) {
  TempDir dir;
  const std::string want = Fixture("alerts.json");
  ASSERT_TRUE(fileutil::WriteFile(dir.File("alerts.json"), want, 0644).ok());
  AlertStatus list(dir.File("alerts.json"));
  list.Load();
  const std::vector<Alert> alerts = list.Copy();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Message, "nas <10.99.0.11> connected");
  EXPECT_EQ(alerts[0].Created, At("2024-11-05T08:11:00.123Z"));
  EXPECT_EQ(alerts[1].Event, 2);
  list.Save();
  list.Flush();
  EXPECT_EQ(fileutil::ReadFile(dir.File("alerts.json")).value(), want);
}

TEST(AlertsFile, KeepsTheNewestTenInOrder) {
  TempDir dir;
  AlertStatus list(dir.File("alerts.json"));
  list.Load();
  for (int n = 1; n <= 10; ++n) list.AddAlert(MakeAlert(n));
  list.Flush();
  EXPECT_EQ(list.Copy().front().ID, "id-1");
  list.AddAlert(MakeAlert(11));  // the eleventh drops the first
  list.Flush();
  std::vector<Alert> want;
  for (int n = 2; n <= 11; ++n) want.push_back(MakeAlert(n));
  EXPECT_EQ(list.Copy(), want);
  EXPECT_EQ(fileutil::ReadFile(dir.File("alerts.json")).value(), EncodeAlertsFile(want));

  // A reloaded process sees the same ten.
  AlertStatus reloaded(dir.File("alerts.json"));
  reloaded.Load();
  EXPECT_EQ(reloaded.Copy(), want);
}

TEST(AlertsFile, ConcurrentAddsLeaveOneCompleteDocument) {
  TempDir dir;
  AlertStatus list(dir.File("alerts.json"));
  list.Load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 25; ++i) list.AddAlert(MakeAlert(t * 100 + i));
    });
  }
  for (auto& th : threads) th.join();
  list.Flush();
  AlertStatus reloaded(dir.File("alerts.json"));
  reloaded.Load();
  EXPECT_EQ(reloaded.Copy().size(), kMaxAlerts);
  EXPECT_EQ(reloaded.Copy(), list.Copy());
}

TEST(NewAlert, FreshIdAndCreationTime) {
  const Time before = timefmt::Now();
  const Alert a = NewAlert();
  const Alert b = NewAlert();
  EXPECT_TRUE(std::regex_match(
      a.ID, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << a.ID;
  EXPECT_NE(a.ID, b.ID);
  EXPECT_GE(a.Created, before);
  EXPECT_LE(a.Created, timefmt::Now());
  EXPECT_EQ(a.Event, 0);
  EXPECT_TRUE(a.Message.empty());
}

TEST(AgentStateJSON, RoundTripAndNulls) {
  AgentState empty;
  const nlohmann::ordered_json e = empty;
  for (const char* key : {"Peers", "WgPeers", "PeersStatus", "Servers"})
    EXPECT_TRUE(e.at(key).is_null()) << key;
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Authenticated", "AuthToken", "AppState", "Peers", "WgPeers",
                                            "PeersStatus", "Servers", "Config", "Test"}));

  AgentState s;
  s.Authenticated = true;
  s.AuthToken = "tok";
  s.AppState.Tunnel = "Running";
  s.Peers = {Peer{.Name = "nas", .LastContact = At("2024-11-05T08:10:59Z")}};
  WgPeerState wp;
  wp.PublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  wp.Endpoint = "192.168.1.30:51820";
  wp.PersistentKeepaliveInterval = 25s;
  wp.LastHandshakeTime = At("2024-11-05T08:11:00.5Z");
  wp.ReceiveBytes = 1 << 20;
  wp.TransmitBytes = 12345;
  wp.AllowedIPs = {"10.99.0.11/32", "192.168.50.0/24"};
  s.WgPeers[wp.PublicKey] = wp;
  s.PeersStatus["node-0b1c"] = PeerInfo{"node-0b1c", "g", true, At("2024-11-05T08:10:59Z")};
  s.Servers = {Peer{.Name = "hub"}};
  s.Config.NodeID = "n";
  const nlohmann::json j = s;
  EXPECT_EQ(j.at("WgPeers").at(wp.PublicKey).at("PersistentKeepaliveInterval"), 25000000000LL);
  EXPECT_EQ(j.at("WgPeers").at(wp.PublicKey).at("LastHandshakeTime"), "2024-11-05T08:11:00.5Z");
  EXPECT_EQ(j.get<AgentState>(), s);
  EXPECT_EQ(nlohmann::json(WgPeerState{}).at("Endpoint"), nullptr);
  EXPECT_EQ(nlohmann::json(WgPeerState{}).get<WgPeerState>(), WgPeerState{});
}

}  // namespace
}  // namespace tavrolin::models
