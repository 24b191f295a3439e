// Registration at scale: addresses from the free ranges, databases made by the first schema,
// many writers on one SQLite file, downloads that change nothing writing nothing, and commits
// that skip the flush only where a download's report is written.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace tavrolin::server::testing {
namespace {

// The tables as the first release made them, before the address ranges and change versions.
const char* const kFirstSchema[] = {
    "CREATE TABLE accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, plan TEXT NOT NULL DEFAULT '',"
    " created BIGINT NOT NULL DEFAULT 0)",
    "CREATE TABLE users (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
    "CASCADE,"
    " username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, role TEXT NOT NULL,"
    " password_hash TEXT NOT NULL, created BIGINT NOT NULL DEFAULT 0)",
    "CREATE TABLE tokens (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " digest TEXT NOT NULL UNIQUE, created BIGINT NOT NULL DEFAULT 0, last_used BIGINT NOT NULL DEFAULT 0,"
    " revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE nodes (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
    "CASCADE,"
    " guid TEXT NOT NULL UNIQUE, name TEXT NOT NULL, secure_ip TEXT NOT NULL UNIQUE,"
    " private_dns TEXT NOT NULL, public_key TEXT NOT NULL UNIQUE, hostname TEXT NOT NULL DEFAULT '',"
    " macs TEXT NOT NULL DEFAULT '', local_ip TEXT NOT NULL DEFAULT '', local_endpoint TEXT NOT NULL DEFAULT "
    "'',"
    " public_endpoint TEXT NOT NULL DEFAULT '', public_ip TEXT NOT NULL DEFAULT '',"
    " node_type TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '', build TEXT NOT NULL DEFAULT '',"
    " platform TEXT NOT NULL DEFAULT '', local_http_port TEXT NOT NULL DEFAULT '',"
    " token_id TEXT NOT NULL DEFAULT '', relay INTEGER NOT NULL DEFAULT 0, created BIGINT NOT NULL DEFAULT 0,"
    " last_seen BIGINT NOT NULL DEFAULT 0, hub_handshake BIGINT NOT NULL DEFAULT 0,"
    " UNIQUE (account_id, name))",
    "CREATE TABLE node_versions (account_id TEXT PRIMARY KEY, version BIGINT NOT NULL DEFAULT 0)",
};

std::set<std::string> PeerGuids(const json& answer) {
  std::set<std::string> out;
  for (const json& p : answer["Wireguard.Peers"]) out.insert(p["GUID"].get<std::string>());
  return out;
}

std::string NewKey() {
  return PublicKeyOf(NewPrivateKey()).value();
}

// A database the first release left behind: one account, nodes at .2, .3 and .5 (the node at
// .4 was removed; old1 last used a token of olduser), then opened by this server.
class UpgradeTest : public StoreTest {
 protected:
  void SetUp() override {
    ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);
    std::string skip;
    url_ = FreshDatabaseUrl(GetParam(), &skip);
    if (url_.empty()) {
      if (GetParam() == "postgres" && !skip.empty()) GTEST_SKIP() << "PostgreSQL unavailable: " << skip;
      FAIL() << "no database: " << skip;
    }
    auto db = OpenDb(url_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    Status st = (*db)->Transact([&](Tx& tx) -> Status {
      for (const char* stmt : kFirstSchema) tx.Exec(stmt);
      tx.Exec("INSERT INTO accounts (id, name, plan) VALUES ('acct1', 'acme', 'personal')");
      tx.Exec(
          "INSERT INTO users (id, account_id, username, username_key, role, password_hash)"
          " VALUES ('u-old', 'acct1', 'olduser', 'olduser', 'User', 'x')");
      tx.Exec("INSERT INTO tokens (id, user_id, digest) VALUES ('tok-old', 'u-old', 'd-old')");
      int n = 0;
      for (const char* ip : {"100.127.128.2", "100.127.128.3", "100.127.128.5"}) {
        const std::string i = std::to_string(++n);
        tx.Exec(
            "INSERT INTO nodes (id, account_id, guid, name, secure_ip, private_dns, public_key, hostname,"
            " local_endpoint, token_id) VALUES ($1, 'acct1', $2, $3, $4, $5, $6, $3, '192.168.1.9:51820', "
            "$7)",
            {"old" + i, "old-guid-" + i, "old" + i, std::string(ip), "old" + i + ".acme", NewKey(),
             std::string(n == 1 ? "tok-old" : "")});
      }
      tx.Exec("INSERT INTO node_versions (account_id, version) VALUES ('acct1', 7)");
      return Ok();
    });
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::make_unique<Store>(std::move(*db));
    // Twice: a second instance starting on the upgraded database changes nothing.
    ASSERT_TRUE(store_->Migrate().ok());
    ASSERT_TRUE(store_->Migrate().ok());
    ASSERT_TRUE(store_->CreateUser("acme", "Alice", "Admin", kAlicePassword).ok());
    ApiSettings s;
    s.net = ParseMeshNet("100.127.128.0/18").value();
    api_ = std::make_unique<Api>(*store_, s);
  }
};

TEST_P(UpgradeTest, OldDatabaseKeepsItsNodesAndFillsItsGapsFirst) {
  std::vector<json> reqs;
  std::vector<std::string> ips;
  for (int i = 0; i < 3; ++i) {
    // A token per device: removing one logs that device out.
    const std::string guid = "new-" + std::to_string(i);
    reqs.push_back(Request("Alice", Token("Alice", kAlicePassword), guid, "old1", NewKey()));
    json j = Download(reqs.back(), guid);
    ASSERT_EQ(j["Error"], "") << j.dump();
    ips.push_back(j["Wireguard.SecureIP"]);
    // Named after a host the old nodes already use: the next free number.
    EXPECT_EQ(j["NodeName"], "old1-" + std::to_string(i + 2));
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"100.127.128.4", "100.127.128.6", "100.127.128.7"}));
  json last = Download(reqs[2], "new-2");
  EXPECT_EQ(PeerGuids(last),
            (std::set<std::string>{"old-guid-1", "old-guid-2", "old-guid-3", "new-0", "new-1"}));

  // A removed node's address goes to the next node; a change of an old node reaches its peers.
  const auto removed = store_->FindNode("new-0").value();
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(store_->RemoveNode(removed->id).ok());
  ASSERT_TRUE(store_->SetRelay("old2", true).ok());
  json again =
      Download(Request("Alice", Token("Alice", kAlicePassword), "new-3", "fresh", NewKey()), "new-3");
  EXPECT_EQ(again.value("Wireguard.SecureIP", again.dump()), "100.127.128.4");
  last = Download(reqs[2], "new-2");
  ASSERT_EQ(last["Error"], "") << last.dump();
  EXPECT_EQ(PeerGuids(last),
            (std::set<std::string>{"old-guid-1", "old-guid-2", "old-guid-3", "new-1", "new-3"}));
  for (const json& p : last["Wireguard.Peers"]) EXPECT_EQ(p["Relay"], p["GUID"] == "old-guid-2") << p.dump();
}

