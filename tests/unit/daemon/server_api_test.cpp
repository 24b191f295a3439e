#include "daemon/server_api.h"

#include <gtest/gtest.h>

namespace tavrolin::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json Server(const std::string& name) {
  return {{"Name", name},
          {"Description", "hub"},
          {"NodeID", "srv-" + name},
          {"PrivateDNS", name},
          {"MACs", ""},
          {"Endpoint", "203.0.113.1:51820"},
          {"SecureIP", "10.0.0.1"},
          {"PublicKey", "SPK" + name},
          {"AllowedIPs", "10.0.0.0/24"},
          {"Keepalive", "25"}};
}

json Peer(const std::string& name) {
  return {{"Name", name},
          {"Description", "peer"},
          {"NodeID", "node-" + name},
          {"PrivateDNS", name + ".mesh"},
          {"SecureIP", "10.0.0.5"},
          {"LocalIP", "192.168.1.20"},
          {"LocalEndpoint", ""},
          {"PublicEndpoint", "203.0.113.7:51820"},
          {"Endpoint", "203.0.113.7:51820"},
          {"PublicKey", "PK" + name},
          {"AllowedIPs", "10.0.0.5/32"},
          {"Keepalive", "25"}};
}

json FullAnswer() {
  return {{"Error", ""},
          {"AccountID", "acct"},
          {"AuthToken", "tok2"},
          {"Plan", "pro"},
          {"NodeID", "n1"},
          {"NodeName", "box"},
          {"Wireguard.SecureIP", "10.0.0.2"},
          {"Wireguard.DNS", "1.1.1.1"},
          {"Wireguard.PrivateDNS", "box.mesh"},
          {"Wireguard.PublicDNS", "box.example"},
          {"Wireguard.PublicIP", "198.51.100.2"},
          {"Wireguard.AllowedIPs", "10.0.0.2/32"},
          {"Wireguard.Network", "10.0.0.0/24"},
          {"Wireguard.Relay", false},
          {"Wireguard.RemoteGateway", ""},
          {"Wireguard.Servers", json::array({Server("hub")})},
          {"Wireguard.Peers", json::array({Peer("a"), Peer("b")})}};
}

const json kRequest = {{"Username", "u"}, {"AuthToken", "tok1"}, {"GUID", "g"}, {"Error", ""}};

TEST(DecodeDownloadAnswer, ReadsEveryMember) {
  json a = FullAnswer();
  a["Wireguard.Peers"][1]["GUID"] = "guid-b";
  a["Wireguard.Peers"][1]["Relay"] = true;
  a["Wireguard.Peers"][1]["LastHandshake"] = "2024-11-05 08:11:00 +0000 UTC";
  a["Wireguard.Servers"][0]["NodeType"] = "Hub";
  auto r = DecodeDownloadAnswer(kRequest, a.dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->account_id, "acct");
  EXPECT_EQ(r->auth_token, "tok2");
  EXPECT_EQ(r->plan, "pro");
  EXPECT_EQ(r->node_id, "n1");
  EXPECT_EQ(r->node_name, "box");
  EXPECT_EQ(r->network, "10.0.0.0/24");
  EXPECT_EQ(r->public_ip, "198.51.100.2");
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_EQ(r->servers[0].keepalive(), "25");
  EXPECT_EQ(r->servers[0].node_type(), "Hub");
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(r->peers[0].name(), "a");
  EXPECT_FALSE(r->peers[0].relay_host);
  EXPECT_FALSE(r->peers[0].last_handshake_text().has_value());
  EXPECT_EQ(r->peers[1].guid(), "guid-b");
  EXPECT_TRUE(r->peers[1].relay_host);
  EXPECT_EQ(r->peers[1].last_handshake_text(), "2024-11-05 08:11:00 +0000 UTC");
}

TEST(DecodeDownloadAnswer, OmittedMembersKeepTheRequestValues) {
  json a = FullAnswer();
  a.erase("AuthToken");
  a.erase("Error");
  a.erase("Plan");
  auto r = DecodeDownloadAnswer(kRequest, a.dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->auth_token, "tok1");
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->plan, "");
}

TEST(DecodeDownloadAnswer, EmptyNodeIdSkipsNodeMembers) {
  json a = FullAnswer();
  a["NodeID"] = "";
  for (const char* k : {"NodeName", "Wireguard.SecureIP", "Wireguard.DNS", "Wireguard.Network"}) a.erase(k);
  auto r = DecodeDownloadAnswer(kRequest, a.dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_id, "");
  EXPECT_EQ(r->peers.size(), 2u);
}

TEST(DecodeDownloadAnswer, RelayFlagAcceptsTrueOrTheTextTrueOnly) {
  struct Case {
    json value;
    bool want;
  } cases[] = {{true, true}, {"true", true}, {false, false}, {"yes", false}, {1, false}, {nullptr, false}};
  for (const auto& c : cases) {
    json a = FullAnswer();
    a["Wireguard.Relay"] = c.value;
    a["Wireguard.Peers"][0]["Relay"] = c.value;
    auto r = DecodeDownloadAnswer(kRequest, a.dump());
    ASSERT_TRUE(r.ok()) << c.value.dump();
    EXPECT_EQ(r->relay_host, c.want) << c.value.dump();
    EXPECT_EQ(r->peers[0].relay_host, c.want) << c.value.dump();
  }
}

