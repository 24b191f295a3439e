// Diagnostics from an edge test host: ping and traceroute through a test-host router to a
// target on another LAN, a ping whose reader leaves, and the speed test against the stand-in
// speed-test service.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "diag/diag.h"
#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::diag {
namespace {

using testing::ReadWholeFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TestNet;

constexpr char kEdge[] = "10.99.65.1";
constexpr char kSpeed[] = "10.99.65.2";
constexpr char kRouterA[] = "10.99.65.254";
constexpr char kTarget[] = "10.99.66.2";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> AllLines(LineStream& s) {
  std::vector<std::string> out;
  s.ForEach([&](const std::string& l) { out.push_back(l); });
  return out;
}

// Children of this process running `comm` (zombies included).
int ChildrenNamed(const std::string& comm) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

class DiagHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_UNLESS_HOST_TEST_READY({"ping", "traceroute"});
    net_ = std::make_unique<TestNet>();
    Status added = net_->AddHostsOn("lan1", {{"edge", std::string(kEdge) + "/24"},
                                             {"speed", std::string(kSpeed) + "/24"},
                                             {"router", std::string(kRouterA) + "/24"}});
    ASSERT_TRUE(added.ok()) << added.error().message();
    auto out = net_->Link("router", "lan2", "10.99.66.254/24");
    ASSERT_TRUE(out.ok());
    added = net_->AddHostsOn("lan2", {{"target", std::string(kTarget) + "/24"}});
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_TRUE(net_->Router("router", *out).ok());
    ASSERT_TRUE(net_->Route("edge", "10.99.66.0/24", kRouterA).ok());
    ASSERT_TRUE(net_->Route("target", "10.99.65.0/24", "10.99.66.254").ok());
  }

  // Streams are started inside the edge host's network: their task and its program run there.
  std::unique_ptr<LineStream> InEdge(const std::function<Result<std::unique_ptr<LineStream>>()>& start) {
    std::unique_ptr<LineStream> s;
    Status ran = net_->InNetwork("edge", [&] {
      auto r = start();
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (r.ok()) s = std::move(*r);
    });
    EXPECT_TRUE(ran.ok());
    return s;
  }

  std::unique_ptr<TestNet> net_;
  sys::RealProcessRunner runner_;
};

TEST_F(DiagHostTest, PingStreamGivesPingsOwnLinesThroughTheRouter) {
  Diagnostics d(runner_);
  auto s = InEdge([&] { return d.PingStream(kTarget); });
  ASSERT_TRUE(s);
  const auto lines = AllLines(*s);
  // The same command run directly, for the shape of its output.
  const auto direct = Lines(net_->Run("edge", {"ping", "-c", "4", "--", kTarget}).value_or(""));
  ASSERT_EQ(lines.size(), direct.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "PING 10.99.66.2 (10.99.66.2) 56(84) bytes of data.");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(lines[i].rfind("64 bytes from 10.99.66.2: icmp_seq=" + std::to_string(i) + " ttl=63 time=", 0),
              0u)
        << lines[i];
  }
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "--- 10.99.66.2 ping statistics ---");
  EXPECT_EQ(lines[7].rfind("4 packets transmitted, 4 received, 0% packet loss", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8].rfind("rtt min/avg/max/mdev = ", 0), 0u) << lines[8];
  EXPECT_EQ(d.Active(), 0);
}

TEST_F(DiagHostTest, TraceStreamShowsTheRouterThenTheTarget) {
  Diagnostics d(runner_);
  auto s = InEdge([&] { return d.TraceStream(kTarget); });
  ASSERT_TRUE(s);
  const auto lines = AllLines(*s);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "traceroute to 10.99.66.2 (10.99.66.2), 30 hops max, 60 byte packets");
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(^ 1  \S+ \(10\.99\.65\.254\)  [0-9.]+ ms)")))
      << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(^ 2  \S+ \(10\.99\.66\.2\)  [0-9.]+ ms)")))
      << lines[2];
}

TEST_F(DiagHostTest, PingWhoseReaderLeavesLeavesNoChild) {
  Diagnostics d(runner_);
  // Nobody answers at .77, so ping would wait for seconds.
  auto s = InEdge([&] { return d.PingStream("10.99.65.77"); });
  ASSERT_TRUE(s);
  std::string first;
  ASSERT_EQ(s->Pull(first, 10s), LineStream::Next::kLine);
  EXPECT_EQ(first, "PING 10.99.65.77 (10.99.65.77) 56(84) bytes of data.");
  EXPECT_EQ(ChildrenNamed("ping"), 1);
  s.reset();  // the browser went away
  EXPECT_EQ(ChildrenNamed("ping"), 0);
  EXPECT_EQ(d.Active(), 0);
}