// The first schema held a GUID unique across accounts and no owner: after the upgrade a GUID is
// unique per account only, and an old node's owner is the user of the token it last used (one
// without is taken by the first user presenting its key).
TEST_P(UpgradeTest, GuidsBecomePerAccountAndOldNodesGetOwners) {
  ASSERT_TRUE(store_->CreateAccount("beta", "personal").ok());
  ASSERT_TRUE(store_->CreateUser("beta", "bob", "User", kBobPassword).ok());
  json copy =
      Download(Request("bob", Token("bob", kBobPassword), "old-guid-1", "copy", NewKey()), "old-guid-1");
  ASSERT_EQ(copy["Error"], "") << copy.dump();
  EXPECT_NE(copy["NodeID"], "old1");
  // ... and the account's own GUIDs stay unique.
  const Status dup = store_->db().Transact([](Tx& tx) -> Status {
    tx.Exec(
        "INSERT INTO nodes (id, account_id, guid, name, secure_ip, private_dns, public_key)"
        " VALUES ('dup', 'acct1', 'old-guid-1', 'dup', '100.127.130.1', 'dup.acme', 'dup-key')");
    return Ok();
  });
  EXPECT_FALSE(dup.ok());

  std::map<std::string, Node> old;
  const auto listed = store_->ListNodes("acct1").value();
  for (const Node& n : listed) old[n.id] = n;
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old["old1"].user_id, "u-old");
  EXPECT_EQ(old["old2"].user_id, "");
  ASSERT_TRUE(store_->CreateUser("acme", "carol", "User", "carol-password").ok());
  const std::string carol = Token("carol", "carol-password");
  EXPECT_EQ(Download(Request("carol", carol, "old-guid-1", "old1", NewKey()), "old-guid-1")["Error"],
            "device is registered to another user");
  EXPECT_EQ(store_->FindNode("old1").value()->public_key, old["old1"].public_key);
  ASSERT_EQ(
      Download(Request("carol", carol, "old-guid-2", "old2", old["old2"].public_key), "old-guid-2")["Error"],
      "");
  EXPECT_EQ(store_->FindNode("old2").value()->user_id, store_->ResolveToken(carol).value()->user_id);
  const std::string rekey = NewKey();
  EXPECT_EQ(Download(Request("carol", carol, "old-guid-2", "old2", rekey), "old-guid-2")["Error"], "");
  EXPECT_EQ(store_->FindNode("old2").value()->public_key, rekey);
}

