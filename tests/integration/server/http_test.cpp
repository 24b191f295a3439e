// The API over real HTTP(S) on loopback, with the agent's exact headers, on both stores.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "server/http_server.h"
#include "store_fixture.h"
#include "support/temp_dir.h"
#include "support/testhost.h"
#include "sys/process_runner.h"
#include "sys/unique_fd.h"

namespace tavrolin::server::testing {
namespace {

using namespace std::chrono_literals;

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
  // A throw-away self-signed certificate in dir; empty options with the reason when openssl fails.
  static HttpOptions SelfSignedTls(const std::string& dir, std::string* why) {
    auto r = sys::DefaultRunner().Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem",
                                       "-out", dir + "/cert.pem", "-days", "1", "-subj", "/CN=localhost"});
    HttpOptions opts;
    if (!r.ok()) {
      *why = r.combined;
      return opts;
    }
    opts.tls_cert = dir + "/cert.pem";
    opts.tls_key = dir + "/key.pem";
    return opts;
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

class HttpPostgresTest : public HttpTest {};

// Two API-only instances (no hub) behind any balancer, on one PostgreSQL: 200 nodes registering
// at once through both get 200 addresses, each sees the other 199, and a change made through
// one instance is in the other's very next answer.
TEST_P(HttpPostgresTest, TwoApiOnlyInstancesServeOneMesh) {
  ApiSettings api_only = api_->settings();
  api_only.hub.reset();
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<std::unique_ptr<Api>> apis;
  int ports[2] = {0, 0};
  // Both fronts stop before their APIs and stores go, however the test ends.
  struct StopOnExit {
    std::vector<std::unique_ptr<HttpServer>>& servers;
    size_t from;
    ~StopOnExit() {
      for (size_t i = from; i < servers.size(); ++i) servers[i]->Stop();
    }
  } stop_on_exit{servers_, servers_.size()};
  for (int i = 0; i < 2; ++i) {
    auto db = OpenDb(url_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    stores.push_back(std::make_unique<Store>(std::move(*db)));
    apis.push_back(std::make_unique<Api>(*stores.back(), api_only));
    HttpServer* unused = nullptr;
    Serve(*apis.back(), &unused, &ports[i]);
  }
  constexpr int kClients = 8, kEach = 25, kNodes = kClients * kEach;
  std::vector<json> requests(kNodes);
  for (int t = 0; t < kClients; ++t) {
    const std::string token = Token("Alice", kAlicePassword);
    for (int i = 0; i < kEach; ++i) {
      const std::string guid = "node-" + std::to_string(t * kEach + i);
      requests[t * kEach + i] = Request("Alice", token, guid, guid, PublicKeyOf(NewPrivateKey()).value());
    }
  }
  auto download = [&](int node, int instance) {
    const json& req = requests[node];
    auto r = Post(ports[instance], "/api/client/get/config/" + req["GUID"].get<std::string>(), req.dump());
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  };
  std::vector<std::string> ips(kNodes);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int node = t * kEach + i;
        json j = download(node, node % 2);
        if (j.is_object() && j.value("Error", "x").empty()) ips[node] = j["Wireguard.SecureIP"];
      }
    });
  }
  for (auto& c : clients) c.join();
  const std::set<std::string> distinct(ips.begin(), ips.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNodes));
  EXPECT_FALSE(distinct.contains(""));

  for (int node = 0; node < kNodes; ++node) {
    json j = download(node, (node + 1) % 2);
    ASSERT_TRUE(j.is_object()) << node;
    EXPECT_TRUE(j["Wireguard.Servers"].empty());
    std::set<std::string> peers;
    for (const json& p : j["Wireguard.Peers"]) peers.insert(p["GUID"].get<std::string>());
    EXPECT_EQ(peers.size(), static_cast<size_t>(kNodes - 1)) << node;
    EXPECT_FALSE(peers.contains(requests[node]["GUID"].get<std::string>())) << node;
  }

  requests[0]["LocalEndpoint"] = "192.168.7.7:51000";
  ASSERT_TRUE(download(0, 0).is_object());
  json seen = download(1, 1);
  std::string endpoint;
  for (const json& p : seen["Wireguard.Peers"]) {
    if (p["GUID"] == "node-0") endpoint = p["LocalEndpoint"];
  }
  EXPECT_EQ(endpoint, "192.168.7.7:51000");
}

