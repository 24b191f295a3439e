// The two endpoints over both stores, driven as agents drive them (no sockets here).

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/text.h"
#include "server/timetext.h"
#include "store_fixture.h"
#include "support/counting_db.h"

namespace tavrolin::server::testing {
namespace {

using ApiTest = StoreTest;

TEST_P(ApiTest, LoginIssuesATokenForTheCanonicalName) {
  json j = LoginJson({{"Username", "ALICE"}, {"Password", kAlicePassword}});
  EXPECT_EQ(j["Error"], "");
  EXPECT_EQ(j["Username"], "Alice");
  EXPECT_EQ(j["AccountID"], acme_.id);
  EXPECT_EQ(j["Role"], "Admin");
  std::string token = j["AuthToken"];
  EXPECT_EQ(token.size(), 43u);
  auto info = store_->ResolveToken(token);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->username, "Alice");
  // A second login is a second, different token; both stay valid.
  std::string token2 = Token("alice", kAlicePassword);
  EXPECT_NE(token, token2);
  EXPECT_TRUE(store_->ResolveToken(token)->has_value());
}

TEST_P(ApiTest, LoginRefusalsAreErrorTextsWithStatus200) {
  const json cases[] = {
      {{"Username", "Alice"}, {"Password", "wrong-password"}},
      {{"Username", "nobody"}, {"Password", kAlicePassword}},
      {{"Username", "Alice"}, {"Password", ""}},
      {{"Username", ""}, {"Password", kAlicePassword}},
      {{"Username", "Alice"}},
      {{"Username", "bob"}, {"Password", kAlicePassword}},
      {{"Username", "Alice' OR '1'='1"}, {"Password", "' OR '1'='1"}},
  };
  for (const json& req : cases) {
    json j = LoginJson(req);
    EXPECT_EQ(j["Error"], kBadCredentials) << req.dump();
    EXPECT_FALSE(j.contains("AuthToken")) << req.dump();
  }
  EXPECT_TRUE(store_->ListTokens()->empty());
}

// A credential check always names the node's account: one without it would pass a user of any.
TEST_P(ApiTest, AuthOnlyChecksAccountAndRoleWithoutIssuingTokens) {
  struct Case {
    json req;
    std::string error;
  } cases[] = {
      {{{"Username", "Alice"}, {"Password", kAlicePassword}, {"AuthOnly", true}}, kNoAccount},
      {{{"Username", "Alice"}, {"Password", kAlicePassword}, {"AuthOnly", true}, {"Account", ""}},
       kNoAccount},
      {{{"Username", "Alice"}, {"Password", kAlicePassword}, {"AuthOnly", true}, {"Account", nullptr}},
       kNoAccount},
      {{{"Username", "Alice"}, {"Password", kAlicePassword}, {"AuthOnly", true}, {"Account", acme_.id}}, ""},
      {{{"Username", "Alice"}, {"Password", kAlicePassword}, {"AuthOnly", true}, {"Account", "acme"}},
       "user does not belong to this account"},
      {{{"Username", "Alice"},
        {"Password", kAlicePassword},
        {"AuthOnly", true},
        {"Account", acme_.id},
        {"Role", "Tech"}},
       ""},
      {{{"Username", "Alice"}, {"Password", kAlicePassword}, {"AuthOnly", true}, {"Account", other_.id}},
       "user does not belong to this account"},
      {{{"Username", "bob"},
        {"Password", kBobPassword},
        {"AuthOnly", true},
        {"Account", other_.id},
        {"Role", "Tech"}},
       "user lacks the role Tech"},
      {{{"Username", "bob"},
        {"Password", kBobPassword},
        {"AuthOnly", true},
        {"Account", other_.id},
        {"Role", "Wizard"}},
       "unknown role Wizard"},
      {{{"Username", "Alice"},
        {"Password", "nope-nope"},
        {"AuthOnly", true},
        {"Account", acme_.id},
        {"Role", "Tech"}},
       kBadCredentials},
  };
  for (const auto& c : cases) {
    json j = LoginJson(c.req);
    EXPECT_EQ(j["Error"], c.error) << c.req.dump();
    EXPECT_FALSE(j.contains("AuthToken")) << c.req.dump();
    if (c.error.empty()) {
      EXPECT_EQ(j["Role"], "Admin");
    }
  }
  EXPECT_TRUE(store_->ListTokens()->empty());
}

// Admin commands write through a connection of their own: the serving store must see a new user
// and a new password at once, though it read those rows before.
TEST_P(ApiTest, UsersWrittenThroughAnotherConnectionCountAtOnce) {
  auto db2 = OpenDb(url_);
  ASSERT_TRUE(db2.ok()) << db2.error().message();
  Store admin(std::move(*db2));
  const json carol = {{"Username", "carol"}, {"Password", "carol-password"}};
  ASSERT_EQ(LoginJson(carol)["Error"], kBadCredentials);
  ASSERT_FALSE(Token("bob", kBobPassword).empty());

  ASSERT_TRUE(admin.CreateUser("other", "carol", "Tech", "carol-password").ok());
  ASSERT_TRUE(admin.SetPassword("bob", "bob-new-password").ok());
  json j = LoginJson(carol);
  EXPECT_EQ(j["Error"], "") << j.dump();
  EXPECT_EQ(j["AccountID"], other_.id);
  j = LoginJson({{"Username", "carol"},
                 {"Password", "carol-password"},
                 {"AuthOnly", true},
                 {"Account", other_.id},
                 {"Role", "Tech"}});
  EXPECT_EQ(j["Error"], "") << j.dump();
  EXPECT_EQ(LoginJson({{"Username", "bob"}, {"Password", kBobPassword}})["Error"], kBadCredentials);
  EXPECT_EQ(LoginJson({{"Username", "bob"}, {"Password", "bob-new-password"}})["Error"], "");
}

TEST_P(ApiTest, FirstDownloadRegistersAndPeersSeeEachOther) {
  std::string token = Token("Alice", kAlicePassword);
  std::string key1 = PublicKeyOf(NewPrivateKey()).value(), key2 = PublicKeyOf(NewPrivateKey()).value();
  json a = Download(Request("Alice", token, "guid-a", "Laptop", key1), "guid-a");
  ASSERT_EQ(a["Error"], "") << a.dump();
  EXPECT_EQ(a["AccountID"], acme_.id);
  EXPECT_EQ(a["AuthToken"], token);
  EXPECT_EQ(a["Plan"], "personal");
  EXPECT_EQ(a["NodeName"], "laptop");
  EXPECT_EQ(a["Wireguard.SecureIP"], "100.127.128.2");
  EXPECT_EQ(a["Wireguard.PrivateDNS"], "laptop.acme.tavrolin.internal");
  EXPECT_EQ(a["Wireguard.AllowedIPs"], "100.127.128.0/18");
  EXPECT_EQ(a["Wireguard.Network"], "100.127.128.0/18");
  EXPECT_EQ(a["Wireguard.PublicIP"], "203.0.113.7");
  EXPECT_EQ(a["Wireguard.Relay"], false);
  EXPECT_TRUE(a["Wireguard.Peers"].empty());
  ASSERT_EQ(a["Wireguard.Servers"].size(), 1u);
  const json& hub = a["Wireguard.Servers"][0];
  EXPECT_EQ(hub["SecureIP"], "100.127.128.1");
  EXPECT_EQ(hub["AllowedIPs"], "100.127.128.0/18");
  EXPECT_EQ(hub["Endpoint"], "198.51.100.1:51820");
  EXPECT_EQ(hub["Keepalive"], "25");
  for (const char* k : {"Name", "Description", "NodeID", "PrivateDNS", "MACs", "PublicKey"}) {
    EXPECT_TRUE(hub[k].is_string()) << k;
  }

  json req_b = Request("Alice", token, "guid-b", "Desktop", key2);
  req_b["LocalIP"] = "192.168.1.30";
  req_b["LocalEndpoint"] = "192.168.1.30:51999";
  json b = Download(req_b, "guid-b", "203.0.113.7");
  ASSERT_EQ(b["Error"], "") << b.dump();
  EXPECT_EQ(b["Wireguard.SecureIP"], "100.127.128.3");
  ASSERT_EQ(b["Wireguard.Peers"].size(), 1u);
  const json& p = b["Wireguard.Peers"][0];
  EXPECT_EQ(p["NodeID"], a["NodeID"]);
  EXPECT_EQ(p["Name"], "laptop");
  EXPECT_EQ(p["GUID"], "guid-a");
  EXPECT_EQ(p["SecureIP"], "100.127.128.2");
  EXPECT_EQ(p["AllowedIPs"], "100.127.128.2/32");
  EXPECT_EQ(p["Keepalive"], "25");
  EXPECT_EQ(p["PublicKey"], key1);
  EXPECT_EQ(p["LocalIP"], "192.168.1.20");
  EXPECT_EQ(p["LocalEndpoint"], "192.168.1.20:51820");
  EXPECT_EQ(p["PublicEndpoint"], "203.0.113.7:51820");
  EXPECT_EQ(p["Endpoint"], "203.0.113.7:51820");
  EXPECT_EQ(p["Relay"], false);
  EXPECT_EQ(p["NodeType"], "Client");
  EXPECT_FALSE(p.contains("LastHandshake"));  // the hub has not heard it yet

  // The hub hears node A; the relay flag is set; A moves to another LAN address.
  int64_t heard = 1730794260123456000LL;
  ASSERT_TRUE(store_->SetHubHandshakes({{key1, heard}}).ok());
  ASSERT_TRUE(store_->SetRelay(a["NodeID"], true).ok());
  json req_a = Request("Alice", token, "guid-a", "Laptop", key1);
  req_a["LocalIP"] = "10.1.1.5";
  req_a["LocalEndpoint"] = "10.1.1.5:51820";
  a = Download(req_a, "guid-a", "198.51.100.99");
  EXPECT_EQ(a["Wireguard.SecureIP"], "100.127.128.2");  // the address stays
  EXPECT_EQ(a["Wireguard.Relay"], true);
  EXPECT_EQ(a["Wireguard.Peers"][0]["PublicEndpoint"], "203.0.113.7:51999");
  b = Download(req_b, "guid-b");
  const json& p2 = b["Wireguard.Peers"][0];
  EXPECT_EQ(p2["LocalIP"], "10.1.1.5");
  EXPECT_EQ(p2["PublicEndpoint"], "198.51.100.99:51820");
  EXPECT_EQ(p2["Relay"], true);
  EXPECT_EQ(p2["LastHandshake"], "2024-11-05 08:11:00.123456 +0000 UTC");
  // An older handshake report never moves the time back.
  ASSERT_TRUE(store_->SetHubHandshakes({{key1, heard - 1000}}).ok());
  EXPECT_EQ(Download(req_b, "guid-b")["Wireguard.Peers"][0]["LastHandshake"],
            "2024-11-05 08:11:00.123456 +0000 UTC");
}

TEST_P(ApiTest, NamesAreUniquePerAccountAndAccountsDoNotSeeEachOther) {
  std::string ta = Token("Alice", kAlicePassword), tb = Token("bob", kBobPassword);
  json n1 = Download(Request("Alice", ta, "g1", "web", PublicKeyOf(NewPrivateKey()).value()), "g1");
  json n2 = Download(Request("Alice", ta, "g2", "web", PublicKeyOf(NewPrivateKey()).value()), "g2");
  json n3 = Download(Request("Alice", ta, "g3", "WEB", PublicKeyOf(NewPrivateKey()).value()), "g3");
  json o1 = Download(Request("bob", tb, "g4", "web", PublicKeyOf(NewPrivateKey()).value()), "g4");
  EXPECT_EQ(n1["NodeName"], "web");
  EXPECT_EQ(n2["NodeName"], "web-2");
  EXPECT_EQ(n3["NodeName"], "web-3");
  EXPECT_EQ(o1["NodeName"], "web");
  EXPECT_EQ(o1["Plan"], "sp-edge");
  EXPECT_EQ(o1["Wireguard.PrivateDNS"], "web.other.tavrolin.internal");
  EXPECT_TRUE(o1["Wireguard.Peers"].empty());
  EXPECT_EQ(Download(Request("Alice", ta, "g1", "web", ""), "g1")["Error"], "invalid public key");
  std::set<std::string> ips;
  for (const json* j : {&n1, &n2, &n3, &o1}) ips.insert((*j)["Wireguard.SecureIP"].get<std::string>());
  EXPECT_EQ(ips.size(), 4u);  // one hub, so addresses are unique across accounts
}

TEST_P(ApiTest, DownloadRefusals) {
  std::string ta = Token("Alice", kAlicePassword), tb = Token("bob", kBobPassword);
  std::string key = PublicKeyOf(NewPrivateKey()).value();
  ASSERT_EQ(Download(Request("Alice", ta, "g1", "h1", key), "g1")["Error"], "");
  std::string revoked = Token("Alice", kAlicePassword);
  ASSERT_EQ(store_->RevokeUserTokens("nobody").value(), 0);
  std::string revoked_id = store_->ResolveToken(revoked).value()->id;
  ASSERT_EQ(store_->RevokeToken(revoked_id).value(), 1);
  ASSERT_EQ(store_->RevokeToken(revoked_id).value(), 0);
  struct Case {
    std::string name;
    json req;
    std::string guid;
    std::string error;
  } cases[] = {
      {"unknown token", Request("Alice", "no-such-token", "g2", "h2", PublicKeyOf(NewPrivateKey()).value()),
       "g2", kBadToken},
      {"empty token", Request("Alice", "", "g2", "h2", PublicKeyOf(NewPrivateKey()).value()), "g2",
       kBadToken},
      {"revoked token", Request("Alice", revoked, "g2", "h2", PublicKeyOf(NewPrivateKey()).value()), "g2",
       kBadToken},
      {"someone else's token", Request("mallory", ta, "g2", "h2", PublicKeyOf(NewPrivateKey()).value()), "g2",
       "user name does not match the token"},
      {"GUID differs from URL", Request("Alice", ta, "g2", "h2", PublicKeyOf(NewPrivateKey()).value()), "g3",
       "GUID does not match the address"},
      {"bad key", Request("Alice", ta, "g2", "h2", "not-a-key"), "g2", "invalid public key"},
      {"key of another node", Request("Alice", ta, "g2", "h2", key), "g2",
       "public key is in use by another node"},
      {"key of another account's node", Request("bob", tb, "g1", "h1", key), "g1",
       "public key is in use by another node"},
  };
  for (const auto& c : cases) {
    json j = Download(c.req, c.guid);
    EXPECT_EQ(j["Error"], c.error) << c.name;
    EXPECT_FALSE(j.contains("NodeID")) << c.name;
  }
  EXPECT_EQ(store_->ListNodes().value().size(), 1u);
}

TEST_P(ApiTest, RemovedNodeIsLoggedOutInsteadOfRegisteringAgain) {
  std::string ta = Token("Alice", kAlicePassword);
  json req = Request("Alice", ta, "g1", "h1", PublicKeyOf(NewPrivateKey()).value());
  json first = Download(req, "g1");
  ASSERT_EQ(first["Error"], "");
  ASSERT_TRUE(store_->RemoveNode(first["NodeID"]).ok());
  EXPECT_EQ(Download(req, "g1")["Error"], kBadToken);
  EXPECT_TRUE(store_->ListNodes().value().empty());
  // Logging in again registers the device afresh.
  req["AuthToken"] = Token("Alice", kAlicePassword);
  json again = Download(req, "g1");
  EXPECT_EQ(again["Error"], "");
  EXPECT_NE(again["NodeID"], first["NodeID"]);
}

TEST_P(ApiTest, BadInputIsRefusedAndChangesNothing) {
  std::string ta = Token("Alice", kAlicePassword);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string bodies[] = {"",
                                "not json",
                                "{\"Username\":",
                                "[]",
                                "\"text\"",
                                "42",
                                "null",
                                deep,
                                "{\"Username\":5,\"Password\":\"x\"}",
                                "{\"Username\":\"Alice\",\"Password\":{\"$ne\":1}}",
                                "{\"Username\":\"Alice\",\"Password\":\"x\",\"AuthOnly\":\"yes\"}",
                                "{\"Username\":[\"Alice\"],\"Password\":\"x\"}",
                                "{\"Username\":\"" + std::string(5000, 'a') + "\",\"Password\":\"x\"}",
                                "\xff\xfe{}"};
  for (const auto& body : bodies) {
    ApiResponse r = api_->Login(body, kAgentAddress);
    EXPECT_EQ(r.status, 400) << body.substr(0, 60);
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["Error"].get<std::string>().rfind("invalid request: ", 0), 0u) << r.body;
  }
  const std::string downloads[] = {"",
                                   "[1,2]",
                                   deep,
                                   "{\"AuthToken\":7}",
                                   "{\"AuthToken\":\"" + ta + "\",\"Hostname\":[]}",
                                   "{\"AuthToken\":\"" + ta + "\",\"PublicKey\":true}"};
  for (const auto& body : downloads)
    EXPECT_EQ(api_->GetConfig("g1", body, "127.0.0.1").status, 400) << body.substr(0, 60);
  for (const std::string& guid : std::vector<std::string>{
           "", "../../etc/passwd", "a b", "x'; DROP TABLE nodes; --", std::string(101, 'a')}) {
    ApiResponse r = api_->GetConfig(
        guid, Request("Alice", ta, guid, "h", PublicKeyOf(NewPrivateKey()).value()).dump(), "127.0.0.1");
    EXPECT_EQ(r.status, 400) << guid;
  }
  EXPECT_TRUE(store_->ListNodes().value().empty());
}