// Addresses of a network the mesh ran on before, or set by hand, are skipped, never handed twice.
TEST_P(UpgradeTest, AddressesTakenOutsideTheRangesAreSkipped) {
  const std::string token = Token("Alice", kAlicePassword);
  ASSERT_EQ(Download(Request("Alice", token, "first", "first", NewKey()), "first")["Wireguard.SecureIP"],
            "100.127.128.4");
  ASSERT_TRUE(store_->db()
                  .Transact([](Tx& tx) -> Status {
                    tx.Exec("UPDATE nodes SET secure_ip = '100.127.128.6' WHERE id = 'old1'");
                    return Ok();
                  })
                  .ok());
  std::vector<std::string> ips;
  for (const char* guid : {"second", "third"})
    ips.push_back(Download(Request("Alice", token, guid, guid, NewKey()), guid)["Wireguard.SecureIP"]);
  EXPECT_EQ(ips, (std::vector<std::string>{"100.127.128.7", "100.127.128.8"}));
}

// Three instances on one SQLite file, many downloads at once: every device gets its own
// address, nobody is told "server error" (no "database is locked"), and everyone sees everyone.
TEST(SqliteRegistration, ManyWritersOnOneFileGetDistinctAddresses) {
  ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);
  std::string skip;
  const std::string url = FreshDatabaseUrl("sqlite", &skip);
  ASSERT_FALSE(url.empty()) << skip;
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<std::unique_ptr<Api>> apis;
  ApiSettings s;
  s.net = ParseMeshNet("100.127.128.0/18").value();
  for (int i = 0; i < 3; ++i) {
    auto db = OpenDb(url);
    ASSERT_TRUE(db.ok()) << db.error().message();
    stores.push_back(std::make_unique<Store>(std::move(*db)));
    ASSERT_TRUE(stores.back()->Migrate().ok());
    apis.push_back(std::make_unique<Api>(*stores.back(), s));
  }
  ASSERT_TRUE(stores[0]->CreateAccount("acme", "personal").ok());
  ASSERT_TRUE(stores[0]->CreateUser("acme", "Alice", "Admin", kAlicePassword).ok());
  json login = json::parse(
      apis[0]->Login(json{{"Username", "alice"}, {"Password", kAlicePassword}}.dump(), kAgentAddress).body);
  const std::string token = login["AuthToken"];

  constexpr int kThreads = 12, kEach = 15, kNodes = kThreads * kEach;
  std::vector<json> reqs(kNodes);
  for (int n = 0; n < kNodes; ++n) {
    reqs[n] = {{"Username", "Alice"}, {"AuthToken", token}, {"Hostname", "same"}, {"PublicKey", NewKey()}};
  }
  std::vector<json> got(kNodes);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        got[n] =
            json::parse(apis[n % 3]->GetConfig("dev-" + std::to_string(n), reqs[n].dump(), "127.0.0.1").body,
                        nullptr, false);
      }
    });
  }
  threads.clear();
  std::set<std::string> ips, names;
  for (const json& j : got) {
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j["Error"], "") << j.dump();
    ips.insert(j["Wireguard.SecureIP"].get<std::string>());
    names.insert(j["NodeName"].get<std::string>());
  }
  EXPECT_EQ(ips.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(names.size(), static_cast<size_t>(kNodes));
  // Lowest first: the addresses are exactly the first kNodes after the hub.
  EXPECT_TRUE(ips.contains("100.127.128.2"));
  EXPECT_TRUE(ips.contains(FormatIPv4(s.net.base + 1 + kNodes)));
  for (int n = 0; n < kNodes; n += 37) {
    json j = json::parse(
        apis[(n + 1) % 3]->GetConfig("dev-" + std::to_string(n), reqs[n].dump(), "127.0.0.1").body);
    EXPECT_EQ(PeerGuids(j).size(), static_cast<size_t>(kNodes - 1)) << n;
  }
}

