// The tavrolin-server program itself: init, admin commands, serve and a clean stop.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "server/crypto.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/port_reservation.h"
#include "support/prom_text.h"
#include "support/temp_dir.h"
#include "sys/process_runner.h"

namespace tavrolin::server::testing {
namespace {

using nlohmann::json;

using testsupport::PortReservation;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);
    program_ = tavrolin::testing::Bin("server/tavrolin-server");
    if (!std::filesystem::exists(program_)) GTEST_SKIP() << "not built: " << program_;
    config_ = dir_ + "/etc/server.json";
  }
  // The serving process: killed and reaped with the test, and with the test program.
  void Serve() {
    auto started = tavrolin::testing::ChildProcess::Start({{program_, "--config", config_, "serve"}});
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(*started);
  }
  sys::ProcessResult Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {program_, "--config", config_});
    return sys::DefaultRunner().Run(sys::Command{args, std::chrono::seconds(60), input});
  }

  ::tavrolin::testing::TempDir tmp_{"tavrolin-cli"};
  std::string program_, dir_ = tmp_.path(), config_;
  tavrolin::testing::ChildProcess server_;
};

TEST_F(CliTest, InitAdminServeAndStop) {
  const PortReservation hold;
  const int port = hold.port();
  auto r = Run(
      {"init", "--listen", "127.0.0.1:" + std::to_string(port), "--database", "sqlite:" + dir_ + "/db/t.db"});
  ASSERT_TRUE(r.ok()) << r.combined;
  // The settings hold the hub key: readable by root only.
  EXPECT_EQ(std::filesystem::status(config_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(Run({"init"}).ok());  // never overwrites without --force

  ASSERT_TRUE(Run({"account", "add", "acme", "--plan", "sp-edge"}).ok());
  EXPECT_FALSE(Run({"account", "add", "acme"}).ok());
  r = Run({"user", "add", "acme", "alice", "--role", "Tech", "--password-stdin"}, "pass-word-1\n");
  ASSERT_TRUE(r.ok()) << r.combined;
  r = Run({"user", "add", "acme", "shorty", "--password-stdin"}, "short\n");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.combined.find("at least 8"), std::string::npos) << r.combined;
  r = Run({"user", "list"});
  EXPECT_NE(r.out.find("alice"), std::string::npos);
  EXPECT_NE(r.out.find("Tech"), std::string::npos);
  // The clear password is nowhere in the database file.
  std::ifstream dbf(dir_ + "/db/t.db", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(dbf)), {});
  EXPECT_EQ(raw.find("pass-word-1"), std::string::npos);

  Serve();
  ASSERT_FALSE(HasFatalFailure());
  httplib::Client c("127.0.0.1", port);
  auto login_once = [&] {
    return c.Post("/api/client/login", json{{"Username", "alice"}, {"Password", "pass-word-1"}}.dump(),
                  "application/json, charset=UTF-8");
  };
  auto res = login_once();
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res = login_once();
  }
  ASSERT_TRUE(res);
  json login = json::parse(res->body);
  ASSERT_EQ(login["Error"], "");
  json req = {{"Username", "alice"},
              {"AuthToken", login["AuthToken"]},
              {"GUID", "g-cli"},
              {"Hostname", "edge1"},
              {"LocalEndpoint", "10.0.0.5:51821"},
              {"PublicKey", PublicKeyOf(NewPrivateKey()).value()}};
  res = c.Post("/api/client/get/config/g-cli", req.dump(), "application/json, charset=UTF-8");
  ASSERT_TRUE(res);
  json conf = json::parse(res->body);
  ASSERT_EQ(conf["Error"], "");
  EXPECT_EQ(conf["Plan"], "sp-edge");
  EXPECT_EQ(conf["Wireguard.Servers"].size(), 0u);  // no hub configured

  r = Run({"node", "list"});
  EXPECT_NE(r.out.find("edge1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.0.1:51821"), std::string::npos) << r.out;
  ASSERT_TRUE(Run({"node", "relay", "edge1", "on"}).ok());
  res = c.Post("/api/client/get/config/g-cli", req.dump(), "application/json, charset=UTF-8");
  EXPECT_EQ(json::parse(res->body)["Wireguard.Relay"], true);
  EXPECT_FALSE(Run({"node", "relay", "edge1", "maybe"}).ok());
  EXPECT_FALSE(Run({"node", "relay", "no-such-node", "on"}).ok());

  r = Run({"token", "revoke", "--user", "alice"});
  ASSERT_TRUE(r.ok()) << r.combined;
  res = c.Post("/api/client/get/config/g-cli", req.dump(), "application/json, charset=UTF-8");
  EXPECT_EQ(json::parse(res->body)["Error"], "invalid or expired token");
  EXPECT_NE(Run({"token", "list"}).out.find("revoked"), std::string::npos);
  ASSERT_TRUE(Run({"node", "remove", "edge1"}).ok());
  EXPECT_EQ(Run({"node", "list"}).out.find("edge1"), std::string::npos);

  const int status = server_.Stop(SIGTERM, std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Metrics are off unless asked for, then on loopback, and count what the API did.
TEST_F(CliTest, MetricsOnLoopbackCountLoginsAndDownloads) {
  const PortReservation hold, metrics_hold;
  const int port = hold.port(), metrics = metrics_hold.port();
  auto r = Run({"init", "--listen", "127.0.0.1:" + std::to_string(port), "--database",
                "sqlite:" + dir_ + "/m.db", "--metrics", std::to_string(metrics)});
  ASSERT_TRUE(r.ok()) << r.combined;
  std::ifstream in(config_);
  json cfg = json::parse(in);
  EXPECT_EQ(cfg["MetricsListen"], "127.0.0.1:" + std::to_string(metrics));
  ASSERT_TRUE(Run({"account", "add", "acme"}).ok());
  ASSERT_TRUE(Run({"user", "add", "acme", "alice", "--password-stdin"}, "pass-word-1\n").ok());

  Serve();
  ASSERT_FALSE(HasFatalFailure());
  httplib::Client api("127.0.0.1", port);
  auto login = [&](const std::string& password) {
    return api.Post("/api/client/login", json{{"Username", "alice"}, {"Password", password}}.dump(),
                    "application/json");
  };
  auto res = login("wrong-password");
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res = login("wrong-password");
  }
  ASSERT_TRUE(res);
  res = login("pass-word-1");
  ASSERT_TRUE(res);
  json ok = json::parse(res->body);
  json req = {{"Username", "alice"},
              {"AuthToken", ok["AuthToken"]},
              {"GUID", "g-metrics"},
              {"Hostname", "m1"},
              {"PublicKey", PublicKeyOf(NewPrivateKey()).value()}};
  ASSERT_TRUE(api.Post("/api/client/get/config/g-metrics", req.dump(), "application/json"));

  httplib::Client scrape("127.0.0.1", metrics);
  auto got = scrape.Get("/metrics");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  auto text = tavrolin::testing::ParsePromText(got->body);
  ASSERT_TRUE(text.ok()) << text.error().message() << "\n" << got->body;
  struct Want {
    const char* name;
    double value;
  } wants[] = {{"tavrolin_server_nodes", 1},           {"tavrolin_server_nodes_online", 1},
               {"tavrolin_server_logins_total", 1},    {"tavrolin_server_login_failures_total", 1},
               {"tavrolin_server_downloads_total", 1}, {"tavrolin_server_download_failures_total", 0}};
  for (const auto& w : wants) {
    auto v = text->Value(w.name);
    ASSERT_TRUE(v.ok()) << w.name << "\n" << got->body;
    EXPECT_EQ(*v, w.value) << w.name;
  }
  // The API port does not serve them.
  auto on_api = api.Get("/metrics");
  EXPECT_TRUE(!on_api || on_api->status == 404);
  const int status = server_.Stop(SIGTERM, std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Admin commands are separate processes: what they commit must count for the serving process at
// once, after it has already read the same rows (a cached user or a reader's old snapshot would not).
TEST_F(CliTest, UsersAddedOrChangedWhileServingLogInAtOnce) {
  const PortReservation hold;
  const int port = hold.port();
  ASSERT_TRUE(Run({"init", "--listen", "127.0.0.1:" + std::to_string(port), "--database",
                   "sqlite:" + dir_ + "/db/s.db"})
                  .ok());
  ASSERT_TRUE(Run({"account", "add", "acme"}).ok());
  Serve();
  ASSERT_FALSE(HasFatalFailure());
  httplib::Client api("127.0.0.1", port);
  auto login = [&](const std::string& user, const std::string& password, json extra = json::object()) {
    extra["Username"] = user;
    extra["Password"] = password;
    auto res = api.Post("/api/client/login", extra.dump(), "application/json");
    return res ? json::parse(res->body) : json{{"Error", "no answer"}};
  };
  json first = login("alice", "pass-word-1");
  for (int i = 0; i < 100 && first["Error"] == "no answer"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first = login("alice", "pass-word-1");
  }
  // Refused more than once before she exists, so the server has read the users table already.
  ASSERT_EQ(first["Error"], "invalid username or password") << first;
  ASSERT_EQ(login("alice", "pass-word-1")["Error"], "invalid username or password");

  auto r = Run({"user", "add", "acme", "alice", "--role", "Tech", "--password-stdin"}, "pass-word-1\n");
  ASSERT_TRUE(r.ok()) << r.combined;
  json ok = login("alice", "pass-word-1");
  EXPECT_EQ(ok["Error"], "") << ok;
  EXPECT_FALSE(ok.value("AuthToken", "").empty()) << ok;
  // The edge site's credential check, against an account and a role.
  const std::string acme = ok.value("AccountID", "");
  ok = login("alice", "pass-word-1", json{{"AuthOnly", true}, {"Account", acme}, {"Role", "Tech"}});
  EXPECT_EQ(ok["Error"], "") << ok;

  // A second account and user later on, and a new password for the first.
  ASSERT_TRUE(Run({"account", "add", "beta"}).ok());
  ASSERT_TRUE(
      Run({"user", "add", "beta", "bob", "--role", "Tech", "--password-stdin"}, "pass-word-2\n").ok());
  const json bob = login("bob", "pass-word-2");
  ASSERT_EQ(bob["Error"], "") << bob;
  EXPECT_NE(bob.value("AccountID", ""), acme) << bob;
  ok = login("bob", "pass-word-2", json{{"AuthOnly", true}, {"Account", bob["AccountID"]}, {"Role", "Tech"}});
  EXPECT_EQ(ok["Error"], "") << ok;
  r = Run({"user", "passwd", "alice", "--password-stdin"}, "new-pass-word\n");
  ASSERT_TRUE(r.ok()) << r.combined;
  EXPECT_EQ(login("alice", "pass-word-1")["Error"], "invalid username or password");
  EXPECT_EQ(login("alice", "new-pass-word")["Error"], "");
}

// What an operator meets: init gives plans a node quota, an account gets its own from the
// command line (shown by account list), a registration past it is refused with the reason and
// goes through once a node is removed; password guessing is answered 429 with Retry-After.
TEST_F(CliTest, NodeQuotasAndLoginLimitsThroughTheProgram) {
  const PortReservation hold;
  const int port = hold.port();
  ASSERT_TRUE(Run({"init", "--listen", "127.0.0.1:" + std::to_string(port), "--database",
                   "sqlite:" + dir_ + "/db/q.db"})
                  .ok());
  {
    std::ifstream in(config_);
    const json cfg = json::parse(in);
    EXPECT_EQ(cfg["NodeQuota"], 1000);
    EXPECT_EQ(cfg["PlanNodeQuotas"], json::object());
  }
  ASSERT_TRUE(Run({"account", "add", "acme"}).ok());
  ASSERT_TRUE(Run({"account", "add", "beta"}).ok());
  ASSERT_TRUE(Run({"user", "add", "acme", "alice", "--password-stdin"}, "pass-word-1\n").ok());
  auto r = Run({"account", "quota", "acme", "1"});
  ASSERT_TRUE(r.ok()) << r.combined;
  EXPECT_NE(r.out.find("node quota 1"), std::string::npos) << r.out;
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"account", "quota", "acme", "0"},
                                             {"account", "quota", "acme", "lots"},
                                             {"account", "quota", "acme", "-1"},
                                             {"account", "quota", "nobody", "3"}}) {
    r = Run(bad);
    EXPECT_EQ(r.exit_code, 1) << bad[3] << ": " << r.combined;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.combined;
  }
  // NAME, then PLAN, NODES and QUOTA.
  auto listed = [&](const std::string& name) {
    std::istringstream lines(Run({"account", "list"}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() >= 5 && w[1] == name) return std::vector<std::string>(w.begin() + 2, w.end());
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(listed("acme"), (std::vector<std::string>{"personal", "0", "1"}));
  EXPECT_EQ(listed("beta"), (std::vector<std::string>{"personal", "0", "1000", "(plan)"}));

  Serve();
  httplib::Client api("127.0.0.1", port);
  auto login = [&](const std::string& user, const std::string& password) {
    return api.Post("/api/client/login", json{{"Username", user}, {"Password", password}}.dump(),
                    "application/json");
  };
  auto res = login("alice", "pass-word-1");
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res = login("alice", "pass-word-1");
  }
  ASSERT_TRUE(res);
  // A login per device: removing a node revokes the token it used.
  auto download = [&](const std::string& guid) {
    auto in = login("alice", "pass-word-1");
    const std::string token = in ? json::parse(in->body).value("AuthToken", "") : "";
    json req = {{"Username", "alice"},
                {"AuthToken", token},
                {"Hostname", guid},
                {"PublicKey", PublicKeyOf(NewPrivateKey()).value()}};
    auto got = api.Post("/api/client/get/config/" + guid, req.dump(), "application/json");
    return got ? json::parse(got->body).value("Error", "?") : "no answer";
  };
  EXPECT_EQ(download("first"), "");
  EXPECT_EQ(download("second"),
            "account acme has reached its node quota (1): remove a node to register this one");
  EXPECT_EQ(listed("acme"), (std::vector<std::string>{"personal", "1", "1"}));
  ASSERT_TRUE(Run({"node", "remove", "first"}).ok());
  EXPECT_EQ(download("second"), "");

  // Someone guessing: refused with a wait once past the limit.
  httplib::Response refused;
  for (int i = 0; i < 40 && refused.status != 429; ++i) {
    auto got = login("mallory", "guess-" + std::to_string(i));
    ASSERT_TRUE(got);
    refused = *got;
    if (refused.status != 429) {
      EXPECT_EQ(json::parse(refused.body)["Error"], "invalid username or password");
    }
  }
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(json::parse(refused.body)["Error"], "too many failed logins, try again later");
  const std::string wait = refused.get_header_value("Retry-After");
  ASSERT_FALSE(wait.empty());
  EXPECT_GE(std::stoi(wait), 1);
  server_.Stop(SIGTERM, std::chrono::seconds(30));
}