TEST_P(ApiTest, SqlMetacharactersAreStoredLiterally) {
  const std::string nasty = "x'); DROP TABLE nodes; -- \" \\ % _ $1 ?1";
  auto acct = store_->CreateAccount(nasty, nasty);
  ASSERT_TRUE(acct.ok());
  ASSERT_TRUE(store_->CreateUser(nasty, nasty, "User", nasty).ok());
  json login = LoginJson({{"Username", nasty}, {"Password", nasty}});
  ASSERT_EQ(login["Error"], "");
  EXPECT_EQ(login["Username"], nasty);
  json req = Request(nasty, login["AuthToken"], "g-nasty", nasty, PublicKeyOf(NewPrivateKey()).value());
  for (const char* k : {"MACs", "LocalIP", "LocalEndpoint", "Version", "Build", "NodeType", "Platform"})
    req[k] = nasty;
  json j = Download(req, "g-nasty");
  ASSERT_EQ(j["Error"], "") << j.dump();
  EXPECT_EQ(j["Plan"], nasty);
  auto nodes = store_->ListNodes().value();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].hostname, nasty);
  EXPECT_EQ(nodes[0].macs, nasty);
  EXPECT_EQ(nodes[0].version, nasty);
  EXPECT_EQ(store_->ListAccounts().value().size(), 3u);
  EXPECT_EQ(store_->FindAccount(nasty).value()->plan, nasty);
}