// A download that changes nothing commits nothing: SQLite's data version, as another
// connection sees it, stays put. A change of what peers see does commit.
TEST(SqliteRegistration, RepeatDownloadsCommitNothing) {
  ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);
  std::string url, skip;
  auto store = FreshStore("sqlite", &url, &skip);
  ASSERT_TRUE(store) << skip;
  ASSERT_TRUE(store->CreateAccount("acme", "personal").ok());
  ASSERT_TRUE(store->CreateUser("acme", "Alice", "Admin", kAlicePassword).ok());
  ApiSettings s;
  s.net = ParseMeshNet("100.127.128.0/18").value();
  Api api(*store, s);
  auto watcher = OpenDb(url);
  ASSERT_TRUE(watcher.ok());
  auto data_version = [&] {
    int64_t v = -1;
    EXPECT_TRUE((*watcher)
                    ->Transact([&](Tx& tx) -> Status {
                      v = std::stoll(tx.Query("PRAGMA data_version").at(0).at(0));
                      return Ok();
                    })
                    .ok());
    return v;
  };
  const std::string token =
      json::parse(api.Login(json{{"Username", "alice"}, {"Password", kAlicePassword}}.dump(), kAgentAddress)
                      .body)["AuthToken"];
  json req = {{"Username", "Alice"},
              {"AuthToken", token},
              {"Hostname", "box"},
              {"PublicKey", NewKey()},
              {"LocalEndpoint", "192.168.1.4:51820"}};
  auto download = [&] { return json::parse(api.GetConfig("guid-1", req.dump(), "203.0.113.5").body); };
  ASSERT_EQ(download()["Error"], "");
  const int64_t settled = data_version();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(download()["Error"], "");
  EXPECT_EQ(data_version(), settled);
  req["LocalEndpoint"] = "192.168.1.4:51821";
  ASSERT_EQ(download()["Error"], "");
  EXPECT_NE(data_version(), settled);
}

// Downloads commit without waiting for the disk; nothing else may: a relaxed transaction, ended
// either way, leaves the connection (pooled, on PostgreSQL) flushing again.
using CommitTest = StoreTest;

