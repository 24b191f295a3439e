// The API over real HTTP(S) on loopback, with the agent's exact headers, on both stores.
#include <httplib.h>

#include <set>
#include <thread>

#include "server/http_server.h"
#include "store_fixture.h"
#include "sys/process_runner.h"

namespace tavrolin::server::testing {
namespace {

const httplib::Headers kAgentHeaders = {{"User-Agent", "Tavolin-Client/1.2"}};
const char* kAgentType = "application/json, charset=UTF-8";

class HttpTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve(*api_, &http_, &port_);
  }
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
    for (auto& t : threads_) t.join();
  }
  void Serve(Api& api, HttpServer** out, int* port, HttpOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    servers_.push_back(std::make_unique<HttpServer>(api, opts));
    auto p = servers_.back()->Bind();
    ASSERT_TRUE(p.ok()) << p.error().message();
    *port = *p;
    *out = servers_.back().get();
    HttpServer* s = servers_.back().get();
    threads_.emplace_back([s] { (void)s->Run(); });
  }
  httplib::Result Post(int port, const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c.Post(path.c_str(), kAgentHeaders, body, kAgentType);
  }

  HttpServer* http_ = nullptr;
  int port_ = 0;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::thread> threads_;
};

TEST_P(HttpTest, AgentExchangeOverHttp) {
  auto r = Post(port_, "/api/client/login", json{{"Password", kAlicePassword}, {"Username", "alice"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json login = json::parse(r->body);
  ASSERT_EQ(login["Error"], "");
  std::string key = PublicKeyOf(NewPrivateKey()).value();
  r = Post(port_, "/api/client/get/config/guid-1",
           Request("Alice", login["AuthToken"], "guid-1", "box", key).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json conf = json::parse(r->body);
  EXPECT_EQ(conf["Error"], "");
  EXPECT_EQ(conf["Wireguard.PublicIP"], "127.0.0.1");
  // The sender's address and the node's listen port make its public endpoint.
  EXPECT_EQ(store_->ListNodes().value().at(0).public_endpoint, "127.0.0.1:51820");

  r = Post(port_, "/api/client/login", json{{"Username", "alice"}, {"Password", "wrong"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["Error"], kBadCredentials);
}

TEST_P(HttpTest, HostileRequestsNeverTakeItDown) {
  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/api/client/login", std::string(2 * 1024 * 1024, '{'), 413},
      {"/api/client/login", "{\"Username\":", 400},
      {"/api/client/login", std::string(60000, '['), 400},
      {"/api/client/get/config/", "{}", 400},
      {"/api/client/get/config/a/b", "{}", 404},
      {"/api/client/get/config/%27%3B--", "{}", 400},
      {"/api/client/get/config/x", "{\"AuthToken\":[1]}", 400},
      {"/api/other", "{}", 404},
  };
  for (const auto& c : cases) {
    auto r = Post(port_, c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.substr(0, 40);
  }
  httplib::Client c("127.0.0.1", port_);
  auto g = c.Get("/api/client/login");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 404);
  // Still serving.
  auto r = Post(port_, "/api/client/login", json{{"Username", "alice"}, {"Password", kAlicePassword}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["Error"], "");
}

// Two server processes' worth of front ends on one database, registering at once.
TEST_P(HttpTest, TwoInstancesOnOneDatabaseNeverShareAnAddress) {
  auto db2 = OpenDb(url_);
  ASSERT_TRUE(db2.ok()) << db2.error().message();
  Store store2(std::move(*db2));
  Api api2(store2, api_->settings());
  HttpServer* second = nullptr;
  int port2 = 0;
  Serve(api2, &second, &port2);
  std::string token = Token("Alice", kAlicePassword);

  constexpr int kClients = 12, kEach = 5;
  std::vector<std::string> ips[kClients];
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string guid = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = Post(t % 2 ? port2 : port_, "/api/client/get/config/" + guid,
                      Request("Alice", token, guid, "h", PublicKeyOf(NewPrivateKey()).value()).dump());
        if (r && r->status == 200) {
          json j = json::parse(r->body, nullptr, false);
          if (j.is_object() && j.value("Error", "x").empty()) ips[t].push_back(j["Wireguard.SecureIP"]);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  std::set<std::string> all;
  size_t n = 0;
  for (const auto& list : ips) {
    n += list.size();
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(n, static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(all.size(), n);
  second->Stop();  // before api2 and store2 go away
}

TEST_P(HttpTest, ServesHttpsWithACertificate) {
  char pattern[] = "/tmp/tavrolin-tls.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  auto r = sys::DefaultRunner().Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem",
                                     "-out", dir + "/cert.pem", "-days", "1", "-subj", "/CN=localhost"});
  if (!r.ok()) GTEST_SKIP() << "openssl cannot make a certificate: " << r.combined;
  HttpOptions opts;
  opts.tls_cert = dir + "/cert.pem";
  opts.tls_key = dir + "/key.pem";
  HttpServer* tls = nullptr;
  int port = 0;
  Serve(*api_, &tls, &port, opts);
  httplib::SSLClient c("127.0.0.1", port);
  c.enable_server_certificate_verification(false);
  auto res = c.Post("/api/client/login", kAgentHeaders,
                    json{{"Username", "alice"}, {"Password", kAlicePassword}}.dump(), kAgentType);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["Error"], "");
  // Plain HTTP to the TLS port gets no answer.
  auto plain = Post(port, "/api/client/login", "{}");
  EXPECT_FALSE(plain);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Stores, HttpTest, ::testing::Values("sqlite", "postgres"), StoreName);

}  // namespace
}  // namespace tavrolin::server::testing