// A second instance on the same database: downloads that change nothing write nothing, and
// every change, through either instance or the admin commands, shows in the next download.
TEST_P(ApiTest, RepeatDownloadsWriteNothingAndChangesReachEveryInstance) {
  auto db2 = OpenDb(url_);
  ASSERT_TRUE(db2.ok()) << db2.error().message();
  Store store2(std::move(*db2));
  Api api2(store2, api_->settings());
  // Each device logs in on its own: removing one revokes its token.
  const std::string token_a = Token("Alice", kAlicePassword), token_b = Token("Alice", kAlicePassword);
  const std::string key_a = PublicKeyOf(NewPrivateKey()).value(),
                    key_b = PublicKeyOf(NewPrivateKey()).value();
  json req_a = Request("Alice", token_a, "guid-a", "alpha", key_a);
  json req_b = Request("Alice", token_b, "guid-b", "beta", key_b);
  auto download_b = [&](const json& req) {
    return json::parse(api2.GetConfig("guid-b", req.dump(), "203.0.113.8").body);
  };
  auto peer_b = [&]() -> json {
    json a = Download(req_a, "guid-a");
    EXPECT_EQ(a["Error"], "") << a.dump();
    for (const json& p : a["Wireguard.Peers"]) {
      if (p["GUID"] == "guid-b") return p;
    }
    return json();
  };
  ASSERT_EQ(Download(req_a, "guid-a")["Error"], "");
  ASSERT_EQ(download_b(req_b)["Error"], "");
  ASSERT_FALSE(peer_b().is_null());

  const auto nodes_before = store_->ListNodes().value();
  const auto tokens_before = store_->ListTokens().value();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(peer_b().is_null());
  const auto nodes_after = store_->ListNodes().value();
  const auto tokens_after = store_->ListTokens().value();
  ASSERT_EQ(nodes_after.size(), nodes_before.size());
  for (size_t i = 0; i < nodes_after.size(); ++i)
    EXPECT_EQ(nodes_after[i].last_seen, nodes_before[i].last_seen);
  ASSERT_EQ(tokens_after.size(), tokens_before.size());
  for (size_t i = 0; i < tokens_after.size(); ++i)
    EXPECT_EQ(tokens_after[i].last_used, tokens_before[i].last_used);

  req_b["LocalIP"] = "10.9.9.9";
  req_b["LocalEndpoint"] = "10.9.9.9:51999";
  ASSERT_EQ(download_b(req_b)["Error"], "");
  EXPECT_EQ(peer_b()["LocalEndpoint"], "10.9.9.9:51999");
  EXPECT_EQ(peer_b()["PublicEndpoint"], "203.0.113.8:51999");

  const std::string id_b = store2.FindNode("guid-b").value()->id;
  ASSERT_TRUE(store2.SetRelay(id_b, true).ok());
  EXPECT_EQ(peer_b()["Relay"], true);
  ASSERT_TRUE(store2.SetHubHandshakes({{key_b, 1'730'794'260'000'000'000}}).ok());
  EXPECT_EQ(peer_b()["LastHandshake"], "2024-11-05 08:11:00 +0000 UTC");
  ASSERT_TRUE(store2.RemoveNode(id_b).ok());
  EXPECT_TRUE(peer_b().is_null());
}