TEST(DecodeDownloadAnswer, ServerErrorNeedsNothingElse) {
  auto r = DecodeDownloadAnswer(kRequest, R"({"Error":"node disabled"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->error, "node disabled");
}

TEST(DecodeDownloadAnswer, RejectsBrokenAnswersAsAWhole) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want;
  } cases[] = {
      {"missing AccountID", [](json& a) { a.erase("AccountID"); }, "member \"AccountID\" is missing"},
      {"number NodeID", [](json& a) { a["NodeID"] = 7; }, "member \"NodeID\" is not text"},
      {"missing node field", [](json& a) { a.erase("Wireguard.Network"); },
       "member \"Wireguard.Network\" is missing"},
      {"Error not text", [](json& a) { a["Error"] = 1; }, "member \"Error\" is not text"},
      {"no peers", [](json& a) { a.erase("Wireguard.Peers"); }, "member \"Wireguard.Peers\" is missing"},
      {"null servers", [](json& a) { a["Wireguard.Servers"] = nullptr; },
       "member \"Wireguard.Servers\" is missing"},
      {"peers an object", [](json& a) { a["Wireguard.Peers"] = json::object(); },
       "member \"Wireguard.Peers\" is not an array"},
      {"peer not object", [](json& a) { a["Wireguard.Peers"][1] = "x"; },
       "Wireguard.Peers[1] is not an object"},
      {"peer lacks key", [](json& a) { a["Wireguard.Peers"][1].erase("PublicKey"); },
       "Wireguard.Peers[1]: member \"PublicKey\" is missing"},
      {"peer MACs number", [](json& a) { a["Wireguard.Peers"][0]["MACs"] = 5; },
       "Wireguard.Peers[0]: member \"MACs\" is not text"},
      {"server lacks Keepalive", [](json& a) { a["Wireguard.Servers"][0].erase("Keepalive"); },
       "Wireguard.Servers[0]: member \"Keepalive\" is missing"},
  };
  for (const auto& c : cases) {
    json a = FullAnswer();
    c.edit(a);
    auto r = DecodeDownloadAnswer(kRequest, a.dump());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(DecodeDownloadAnswer(kRequest, "<html><body>Bad gateway</body></html>").ok());
  EXPECT_FALSE(DecodeDownloadAnswer(kRequest, "[1,2]").ok());
  EXPECT_FALSE(DecodeDownloadAnswer(kRequest, "").ok());
}