TEST_P(HttpTest, ServesHttpsWithACertificate) {
  ::tavrolin::testing::TempDir tmp("tavrolin-tls");
  const std::string dir = tmp.path();
  std::string why;
  HttpOptions opts = SelfSignedTls(dir, &why);
  if (opts.tls_cert.empty()) GTEST_SKIP() << "openssl cannot make a certificate: " << why;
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

// Answers large enough to leave in pieces straight from the shared peer text: over HTTP and
// HTTPS, on a kept-alive connection, compressed and sliced on request, they are byte for byte
// the answer the API builds as one string.
TEST_P(HttpTest, LargeDownloadsAreTheApiBytesOnEveryPath) {
  ::tavrolin::testing::TempDir tmp("tavrolin-tls");
  const std::string dir = tmp.path();
  std::string why;
  HttpOptions tls_opts = SelfSignedTls(dir, &why);
  ASSERT_FALSE(tls_opts.tls_cert.empty()) << why;
  HttpServer* tls = nullptr;
  int tls_port = 0;
  Serve(*api_, &tls, &tls_port, tls_opts);

  const std::string token = Token("Alice", kAlicePassword);
  std::vector<json> reqs;
  for (int i = 0; i < 60; ++i) {
    const std::string guid = "guid-" + std::to_string(i);
    reqs.push_back(Request("Alice", token, guid, "box-" + std::to_string(100 + i),
                           PublicKeyOf(NewPrivateKey()).value()));
    ASSERT_EQ(Download(reqs.back(), guid, "127.0.0.1")["Error"], "");
  }
  httplib::Client plain("127.0.0.1", port_);
  plain.set_keep_alive(true);
  plain.set_read_timeout(30, 0);
  httplib::SSLClient secure("127.0.0.1", tls_port);
  secure.enable_server_certificate_verification(false);
  // The caller first, inside and last in name order: its own entry is cut out of the peers.
  for (int i : {0, 31, 59}) {
    SCOPED_TRACE(i);
    const std::string guid = "guid-" + std::to_string(i), path = "/api/client/get/config/" + guid;
    const std::string body = reqs[i].dump();
    const std::string want = api_->GetConfig(guid, body, "127.0.0.1").body;
    ASSERT_GT(want.size(), 20'000u);
    for (int round = 0; round < 2; ++round) {  // the second on the kept-alive connection
      auto r = plain.Post(path.c_str(), kAgentHeaders, body, kAgentType);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(want.size()));
      EXPECT_TRUE(r->body == want) << r->body.size() << " bytes against " << want.size();
    }
    auto r = secure.Post(path.c_str(), kAgentHeaders, body, kAgentType);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == want) << "HTTPS: " << r->body.size() << " bytes against " << want.size();

    httplib::Headers gzip = kAgentHeaders;
    gzip.emplace("Accept-Encoding", "gzip");
    r = plain.Post(path.c_str(), gzip, body, kAgentType);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
    EXPECT_TRUE(r->body == want) << "gzip: " << r->body.size() << " bytes against " << want.size();

    httplib::Headers range = kAgentHeaders;
    range.emplace("Range", "bytes=100-20099");
    r = plain.Post(path.c_str(), range, body, kAgentType);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == want.substr(100, 20'000)) << "range: " << r->body.size() << " bytes";
  }
}

// A client that connects from the given loopback address.
sys::UniqueFd ConnectFrom(const char* from, int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{}, to{};
  src.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return sys::UniqueFd();
  }
  return fd;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// True when the server has ended the connection (EOF or reset) within the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// The front against one address that opens hundreds of connections and never finishes a
// request head: memory stays flat, another address is answered, and every connection closes.
// One store is enough: nothing here reaches it.
class HttpFloodTest : public HttpTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HttpOptions opts;
    opts.read_timeout = std::chrono::seconds(3);
    Serve(*api_, &http_, &port_, opts);
  }
};

