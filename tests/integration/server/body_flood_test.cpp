// The real tavrolin-server in a test host, against request bodies from another host that never
// end (chunked, or read to the end of the connection) and bodies that never finish: its memory
// stays bounded, the senders are refused or cut off, and a third host's downloads are answered
// meanwhile.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "server/crypto.h"
#include "support/build_tree.h"
#include "support/testhost.h"
#include "sys/unique_fd.h"

namespace tavrolin::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrolin::testing::Eventually;
using tavrolin::testing::TestNet;

constexpr char kServerIp[] = "10.99.173.1";
constexpr char kFloodIp[] = "10.99.173.2";
constexpr char kFloodIp2[] = "10.99.173.3";
constexpr char kClientIp[] = "10.99.173.4";
constexpr int kApiPort = 8080, kMetricsPort = 9100;
constexpr char kConfig[] = "/etc/tavrolin/server.json";
constexpr char kPassword[] = "pass-word-1";

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Made in the calling thread's network namespace: from `from` to the server.
sys::UniqueFd ConnectFrom(const char* from, int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{}, to{};
  src.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, kServerIp, &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return sys::UniqueFd();
  }
  return fd;
}

// One server host, one host that floods or trickles (from two addresses), one host that
// downloads; made once for the suite.
class BodyFloodTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (net_ && server_pid_ > 0) TestNet::Stop(server_pid_);
    net_.reset();
  }
  void SetUp() override {
    const std::string program = tavrolin::testing::Bin("server/tavrolin-server");
    TAV_SKIP_UNLESS_HOST_TEST_READY({}, {program});
    if (net_) return;
    net_ = std::make_unique<TestNet>();
    ASSERT_TRUE(net_->AddHostsOn("lan", {{"srv", std::string(kServerIp) + "/24"},
                                         {"flood", std::string(kFloodIp) + "/24"},
                                         {"client", std::string(kClientIp) + "/24"}}));
    ASSERT_TRUE(
        net_->Run("flood", {"ip", "addr", "add", std::string(kFloodIp2) + "/24", "dev", "eth0"}).ok());
    auto server = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"env", "TAVROLIN_SERVER_FAST_HASH=1", program, "--config", kConfig});
      return args;
    };
    for (auto args :
         {server({"init", "--listen", "0.0.0.0:" + std::to_string(kApiPort), "--database",
                  "sqlite:/etc/tavrolin/db/t.db", "--metrics", "0.0.0.0:" + std::to_string(kMetricsPort)}),
          server({"account", "add", "acme"})}) {
      auto r = net_->Run("srv", args);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // Four workers, two per address, whatever this machine's cores: 32 slow senders from each of
    // two addresses would hold them all if they held workers at all.
    auto threads = net_->Run("srv", {"sed", "-i", "-E", "s/\"Threads\": *[0-9]+/\"Threads\": 4/", kConfig});
    ASSERT_TRUE(threads.ok()) << threads.error().message();
    auto r = net_->Run("srv",
                       {"sh", "-c",
                        "printf '%s\\n' \"$1\" | env TAVROLIN_SERVER_FAST_HASH=1 \"$2\" --config \"$3\" user "
                        "add acme alice --password-stdin",
                        "sh", kPassword, program, kConfig});
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto spawned = net_->Spawn("srv", server({"serve"}));
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    server_pid_ = spawned->pid;
    ASSERT_TRUE(Eventually([&] { return !Login().empty(); }, 20s)) << "the server never answered";
    token_ = Login();
  }

  // From the download host: a token, or empty.
  std::string Login() {
    std::string token;
    (void)net_->InNetwork("client", [&] {
      httplib::Client c(kServerIp, kApiPort);
      c.set_read_timeout(10, 0);
      auto r = c.Post("/api/client/login", json{{"Username", "alice"}, {"Password", kPassword}}.dump(),
                      "application/json");
      if (r && r->status == 200) token = json::parse(r->body).value("AuthToken", "");
    });
    return token;
  }

  // From the download host: the server's answer to a download, or empty when none came.
  std::string Download(const std::string& guid) {
    std::string error = "no answer";
    (void)net_->InNetwork("client", [&] {
      httplib::Client c(kServerIp, kApiPort);
      c.set_read_timeout(10, 0);
      const json req = {{"Username", "alice"},
                        {"AuthToken", token_},
                        {"GUID", guid},
                        {"Hostname", guid},
                        {"PublicKey", PublicKeyOf(NewPrivateKey()).value()}};
      auto r = c.Post(("/api/client/get/config/" + guid).c_str(), req.dump(), "application/json");
      if (r) error = r->status == 200 ? json::parse(r->body).value("Error", "?") : std::to_string(r->status);
    });
    return error;
  }

  static std::unique_ptr<TestNet> net_;
  static pid_t server_pid_;
  static std::string token_;
};