// Each download is one transaction of the store, and it writes only when the device reports
// something new; refusals write nothing.
TEST_P(ApiTest, DownloadIsOneTransactionThatWritesOnlyChanges) {
  auto opened = OpenDb(url_);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto counting = std::make_unique<tavrolin::testing::CountingDb>(std::move(*opened));
  tavrolin::testing::CountingDb& db = *counting;
  Store store(std::move(counting));
  Api api(store, api_->settings());
  const std::string token = Token("Alice", kAlicePassword);
  const json base = Request("Alice", token, "guid-c", "gamma", PublicKeyOf(NewPrivateKey()).value());
  auto with = [&](const json& patch) {
    json req = base;
    req.merge_patch(patch);
    return req;
  };
  // The peer list is cached per account version: a download that moves the version reads it
  // again in a transaction of its own.
  struct Step {
    const char* what;
    json req;
    std::string error;
    int transactions;
    bool writes;
  } steps[] = {
      {"first download registers", base, "", 2, true},
      {"the same again", base, "", 1, false},
      {"and again", base, "", 1, false},
      {"a new LAN endpoint", with({{"LocalEndpoint", "192.168.1.20:51821"}}), "", 2, true},
      {"settled", with({{"LocalEndpoint", "192.168.1.20:51821"}}), "", 1, false},
      {"a new version, not seen by peers",
       with({{"LocalEndpoint", "192.168.1.20:51821"}, {"Version", "1.0.1"}}), "", 1, true},
      {"an unknown token", with({{"AuthToken", "not-a-token"}}), kBadToken, 1, false},
      {"another user's name", with({{"Username", "bob"}}), "user name does not match the token", 1, false},
      {"a key in no shape", with({{"PublicKey", "short"}}), "invalid public key", 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    db.Reset();
    ApiResponse r = api.GetConfig("guid-c", step.req.dump(), "203.0.113.7");
    EXPECT_EQ(json::parse(r.body)["Error"], step.error) << r.body;
    EXPECT_EQ(db.transactions(), step.transactions);
    EXPECT_EQ(db.writes() > 0, step.writes) << db.writes();
  }
  // What was written is what later downloads and the admin commands read.
  const auto node = store_->FindNode("guid-c").value();
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->local_endpoint, "192.168.1.20:51821");
  EXPECT_EQ(node->version, "1.0.1");
  EXPECT_GT(node->last_seen, 0);
}