TEST_P(HttpFloodTest, SlowRequestHeadsFromOneAddressLeaveOthersServedAndAreClosed) {
  const long before = RssKiB();
  std::vector<sys::UniqueFd> flood;
  const std::string part = "POST /api/client/login HTTP/1.1\r\nHost: server\r\nContent-Length: 9";
  for (int i = 0; i < 400; ++i) {
    sys::UniqueFd fd = ConnectFrom("127.0.0.1", port_);
    if (!fd) continue;
    ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
    flood.push_back(std::move(fd));
  }
  ASSERT_GT(flood.size(), 350u);

  sys::UniqueFd other = ConnectFrom("127.0.0.2", port_);
  ASSERT_TRUE(other);
  const std::string get = "GET / HTTP/1.1\r\nHost: server\r\nConnection: close\r\n\r\n";
  ::send(other.get(), get.data(), get.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(other.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("tavrolin-server"), std::string::npos) << answer;
  EXPECT_LT(RssKiB(), before + 8 * 1024);

  size_t open = 0;
  for (const auto& fd : flood) open += ClosedWithin(fd.get(), 20s) ? 0 : 1;
  EXPECT_EQ(open, 0u);
}

// Logins that cost what they cost in production (Argon2id at its interactive limits, one hash at
// a time), from the same address as the downloads.
class HttpLoginStormTest : public HttpTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    GiveAliceARealCostHash();
    if (HasFatalFailure()) return;
    token_ = Token("alice", kAlicePassword);
    ApiSettings settings = api_->settings();
    settings.hash_slots = 1;
    api_ = std::make_unique<Api>(*store_, settings);
    Serve(*api_, &http_, &port_);
  }
  std::string token_;
};

TEST_P(HttpLoginStormTest, DownloadsFromOneAddressFlowWhileItStormsLogins) {
  const std::string login = json{{"Username", "alice"}, {"Password", kAlicePassword}}.dump();
  std::atomic<int> logged_in{0}, busy{0}, other{0};
  {
    std::vector<std::jthread> storm;
    for (int i = 0; i < 16; ++i) {
      storm.emplace_back([&](std::stop_token stop) {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(true);
        c.set_read_timeout(30, 0);
        while (!stop.stop_requested()) {
          auto r = c.Post("/api/client/login", kAgentHeaders, login, kAgentType);
          if (r && r->status == 200 && json::parse(r->body)["Error"] == "") {
            ++logged_in;
          } else if (r && r->status == 503 && json::parse(r->body)["Error"] == "server busy, try again") {
            ++busy;
          } else {
            ++other;
          }
        }
      });
    }
    ASSERT_TRUE(tavrolin::testing::Eventually([&] { return busy > 0 && logged_in > 0; }, 30s));

    // Twenty downloads on two connections of the same address, while logins are hashed one at
    // a time: each would wait behind the storm's queue if logins held the regular workers.
    const int before = logged_in;
    std::atomic<int> downloaded{0};
    {
      std::vector<std::jthread> agents;
      for (int a = 0; a < 2; ++a) {
        agents.emplace_back([&, a] {
          httplib::Client c("127.0.0.1", port_);
          c.set_keep_alive(true);
          c.set_read_timeout(30, 0);
          const std::string guid = "storm-" + std::to_string(a);
          const std::string body =
              Request("alice", token_, guid, guid, PublicKeyOf(NewPrivateKey()).value()).dump();
          for (int i = 0; i < 10 && logged_in - before < 20; ++i) {
            auto r = c.Post(("/api/client/get/config/" + guid).c_str(), kAgentHeaders, body, kAgentType);
            if (r && r->status == 200 && json::parse(r->body)["Error"] == "") ++downloaded;
          }
        });
      }
    }
    EXPECT_EQ(downloaded, 20);
    EXPECT_LT(logged_in - before, 20) << "logins hashed while the downloads waited";
  }
  EXPECT_EQ(other, 0);  // every login answered: a token or the busy refusal
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpLoginStormTest, ::testing::Values("sqlite"), StoreName);
INSTANTIATE_TEST_SUITE_P(Postgres, HttpPostgresTest, ::testing::Values("postgres"), StoreName);
INSTANTIATE_TEST_SUITE_P(Sqlite, HttpFloodTest, ::testing::Values("sqlite"), StoreName);

INSTANTIATE_TEST_SUITE_P(Stores, HttpTest, ::testing::Values("sqlite", "postgres"), StoreName);

}  // namespace
}  // namespace tavrolin::server::testing