TEST_P(CommitTest, OnlyRelaxedTransactionsSkipTheFlush) {
  const bool pg = GetParam() == "postgres";
  const std::string flushed = pg ? "on" : "2", relaxed = pg ? "off" : "1";
  struct Case {
    Commit commit;
    bool fails;
    std::string want;
  } cases[] = {
      {Commit::kFlushed, false, flushed}, {Commit::kRelaxed, false, relaxed},
      {Commit::kFlushed, false, flushed}, {Commit::kRelaxed, true, relaxed},
      {Commit::kFlushed, false, flushed},
  };
  for (const Case& c : cases) {
    std::string seen;
    const Status st = store_->db().Transact(
        [&](Tx& tx) -> Status {
          seen = tx.Query(pg ? "SHOW synchronous_commit" : "PRAGMA synchronous").at(0).at(0);
          return c.fails ? Error("rolled back") : Ok();
        },
        c.commit);
    EXPECT_EQ(st.ok(), !c.fails);
    EXPECT_EQ(seen, c.want) << (c.commit == Commit::kRelaxed ? "relaxed" : "flushed");
  }
  // A registration goes through the relaxed path and is there for the next reader.
  const std::string token = Token("alice", kAlicePassword);
  ASSERT_EQ(Download(Request("alice", token, "g-1", "box", NewKey()), "g-1")["Error"], "");
  EXPECT_EQ(store_->ListNodes().value().size(), 1u);
}

// SQLite keeps its statements prepared between transactions: one that failed half way, or whose
// table changed under it, still answers correctly the next time.
TEST(SqliteStatements, ReusedAfterFailureAndSchemaChange) {
  std::string skip, url = FreshDatabaseUrl("sqlite", &skip);
  auto db = OpenDb(url);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto run = [&](const std::function<void(Tx&)>& fn) {
    return (*db)->Transact([&](Tx& tx) -> Status {
      fn(tx);
      return Ok();
    });
  };
  const std::string insert = "INSERT INTO t (k, v) VALUES ($1, $2)";
  const std::string select = "SELECT v FROM t WHERE k = $1";
  ASSERT_TRUE(run([](Tx& tx) { tx.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)"); }).ok());
  ASSERT_TRUE(run([&](Tx& tx) { tx.Exec(insert, {std::string("a"), std::string("1")}); }).ok());
  // A duplicate key fails the statement and the transaction; both are ready again afterwards.
  EXPECT_FALSE(run([&](Tx& tx) { tx.Exec(insert, {std::string("a"), std::string("2")}); }).ok());
  ASSERT_TRUE(run([&](Tx& tx) { tx.Exec(insert, {std::string("b"), std::string("2")}); }).ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(run([&](Tx& tx) {
                for (const char* k : {"a", "b", "c"}) {
                  Rows r = tx.Query(select, {std::string(k)});
                  seen.push_back(r.empty() ? "-" : r[0][0]);
                }
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "-"}));
  // A column added after the statement was prepared is there for the same text.
  const std::string star = "SELECT * FROM t WHERE k = $1";
  Rows all;
  ASSERT_TRUE(run([&](Tx& tx) { all = tx.Query(star, {std::string("a")}); }).ok());
  EXPECT_EQ(all.at(0), (Row{"a", "1"}));
  ASSERT_TRUE(run([](Tx& tx) { tx.Exec("ALTER TABLE t ADD COLUMN w TEXT NOT NULL DEFAULT 'x'"); }).ok());
  ASSERT_TRUE(run([&](Tx& tx) { all = tx.Query(star, {std::string("a")}); }).ok());
  EXPECT_EQ(all.at(0), (Row{"a", "1", "x"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, UpgradeTest, ::testing::Values("sqlite", "postgres"), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, CommitTest, ::testing::Values("sqlite", "postgres"), StoreName);

}  // namespace
}  // namespace tavrolin::server::testing