// Logins at Argon2id's real cost, many at once: those past the bound are answered 503 at once
// instead of holding a worker, and the others still get in.
TEST_P(ApiTest, LoginStormIsBoundedAndRefusedPromptly) {
  ASSERT_NO_FATAL_FAILURE(GiveAliceARealCostHash());
  ApiSettings s = api_->settings();
  s.hash_slots = 1;
  Api api(*store_, s);
  constexpr int kLogins = 8;
  std::vector<ApiResponse> got(kLogins);
  std::vector<std::thread> storm;
  const std::string body = json{{"Username", "alice"}, {"Password", kAlicePassword}}.dump();
  for (int i = 0; i < kLogins; ++i) storm.emplace_back([&, i] { got[i] = api.Login(body, kAgentAddress); });
  for (auto& t : storm) t.join();
  int ok = 0, busy = 0;
  for (const ApiResponse& r : got) {
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(json::parse(r.body)["Error"], "server busy, try again");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json::parse(r.body)["Error"], "") << r.body;
      ++ok;
    }
  }
  EXPECT_GE(ok, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(api.counters().logins, static_cast<uint64_t>(ok));
  // Once the storm is over, logins are served again.
  EXPECT_EQ(json::parse(api.Login(body, kAgentAddress).body)["Error"], "");
}

