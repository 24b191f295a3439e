// A store on either database with two accounts and their users, and helpers that speak to the
// API the way agents do.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "pg_cluster.h"
#include "server/api.h"
#include "server/crypto.h"
#include "server/store.h"
#include "support/temp_dir.h"

namespace tavrolin::server::testing {

using nlohmann::json;

inline const char* kAlicePassword = "alice-password-1";
inline const char* kBobPassword = "bob-password-22";
// Where the fixture's agents log in and download from.
inline const char* kAgentAddress = "203.0.113.7";

// The address of a fresh, empty database of the kind ("sqlite" or "postgres"); empty when it
// cannot be made (reason in *skip).
// A SQLite file lives in its own directory, removed when the test program ends.
inline std::string FreshDatabaseUrl(const std::string& kind, std::string* skip) {
  if (kind == "sqlite") {
    static std::mutex mu;
    static std::vector<std::unique_ptr<tavrolin::testing::TempDir>> dirs;
    std::lock_guard lock(mu);
    dirs.push_back(std::make_unique<tavrolin::testing::TempDir>("tavrolin-sqlite"));
    return "sqlite:" + dirs.back()->File("server.db");
  }
  return NewPostgresDatabase(skip);
}

// Opens a fresh database of the kind; url receives its address.
inline std::unique_ptr<Store> FreshStore(const std::string& kind, std::string* url, std::string* skip) {
  *url = FreshDatabaseUrl(kind, skip);
  if (url->empty()) return nullptr;
  auto db = OpenDb(*url);
  if (!db.ok()) {
    *skip = db.error().message();
    return nullptr;
  }
  auto store = std::make_unique<Store>(std::move(*db));
  if (!store->Migrate().ok()) return nullptr;
  return store;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);  // Argon2id at its cheapest: tests hash a lot
    std::string skip;
    store_ = FreshStore(GetParam(), &url_, &skip);
    if (!store_) {
      if (GetParam() == "postgres" && !skip.empty()) GTEST_SKIP() << "PostgreSQL unavailable: " << skip;
      FAIL() << "cannot open store: " << skip;
    }
    acme_ = store_->CreateAccount("acme", "personal").value();
    other_ = store_->CreateAccount("other", "sp-edge").value();
    ASSERT_TRUE(store_->CreateUser("acme", "Alice", "Admin", kAlicePassword).ok());
    ASSERT_TRUE(store_->CreateUser("other", "bob", "User", kBobPassword).ok());
    ApiSettings s;
    s.net = ParseMeshNet("100.127.128.0/18").value();
    s.hub = HubInfo{"hub", "198.51.100.1:51820", PublicKeyOf(NewPrivateKey()).value()};
    api_ = std::make_unique<Api>(*store_, s);
  }

  // Gives alice a hash at Argon2id's production cost, for tests of what real logins cost.
  void GiveAliceARealCostHash() {
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str_alg(hash, kAlicePassword, std::strlen(kAlicePassword),
                                    crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                                    crypto_pwhash_ALG_ARGON2ID13),
              0);
    ASSERT_TRUE(store_->db()
                    .Transact([&](Tx& tx) -> Status {
                      tx.Exec("UPDATE users SET password_hash = $1 WHERE username_key = 'alice'",
                              {std::string(hash)});
                      return Ok();
                    })
                    .ok());
  }

  json LoginJson(const json& req, const std::string& remote = kAgentAddress) {
    ApiResponse r = api_->Login(req.dump(), remote);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  std::string Token(const std::string& user, const std::string& pw) {
    json j = LoginJson({{"Username", user}, {"Password", pw}});
    EXPECT_EQ(j["Error"], "") << j.dump();
    return j.value("AuthToken", "");
  }
  // The agent's download request, with its members overridable.
  json Request(const std::string& user, const std::string& token, const std::string& guid,
               const std::string& host, const std::string& key) {
    return {{"Username", user},
            {"AuthToken", token},
            {"GUID", guid},
            {"MACs", "aa:bb:cc:dd:ee:01"},
            {"Hostname", host},
            {"Platform", "linux amd64"},
            {"LocalIP", "192.168.1.20"},
            {"LocalEndpoint", "192.168.1.20:51820"},
            {"PublicKey", key},
            {"Version", "1.0.0"},
            {"Build", "test"},
            {"NodeType", "Client"},
            {"Error", ""}};
  }
  json Download(const json& req, const std::string& guid, const std::string& remote = kAgentAddress) {
    ApiResponse r = api_->GetConfig(guid, req.dump(), remote);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  std::string url_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Api> api_;
  Account acme_, other_;
};

inline std::string StoreName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace tavrolin::server::testing