// The service and the admin commands run in different working directories: a relative database
// given to init must still name one file for all of them.
TEST_F(CliTest, RelativeDatabaseNamesOneFileFromEveryDirectory) {
  for (const char* sub : {"/a", "/b", "/c"}) std::filesystem::create_directories(dir_ + sub);
  auto in = [&](const std::string& sub, const std::string& args, const std::string& input = "") {
    return sys::DefaultRunner().Run(sys::Command{
        {"/bin/sh", "-c",
         "cd '" + dir_ + sub + "' && exec '" + program_ + "' --config '" + config_ + "' " + args},
        std::chrono::seconds(60),
        input});
  };
  auto r = in("/a", "init --database sqlite:db/rel.db");
  ASSERT_TRUE(r.ok()) << r.combined;
  std::ifstream cf(config_);
  EXPECT_EQ(json::parse(cf)["Database"], "sqlite:" + dir_ + "/a/db/rel.db");
  ASSERT_TRUE(in("/b", "account add acme").ok());
  r = in("/b", "user add acme alice --password-stdin", "pass-word-1\n");
  ASSERT_TRUE(r.ok()) << r.combined;
  r = in("/c", "user list");
  ASSERT_TRUE(r.ok()) << r.combined;
  EXPECT_NE(r.out.find("alice"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b/db")) << "a second database beside the first";
}

TEST_F(CliTest, UsageAndMissingSettings) {
  auto r = Run({"node", "list"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.combined.find("tavrolin-server init"), std::string::npos) << r.combined;
  r = Run({"init", "--network", "10.0.0.1/24", "--database", "sqlite:" + dir_ + "/x.db"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.combined.find("host bits"), std::string::npos) << r.combined;
  ASSERT_TRUE(Run({"init", "--database", "sqlite:" + dir_ + "/x.db"}).ok());
  r = Run({"frobnicate", "now"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.combined.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace tavrolin::server::testing