TEST_P(ApiTest, ConcurrentRegistrationsGetDistinctAddresses) {
  std::string ta = Token("Alice", kAlicePassword), tb = Token("bob", kBobPassword);
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::vector<json>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string guid = "c-" + std::to_string(t) + "-" + std::to_string(i);
        bool alice = (t + i) % 2 == 0;
        json req = Request(alice ? "Alice" : "bob", alice ? ta : tb, guid, "same-host",
                           PublicKeyOf(NewPrivateKey()).value());
        ApiResponse r = api_->GetConfig(guid, req.dump(), "127.0.0.1");
        got[t].push_back(json::parse(r.body, nullptr, false));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ips, names;
  for (const auto& list : got) {
    for (const json& j : list) {
      ASSERT_TRUE(j.is_object());
      ASSERT_EQ(j["Error"], "") << j.dump();
      ips.insert(j["Wireguard.SecureIP"].get<std::string>());
      names.insert(j["AccountID"].get<std::string>() + "/" + j["NodeName"].get<std::string>());
    }
  }
  EXPECT_EQ(ips.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(store_->ListNodes().value().size(), static_cast<size_t>(kThreads * kEach));
}

std::string NewKey() {
  return PublicKeyOf(NewPrivateKey()).value();
}

// A node's key is where its peers send its traffic: another user of the account may not change
// it, its own user and an Admin may; the same GUID in another account is another node.
TEST_P(ApiTest, NodeKeysChangeOnlyThroughTheirUserOrAnAdmin) {
  ASSERT_TRUE(store_->CreateUser("acme", "carol", "User", "carol-password").ok());
  ASSERT_TRUE(store_->CreateUser("acme", "dave", "Tech", "dave-password").ok());
  const std::string tc = Token("carol", "carol-password"), td = Token("dave", "dave-password"),
                    ta = Token("Alice", kAlicePassword), tb = Token("bob", kBobPassword);
  const std::string carol_id = store_->ResolveToken(tc).value()->user_id;
  const std::string first_key = NewKey();
  json first = Download(Request("carol", tc, "g-c", "laptop", first_key), "g-c");
  ASSERT_EQ(first["Error"], "") << first.dump();
  const std::string dave_key = NewKey(), carol_key = NewKey(), admin_key = NewKey();
  struct Step {
    const char* what;
    std::string user, token, key, error, key_after;
  } steps[] = {
      {"another user with a key of its own", "dave", td, dave_key, "device is registered to another user",
       first_key},
      {"another user with the node's own key (the device, logged in as dave)", "dave", td, first_key, "",
       first_key},
      {"its own user with a new key", "carol", tc, carol_key, "", carol_key},
      {"another user again", "dave", td, dave_key, "device is registered to another user", carol_key},
      {"an Admin of the account", "Alice", ta, admin_key, "", admin_key},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    json j = Download(Request(step.user, step.token, "g-c", "laptop", step.key), "g-c");
    EXPECT_EQ(j["Error"], step.error) << j.dump();
    const auto nodes = store_->ListNodes(acme_.id).value();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, first["NodeID"]);
    EXPECT_EQ(nodes[0].public_key, step.key_after);
    EXPECT_EQ(nodes[0].user_id, carol_id);  // the registering user stays its owner
  }
  // Another account presenting the GUID gets a node of its own and changes nothing of acme's.
  const std::string bob_key = NewKey();
  json other = Download(Request("bob", tb, "g-c", "laptop", bob_key), "g-c");
  ASSERT_EQ(other["Error"], "") << other.dump();
  EXPECT_NE(other["NodeID"], first["NodeID"]);
  EXPECT_EQ(other["AccountID"], other_.id);
  EXPECT_TRUE(other["Wireguard.Peers"].empty());
  EXPECT_EQ(store_->ListNodes(acme_.id).value().at(0).public_key, admin_key);
  EXPECT_EQ(store_->ListNodes(other_.id).value().at(0).public_key, bob_key);
  // Both answer to their own downloads from then on.
  EXPECT_EQ(Download(Request("carol", tc, "g-c", "laptop", admin_key), "g-c")["NodeID"], first["NodeID"]);
  EXPECT_EQ(Download(Request("bob", tb, "g-c", "laptop", bob_key), "g-c")["NodeID"], other["NodeID"]);
}