std::unique_ptr<TestNet> BodyFloodTest::net_;
pid_t BodyFloodTest::server_pid_ = -1;
std::string BodyFloodTest::token_;

// Sends 1 MiB pieces until the server refuses or cuts the connection off (true), or stop.
bool FloodUntilEnded(int fd, bool chunked, const std::atomic<bool>& stop) {
  const std::string piece(1024 * 1024, 'x');
  const std::string data = chunked ? "100000\r\n" + piece + "\r\n" : piece;
  std::string answer;
  char buf[4096];
  while (!stop) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;  // cut off
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
    // Refused: the answer is 413 (or, over the address's share, 503) and the server closes.
    if (answer.size() >= 12 && answer.rfind("HTTP/1.1 413", 0) != 0 && answer.rfind("HTTP/1.1 503", 0) != 0) {
      ADD_FAILURE() << "answered: " << answer.substr(0, 40);
      return true;
    }
  }
  return false;
}

TEST_F(BodyFloodTest, EndlessBodiesAreCappedAndOthersStillDownload) {
  struct Target {
    int port;
    const char* path;
  } targets[] = {
      {kApiPort, "/api/client/get/config/abc"}, {kApiPort, "/api/client/login"}, {kMetricsPort, "/metrics"}};
  // Eight chunked and eight read to the end of the connection, spread over the three paths.
  std::vector<sys::UniqueFd> conns;
  std::vector<bool> chunked;
  ASSERT_TRUE(net_->InNetwork("flood",
                              [&] {
                                for (int i = 0; i < 16; ++i) {
                                  const Target& t = targets[i % 3];
                                  sys::UniqueFd fd = ConnectFrom(kFloodIp, t.port);
                                  if (!fd) continue;
                                  const bool c = i < 8;
                                  const std::string head =
                                      std::string("POST ") + t.path + " HTTP/1.1\r\nHost: server\r\n" +
                                      (c ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
                                  ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
                                  conns.push_back(std::move(fd));
                                  chunked.push_back(c);
                                }
                              })
                  .ok());
  ASSERT_EQ(conns.size(), 16u);

  const long idle = RssKiB(server_pid_);
  ASSERT_GT(idle, 0);
  const long limit = idle + 64 * 1024;
  std::atomic<bool> stop{false};
  std::atomic<long> peak{idle};
  std::atomic<int> ended{0};
  {
    std::jthread watch([&](std::stop_token st) {
      while (!st.stop_requested() && !stop) {
        const long rss = RssKiB(server_pid_);
        peak = std::max(peak.load(), rss);
        if (rss > limit) stop = true;  // failed already: spare the machine the rest
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < conns.size(); ++i) {
      senders.emplace_back([&, i] {
        if (FloodUntilEnded(conns[i].get(), chunked[i], stop)) ++ended;
      });
    }
    // Another host's download is answered while the flood goes on.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Download("flood-time"), "");
    Eventually([&] { return ended == 16 || stop; }, 20s);
    stop = true;
  }
  EXPECT_LT(peak, limit) << "idle " << idle << " KiB";
  EXPECT_EQ(ended, 16) << "connections neither refused nor cut off";
  EXPECT_EQ(Download("after-flood"), "");
}

TEST_F(BodyFloodTest, SlowBodiesFromTwoAddressesHoldNoWorkers) {
  // Whole heads, then a body that never comes: 32 connections from each of two addresses.
  std::vector<sys::UniqueFd> slow;
  ASSERT_TRUE(net_->InNetwork("flood",
                              [&] {
                                for (const char* from : {kFloodIp, kFloodIp2}) {
                                  for (int i = 0; i < 32; ++i) {
                                    sys::UniqueFd fd = ConnectFrom(from, kApiPort);
                                    if (!fd) continue;
                                    const std::string part =
                                        "POST /api/client/get/config/abc HTTP/1.1\r\nHost: "
                                        "server\r\nContent-Length: 1000\r\n\r\n{\"User";
                                    ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
                                    slow.push_back(std::move(fd));
                                  }
                                }
                              })
                  .ok());
  ASSERT_EQ(slow.size(), 64u);
  std::this_thread::sleep_for(300ms);  // their heads are in by now
  // A third address downloads, with time to spare but well inside the slow requests' 15 s.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Download("slow-time-" + std::to_string(i)), "");
  // ... while every slow sender still holds its connection open, unanswered.
  size_t answered = 0;
  for (const auto& fd : slow) {
    pollfd p{fd.get(), POLLIN, 0};
    answered += ::poll(&p, 1, 0) != 0 ? 1 : 0;
  }
  EXPECT_EQ(answered, 0u);
}

}  // namespace
}  // namespace tavrolin::server::testing