class SpeedTestHostTest : public DiagHostTest {
 protected:
  void SetUp() override {
    DiagHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string bin = testing::Bin("tests/support/fake_speedtest/tav-fake-speedtest");
    if (!fs::exists(bin)) GTEST_SKIP() << "not built: " << bin;
    for (const auto& [port, mode] :
         {std::pair{"8080", "ok"}, {"8081", "empty"}, {"8082", "garbage"}, {"8083", "ok"}}) {
      auto s = net_->Spawn(
          "speed", {bin, "--port", port, "--servers", mode, "--advertise", std::string(kSpeed) + ":" + port,
                    "--upload", port == std::string("8083") ? "reject" : "ok"});
      ASSERT_TRUE(s.ok());
      logs_[port] = s->log;
      ASSERT_TRUE(Eventually([&] { return ReadWholeFile(s->log).find("listening") != std::string::npos; }));
    }
  }
  Diagnostics Make(const std::string& port) {
    DiagOptions o;
    o.speed_test.servers_url = "http://" + std::string(kSpeed) + ":" + port + "/api/js/servers";
    o.speed_test.download_time = 1s;
    o.speed_test.upload_time = 1s;
    o.speed_test.upload_size = 256 * 1024;
    o.speed_test.parallel = 2;
    return Diagnostics(runner_, o);
  }
  std::map<std::string, std::string> logs_;
};

TEST_F(SpeedTestHostTest, PrintsServerLatencyAndBothSpeedsFromTheNearestServer) {
  Diagnostics d = Make("8080");
  auto s = InEdge([&] { return d.SpeedTestStream(); });
  ASSERT_TRUE(s);
  const auto lines = AllLines(*s);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Speed test by 10.99.65.2:\n");
  EXPECT_EQ(lines[1], "Server: Test Lab, Lab City, Testland\n");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Latency: [0-9.]+(ms|µs)\n)"))) << lines[2];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[3], m, std::regex(R"(Download speed: ([0-9]+\.[0-9]{2}) Mbps\n)")))
      << lines[3];
  EXPECT_GT(std::stod(m[1]), 0);
  ASSERT_TRUE(std::regex_match(lines[4], m, std::regex(R"(Upload speed: ([0-9]+\.[0-9]{2}) Mbps\n)")))
      << lines[4];
  EXPECT_GT(std::stod(m[1]), 0);
  EXPECT_EQ(lines[5], "Test complete.\n");

  const std::string served = ReadWholeFile(logs_["8080"]);
  EXPECT_NE(served.find("GET /speedtest/latency.txt"), std::string::npos);
  EXPECT_NE(served.find("GET /speedtest/random350x350.jpg"), std::string::npos);
  EXPECT_NE(served.find("POST /speedtest/upload.php 262144 bytes"), std::string::npos) << served;
}

TEST_F(SpeedTestHostTest, RefusedUploadsAreAFailureNotASpeed) {
  Diagnostics d = Make("8083");
  auto s = InEdge([&] { return d.SpeedTestStream(); });
  ASSERT_TRUE(s);
  const auto lines = AllLines(*s);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3].rfind("Download speed: ", 0), 0u);
  EXPECT_EQ(lines[4], "Upload test failed: HTTP status 413\n");
}

TEST_F(SpeedTestHostTest, ServiceWithoutServersEndsAfterSayingSo) {
  {
    Diagnostics d = Make("8081");
    auto s = InEdge([&] { return d.SpeedTestStream(); });
    ASSERT_TRUE(s);
    EXPECT_EQ(AllLines(*s),
              (std::vector<std::string>{"Speed test by 10.99.65.2:\n", "No test server found.\n"}));
  }
  {
    Diagnostics d = Make("8082");
    auto s = InEdge([&] { return d.SpeedTestStream(); });
    ASSERT_TRUE(s);
    const auto lines = AllLines(*s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Could not get the list of test servers: the server list is not a JSON list\n");
  }
  {
    // Nobody listens there at all.
    Diagnostics d = Make("8089");
    auto s = InEdge([&] { return d.SpeedTestStream(); });
    ASSERT_TRUE(s);
    const auto lines = AllLines(*s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Could not get the list of test servers: ", 0), 0u) << lines[1];
  }
}

}  // namespace
}  // namespace tavrolin::diag