// One account cannot take the shared address pool: registration stops at its quota with a clear
// answer, a removed node frees its place, and the account's own quota goes before its plan's.
TEST_P(ApiTest, RegistrationStopsAtTheAccountsNodeQuota) {
  ApiSettings s = api_->settings();
  s.quotas.plans = {{"personal", 2}};  // acme's plan; other's plan has no limit
  Api api(*store_, s);
  // A login per device: removing a node revokes the token it used.
  std::map<std::string, json> reqs;
  auto download = [&](const std::string& user, const std::string& password, const std::string& guid) {
    if (!reqs.contains(guid)) reqs[guid] = Request(user, Token(user, password), guid, guid, NewKey());
    return json::parse(api.GetConfig(guid, reqs[guid].dump(), kAgentAddress).body);
  };
  auto quota_error = [](int n) {
    return "account acme has reached its node quota (" + std::to_string(n) +
           "): remove a node to register this one";
  };
  ASSERT_EQ(download("Alice", kAlicePassword, "a1")["Error"], "");
  ASSERT_EQ(download("Alice", kAlicePassword, "a2")["Error"], "");
  EXPECT_EQ(download("Alice", kAlicePassword, "a3")["Error"], quota_error(2));
  EXPECT_EQ(download("Alice", kAlicePassword, "a1")["Error"], "");  // registered nodes go on
  for (const char* guid : {"b1", "b2", "b3"})
    EXPECT_EQ(download("bob", kBobPassword, guid)["Error"], "") << guid;
  EXPECT_EQ(store_->ListNodes(acme_.id).value().size(), 2u);

  // A removed node frees its place (its device is logged out).
  ASSERT_TRUE(store_->RemoveNode(store_->FindNode("a1").value()->id).ok());
  EXPECT_EQ(download("Alice", kAlicePassword, "a3")["Error"], "");
  EXPECT_EQ(download("Alice", kAlicePassword, "a4")["Error"], quota_error(2));

  struct Step {
    int64_t quota;
    const char* guid;
    std::string error;
  } steps[] = {
      {3, "a4", ""},
      {3, "a5", quota_error(3)},
      {kQuotaUnlimited, "a5", ""},
      {kQuotaFromPlan, "a6", quota_error(2)},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(store_->SetAccountQuota("acme", step.quota).ok()) << step.quota;
    EXPECT_EQ(download("Alice", kAlicePassword, step.guid)["Error"], step.error)
        << step.quota << " " << step.guid;
  }
  for (int64_t bad : {int64_t{0}, int64_t{-3}}) EXPECT_FALSE(store_->SetAccountQuota("acme", bad).ok());
  EXPECT_FALSE(store_->SetAccountQuota("no-such-account", 5).ok());
  const Account acme = store_->FindAccount("acme").value().value();
  EXPECT_EQ(acme.nodes, 4);
  EXPECT_EQ(acme.node_quota, kQuotaFromPlan);
  EXPECT_EQ(s.quotas.For(acme.plan, acme.node_quota), 2);
}