// The answer is read as a stream of events: what a document would make of repeated members,
// nesting and merged request members must come out the same.
TEST(DecodeDownloadAnswer, ReadsLikeADocument) {
  auto with = [](const std::string& member) {
    std::string text = FullAnswer().dump();
    return text.insert(text.size() - 1, "," + member);
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a repeated member: the last counts", with(R"("AccountID":5)"), "member \"AccountID\" is not text"},
      {"a repeated list replaces the first", with(R"("Wireguard.Peers":[1])"),
       "Wireguard.Peers[0] is not an object"},
      {"a good list after a bad one",
       std::string(R"({"Wireguard.Peers":"x",)") + FullAnswer().dump().substr(1), ""},
      {"unknown nested members are skipped",
       with(R"("Extra":{"Wireguard.Peers":5,"AccountID":[{"NodeID":1}]},"More":[[{"Error":"x"}]])"), ""},
      {"a member holding an object", with(R"("NodeName":{"a":[1,{"b":2}]})"),
       "member \"NodeName\" is not text"},
      {"a list that is text", with(R"("Wireguard.Servers":"hub")"),
       "member \"Wireguard.Servers\" is not an array"},
      {"a list that is an object", with(R"("Wireguard.Servers":{"Name":"x"})"),
       "member \"Wireguard.Servers\" is not an array"},
      {"an entry that is a list", with(R"("Wireguard.Servers":[[{"Name":"x"}]])"),
       "Wireguard.Servers[0] is not an object"},
      {"the first bad entry is named", with(R"("Wireguard.Peers":[{}, 5, {}])"),
       "Wireguard.Peers[0]: member \"Name\" is missing"},
      {"an answer member before a list fault", with(R"("Wireguard.Peers":[5],"NodeID":false)"),
       "member \"NodeID\" is not text"},
      {"an answer that is text", R"("x")", "the answer is not a JSON object"},
      {"trailing bytes", FullAnswer().dump() + " {}", "invalid JSON"},
      {"cut short", FullAnswer().dump().substr(0, 200), "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDownloadAnswer(kRequest, c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(DecodeDownloadAnswer, HubServersKeepOnlyTheirOwnMembers) {
  json a = FullAnswer();
  a["Wireguard.Servers"][0]["GUID"] = "g";
  a["Wireguard.Servers"][0]["Relay"] = true;
  a["Wireguard.Servers"][0]["LastHandshake"] = "2024-11-05 08:11:00 +0000 UTC";
  a["Wireguard.Servers"][0]["MACs"] = "aa";
  auto r = DecodeDownloadAnswer(kRequest, a.dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->servers[0].guid(), "");
  EXPECT_FALSE(r->servers[0].relay_host);
  EXPECT_FALSE(r->servers[0].last_handshake_text().has_value());
  EXPECT_EQ(r->servers[0].macs(), "aa");
  EXPECT_EQ(r->servers[0].public_key(), "SPKhub");
}

TEST(DecodeDownloadAnswer, ListsTheRequestCarriedStandUnlessAnswered) {
  json request = kRequest;
  request["Wireguard.Servers"] = json::array({Server("old")});
  json a = FullAnswer();
  a.erase("Wireguard.Servers");
  auto r = DecodeDownloadAnswer(request, a.dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_EQ(r->servers[0].name(), "old");
  r = DecodeDownloadAnswer(request, FullAnswer().dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->servers[0].name(), "hub");
}

TEST(DecodeDownloadAnswer, NullPeerMacsAreAccepted) {
  json a = FullAnswer();
  a["Wireguard.Peers"][0]["MACs"] = nullptr;
  a["Wireguard.Peers"][1]["MACs"] = "aa:bb";
  auto r = DecodeDownloadAnswer(kRequest, a.dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->peers[0].macs(), "");
  EXPECT_EQ(r->peers[1].macs(), "aa:bb");
}

TEST(CheckLoginAnswer, RequiresTextMembers) {
  EXPECT_TRUE(CheckLoginAnswer(json{{"Error", ""}, {"Username", "U"}, {"AuthToken", "t"}}, false));
  EXPECT_TRUE(CheckLoginAnswer(json{{"Error", "bad password"}}, false));
  EXPECT_TRUE(CheckLoginAnswer(json{{"Error", ""}}, true));
  EXPECT_FALSE(CheckLoginAnswer(json{{"Error", ""}, {"Username", "U"}}, false));
  EXPECT_FALSE(CheckLoginAnswer(json{{"Error", ""}, {"Username", 1}, {"AuthToken", "t"}}, false));
  EXPECT_FALSE(CheckLoginAnswer(json{{"Username", "U"}, {"AuthToken", "t"}}, false));
  EXPECT_FALSE(CheckLoginAnswer(json{{"Error", nullptr}}, true));
}

TEST(PeerAllowedIPs, RelayDecisionTable) {
  ServerPeer p;
  p.Set(ServerPeer::kAllowedIPs, "10.0.0.5/32");
  p.Set(ServerPeer::kPrivateDNS, "a.mesh");
  std::vector<RelayAssignment> relays = {{"a.mesh", "192.168.50.0/24", true},
                                         {"a.mesh", "192.168.60.0/24", false},
                                         {"other.mesh", "192.168.70.0/24", true}};
  struct Case {
    const char* name;
    bool relay_host, alive_here, alive_hub;
    std::string want;
  } cases[] = {
      {"direct and alive", false, true, true, "10.0.0.5/32,192.168.50.0/24"},
      {"hub hears it, we do not", false, false, true, ""},
      {"nobody hears it", false, false, false, "10.0.0.5/32,192.168.50.0/24"},
      {"relay host unreachable here", true, false, true, "10.0.0.5/32,192.168.50.0/24,10.0.0.0/24"},
      {"relay host alive", true, true, true, "10.0.0.5/32,192.168.50.0/24,10.0.0.0/24"},
  };
  for (const auto& c : cases) {
    p.relay_host = c.relay_host;
    EXPECT_EQ(PeerAllowedIPs(p, relays, "10.0.0.0/24", c.alive_here, c.alive_hub), c.want) << c.name;
  }
}

TEST(IsRecent, UsesTheAliveWindow) {
  auto now = Clock::now();
  EXPECT_TRUE(IsRecent(now - std::chrono::seconds(100), now));
  EXPECT_TRUE(IsRecent(now - std::chrono::seconds(240), now));
  EXPECT_FALSE(IsRecent(now - std::chrono::seconds(300), now));
  EXPECT_FALSE(IsRecent(std::nullopt, now));
  EXPECT_FALSE(IsRecent(TimePoint{}, now));
}

TEST(LocalPeerEndpoint, PrefersLanEndpointThenLanAddressWithPublicPort) {
  EXPECT_EQ(LocalPeerEndpoint("192.168.1.20:51999", "192.168.1.20", "203.0.113.7:51820", "e"),
            "192.168.1.20:51999");
  EXPECT_EQ(LocalPeerEndpoint("", "192.168.1.20", "203.0.113.7:51820", "e"), "192.168.1.20:51820");
  EXPECT_EQ(LocalPeerEndpoint("", "192.168.1.20", "203.0.113.7:51820:x", "e"), "192.168.1.20:51820");
  EXPECT_EQ(LocalPeerEndpoint("", "192.168.1.20", "203.0.113.7", "e"), "e");
  EXPECT_EQ(LocalPeerEndpoint("", "192.168.1.20", "", "e"), "e");
}

}  // namespace
}  // namespace tavrolin::daemon
