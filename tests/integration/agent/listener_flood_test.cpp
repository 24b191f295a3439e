// The agent's identity listeners against a LAN host that opens hundreds of connections, each
// announcing a 16 MiB frame and then going silent: memory stays flat, a peer is still answered,
// and the idle time-out closes the flood's connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/connection.h"
#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"
#include "sys/unique_fd.h"

namespace tavrolin::testing {
namespace {

using namespace std::chrono_literals;

const char* kAgentIp = "10.84.0.2";
const char* kNobody = "10.84.0.99";  // an address no host holds: the agent's outside calls go nowhere

// Resident memory of a process in KiB, from /proc/PID/status.
long RssKiB(pid_t pid) {
  std::istringstream in(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

sys::UniqueFd Connect(const char* ip, uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return sys::UniqueFd();
  return fd;
}

// True when the other side has ended the connection (EOF or reset) within the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// One HTTP identity exchange by hand; the answer's body.
std::string HttpProbe(const char* ip) {
  sys::UniqueFd fd = Connect(ip, 51820);
  if (!fd) return "connect failed";
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET / HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
  ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, n);
  return out;
}

// The agent in a test host on a LAN with a flooding host and an honest peer.
class IdentityListenerFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    const std::string agent = Bin("apps/tavrolin/tavrolin");
    if (!std::filesystem::exists(agent)) GTEST_SKIP() << "not built: " << agent;
    const std::string outside = std::string("http://") + kNobody + ":8080";
    ::setenv("TAVROLIN_DEFAULT_CONFIG_SERVER", outside.c_str(), 1);
    ::setenv("TAVROLIN_PROBE_URL1", (outside + "/").c_str(), 1);
    ::setenv("TAVROLIN_PROBE_URL2", (outside + "/").c_str(), 1);
    ::setenv("TAVROLIN_PROBE_SITE", (std::string(kNobody) + ":8080").c_str(), 1);
    ::setenv("TAVROLIN_DEFAULT_HUB_HOST", kNobody, 1);
    ::setenv("TAVROLIN_IDENTITY_IDLE_TIMEOUT", "3s", 1);
    ::unsetenv("INVOCATION_ID");
    // In sanitizer builds freed memory sits in quarantine and counts as resident; let the agent
    // reuse it so that its footprint shows what it holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan == nullptr || std::string(asan).find("quarantine_size_mb") == std::string::npos) {
      const std::string asan_options =
          std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
      ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    }

    ASSERT_TRUE(net_.AddHost("agent", {.hostname = "agent", .guid = kGuid}).ok());
    ASSERT_TRUE(net_.AddHost("flood", {.hostname = "flood"}).ok());
    ASSERT_TRUE(net_.AddHost("peer", {.hostname = "peer"}).ok());
    ASSERT_TRUE(net_.Link("agent", "lan", std::string(kAgentIp) + "/24").ok());
    ASSERT_TRUE(net_.Link("flood", "lan", "10.84.0.3/24").ok());
    ASSERT_TRUE(net_.Link("peer", "lan", "10.84.0.4/24").ok());
    const std::string root = "/proc/" + std::to_string(net_.HolderPid("agent")) + "/root";
    std::ofstream(root + "/etc/tavrolin/config.json") << "{\"ConfigServer\": \"" << outside << "\"}";

    auto spawned = net_.Spawn("agent", {agent, "run"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    pid_ = spawned->pid;
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string ss = net_.Exec("agent", {"ss", "-ltnH"}).out;
          return ss.find(":3997 ") != std::string::npos && ss.find(":51820 ") != std::string::npos;
        },
        30s))
        << ReadWholeFile(spawned->log);
    std::this_thread::sleep_for(1s);  // let start-up allocations settle
    idle_ = RssKiB(pid_);
    ASSERT_GT(idle_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) TestNet::Stop(pid_);
  }
  // The highest resident figure over a second and a half.
  long PeakRss() const {
    long peak = 0;
    for (int i = 0; i < 15; ++i) {
      peak = std::max(peak, RssKiB(pid_));
      std::this_thread::sleep_for(100ms);
    }
    return peak;
  }

  static constexpr const char* kGuid = "cccccccc-3333-4333-8333-cccccccccccc";
  TestNet net_;
  pid_t pid_ = -1;
  long idle_ = 0;
};