// Registrations racing for the last places of a quota: exactly the quota's number get in.
TEST_P(ApiTest, ConcurrentRegistrationsStopAtTheQuota) {
  ApiSettings s = api_->settings();
  s.quotas.fallback = 5;
  Api api(*store_, s);
  const std::string ta = Token("Alice", kAlicePassword);
  constexpr int kDevices = 12;
  std::vector<json> got(kDevices);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      const std::string guid = "race-" + std::to_string(i);
      got[i] = json::parse(
          api.GetConfig(guid, Request("Alice", ta, guid, "race", NewKey()).dump(), kAgentAddress).body,
          nullptr, false);
    });
  }
  threads.clear();
  int registered = 0;
  for (const json& j : got) {
    ASSERT_TRUE(j.is_object());
    if (j["Error"] == "") {
      ++registered;
    } else {
      EXPECT_EQ(j["Error"],
                "account acme has reached its node quota (5): remove a node to register this one");
    }
  }
  EXPECT_EQ(registered, 5);
  EXPECT_EQ(store_->ListNodes(acme_.id).value().size(), 5u);
}

// Guessing one user's password from many addresses, or many users' from one address, is
// answered 429 with a wait, before any password is looked at, for both kinds of login; the
// user's own agent still logs in, and downloads are not limited.
TEST_P(ApiTest, FailedLoginsAreLimitedPerUserAndPerAddress) {
  for (const bool auth_only : {false, true}) {
    SCOPED_TRACE(auth_only ? "credential checks" : "logins");
    Api api(*store_, api_->settings());  // a limiter of its own
    auto login = [&](const std::string& user, const std::string& password, const std::string& from) {
      json req = {{"Username", user}, {"Password", password}};
      if (auth_only) {
        req["AuthOnly"] = true;
        req["Account"] = text::ToLower(user) == "bob" ? other_.id : acme_.id;
      }
      return api.Login(req.dump(), from);
    };
    auto error = [](const ApiResponse& r) { return json::parse(r.body).value("Error", "?"); };
    // Alice's agent logged in and downloads from its address.
    const std::string token =
        json::parse(
            api.Login(json{{"Username", "Alice"}, {"Password", kAlicePassword}}.dump(), kAgentAddress).body)
            .value("AuthToken", "");
    const json agent_req = Request("Alice", token, "g-agent", "agent", NewKey());
    ASSERT_EQ(json::parse(api.GetConfig("g-agent", agent_req.dump(), kAgentAddress).body)["Error"], "");

    // Guesses from ever new addresses: a few are checked, then everyone else waits.
    int checked = 0;
    ApiResponse refused;
    for (int i = 1; i <= 30 && refused.status != 429; ++i) {
      ApiResponse r = login("alice", "guess-" + std::to_string(i), "198.51.100." + std::to_string(i));
      if (r.status == 429) {
        refused = r;
      } else {
        EXPECT_EQ(error(r), kBadCredentials);
        ++checked;
      }
    }
    EXPECT_GE(checked, 3);
    EXPECT_LE(checked, 10);
    ASSERT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(error(refused), kTooManyLogins);
    EXPECT_GE(refused.retry_after, 1);
    // Not even the right password is looked at from another address.
    EXPECT_EQ(login("alice", kAlicePassword, "198.51.100.200").status, 429);
    // From her agent's address it is, at once; downloads carry on from anywhere.
    ApiResponse own = login("Alice", kAlicePassword, kAgentAddress);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(error(own), "");
    for (const char* from : {kAgentAddress, "198.51.100.1"}) {
      ApiResponse d = api.GetConfig("g-agent", agent_req.dump(), from);
      EXPECT_EQ(d.status, 200) << from;
      EXPECT_EQ(json::parse(d.body)["Error"], "") << from;
    }
    EXPECT_EQ(error(login("bob", kBobPassword, "198.51.100.201")), "");  // other users are not held up

    // One address trying many names is held back, whoever it names next.
    const std::string guesser = "192.0.2.50";
    checked = 0;
    for (int i = 0; i < 60; ++i, ++checked) {
      if (login("nobody-" + std::to_string(i), "guess", guesser).status == 429) break;
    }
    EXPECT_GE(checked, 10);
    EXPECT_LE(checked, 30);
    ApiResponse held = login("bob", kBobPassword, guesser);
    EXPECT_EQ(held.status, 429);
    EXPECT_GE(held.retry_after, 1);
    EXPECT_EQ(error(login("bob", kBobPassword, "192.0.2.51")), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ApiTest, ::testing::Values("sqlite", "postgres"), StoreName);

}  // namespace
}  // namespace tavrolin::server::testing