TEST_F(IdentityListenerFlood, MemoryStaysFlatPeersAreAnsweredAndIdleConnectionsClose) {
  const std::string guid = kGuid;
  const long idle = idle_;
  const pid_t pid = pid_;
  TestNet& net = net_;

  // 500 connections from one host, each announcing 16 MiB and sending nothing more.
  std::vector<sys::UniqueFd> flood;
  ASSERT_TRUE(net.InNetwork("flood",
                            [&] {
                              const std::string header("\x01\x00\x00\x00", 4);
                              for (int i = 0; i < 500; ++i) {
                                sys::UniqueFd fd = Connect(kAgentIp, 3997);
                                if (!fd) continue;
                                ::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL);
                                flood.push_back(std::move(fd));
                              }
                            })
                  .ok());
  EXPECT_GT(flood.size(), 400u);

  // Memory stays within a few MiB of the idle figure while the flood's connections are open.
  long peak = 0;
  for (int i = 0; i < 15; ++i) {
    peak = std::max(peak, RssKiB(pid));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(peak, idle + 8 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";

  // Another host is still answered on both listeners.
  std::string rpc_answer, http_answer;
  ASSERT_TRUE(net.InNetwork("peer",
                            [&] {
                              auto conn = rpc::Connection::DialTcp(kAgentIp, 3997, 2000ms);
                              if (!conn.ok()) {
                                rpc_answer = conn.error().message();
                                return;
                              }
                              auto r = (*conn)->Call("IdServer.Identify", rpc::Value(""), 5000ms);
                              rpc_answer = r.ok() ? "ok" : r.error().message();
                              http_answer = HttpProbe(kAgentIp);
                            })
                  .ok());
  EXPECT_EQ(rpc_answer, "rpc: can't find method IdServer.Identify");
  EXPECT_NE(http_answer.find(guid + " Hello Tavrolin!"), std::string::npos) << http_answer;

  // Every flood connection is closed: at once when over the per-source cap, the rest after the
  // idle time-out.
  size_t open = 0;
  for (const auto& fd : flood) open += ClosedWithin(fd.get(), 30s) ? 0 : 1;
  EXPECT_EQ(open, 0u);
  EXPECT_LT(RssKiB(pid), idle + 8 * 1024);
}

// The HTTP identity listener against 500 connections from one host that each send part of a
// request head and then go silent: memory stays flat, a peer is still answered, and every
// connection is closed (over the per-source cap at once, the rest at the read limit).
TEST_F(IdentityListenerFlood, SlowRequestHeadsLeaveTheHttpListenerServingAndAreClosed) {
  std::vector<sys::UniqueFd> flood;
  ASSERT_TRUE(net_.InNetwork("flood",
                             [&] {
                               const std::string part = "POST / HTTP/1.1\r\nHost: agent\r\nContent-Length: 9";
                               for (int i = 0; i < 500; ++i) {
                                 sys::UniqueFd fd = Connect(kAgentIp, 51820);
                                 if (!fd) continue;
                                 ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
                                 flood.push_back(std::move(fd));
                               }
                             })
                  .ok());
  EXPECT_GT(flood.size(), 400u);
  const long peak = PeakRss();
  EXPECT_LT(peak, idle_ + 8 * 1024) << "idle " << idle_ << " KiB, peak " << peak << " KiB";

  std::string http_answer;
  ASSERT_TRUE(net_.InNetwork("peer", [&] { http_answer = HttpProbe(kAgentIp); }).ok());
  EXPECT_NE(http_answer.find(std::string(kGuid) + " Hello Tavrolin!"), std::string::npos) << http_answer;

  size_t open = 0;
  for (const auto& fd : flood) open += ClosedWithin(fd.get(), 30s) ? 0 : 1;
  EXPECT_EQ(open, 0u);
  EXPECT_LT(RssKiB(pid_), idle_ + 8 * 1024);
}

}  // namespace
}  // namespace tavrolin::testing
