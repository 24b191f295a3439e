// The EdgeNode program as a real process in a test host, against a real configuration server:
// the edge start-up runs in order, the configuration download reports the web port, and the
// web site signs in through the agent and moves with Daemon.SetHTTPPort, and sign-in bodies that
// never end leave the agent's memory and its site alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/rpcclient.h"
#include "support/agent_mesh.h"
#include "sys/unique_fd.h"

namespace tavrolin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kEdgeIp[] = "10.83.0.20";

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The first process from root down (root included) whose name starts with prefix; -1 if none.
pid_t FindUnder(pid_t root, const std::string& prefix) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const std::string p = std::to_string(todo.back());
    todo.pop_back();
    if (ReadWholeFile("/proc/" + p + "/comm").rfind(prefix, 0) == 0) return std::stoi(p);
    std::ifstream children("/proc/" + p + "/task/" + p + "/children");
    for (pid_t c; children >> c;) todo.push_back(c);
  }
  return -1;
}

// Sign-in requests whose bodies never end, sent to the edge site until stop; every connection is
// tallied by how it ended.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, ended{0};
  std::mutex mu;
  std::vector<std::string> odd;  // connections answered otherwise, or left open

  void Odd(const std::string& what) {
    std::lock_guard lock(mu);
    odd.push_back(what);
  }

  // Reads what has come without waiting; true once the peer has closed or answered in full.
  static bool Drain(int fd, std::string& answer) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET || errno == EPIPE) return true;
      return answer.find("\r\n\r\n") != std::string::npos;
    }
  }

  // Chunked: 1 MiB chunks without end; otherwise an HTTP/1.0 body with neither length nor
  // chunking, which runs up to the close.
  void Run(int port, bool chunked) {
    const std::string head = std::string(chunked ? "POST /login HTTP/1.1\r\n" : "POST /login HTTP/1.0\r\n") +
                             "Host: " + kEdgeIp + ":" + std::to_string(port) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                             (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
    const std::string data(1024 * 1024, 'x');
    const std::string piece = chunked ? "100000\r\n" + data + "\r\n" : data;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kEdgeIp, &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    while (!stop) {
      sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      timeval tv{5, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // A connect that a loaded machine does not finish in time is tried again: whether the
      // agent and its site lived through the flood is checked on their own.
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN && errno != ETIMEDOUT) {
          Odd(std::string("connect: ") + std::strerror(errno));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ++opened;
      std::string answer;
      bool done = !SendAll(fd.get(), head);
      int pieces = 0;
      while (!done && !stop) {
        if (!SendAll(fd.get(), piece)) {  // cut off: what was answered before, if anything
          Drain(fd.get(), answer);
          done = true;
          break;
        }
        if (!stop) ++pieces;
        done = Drain(fd.get(), answer);
      }
      if (!done && stop) {
        if (pieces == 0) {  // the flood ended before this one got past the cap
          --opened;
          break;
        }
        // A whole piece is past the cap already: the answer or the close is due.
        timeval wait{3, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
          answer.append(buf, static_cast<size_t>(n));
          if (answer.find("\r\n\r\n") != std::string::npos) break;
        }
        if (n >= 0 || errno == ECONNRESET) {
          done = true;
        } else {
          Odd("open after " + std::to_string(pieces) + " MiB");
          continue;
        }
      }
      if (answer.empty() || answer.rfind("HTTP/1.1 413 ", 0) == 0) {
        ++ended;
      } else {
        Odd(answer.substr(0, answer.find('\r')));
      }
    }
  }

  // False when the connection was cut off; stops early (true) once the flood is over.
  bool SendAll(int fd, std::string_view data) {
    while (!data.empty() && !stop) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }
};

// The EdgeNode program on the shared agent mesh: an edge host beside the server's.
class EdgeNodeHostTest : public AgentMeshTest {
 protected:
  EdgeNodeHostTest() { agent_program_ = "apps/tavrolin/tavrolin-edgenode"; }
  void TearDown() override {
    ::unsetenv("HTTPPORT");
    ::unsetenv("MODE");
  }

  // The edge host routed through the server's, with the agent's config.json (no auto-start) and
  // the given edge settings; returns its /etc/tavrolin.
  std::string AddEdgeHost(const std::string& edge_settings) {
    AddAgentHost("edge", kEdgeIp);
    if (HasFatalFailure()) return "";
    EXPECT_TRUE(net_.Route("edge", "default", kServerIp).ok());
    WriteAgentConfig("edge", {{"AutoStart", nullptr}});
    const std::string etc = Root("edge") + "/etc/tavrolin";
    std::ofstream(etc + "/config-edge.json") << edge_settings;
    return etc;
  }
  // Under a shell, so the program sees a parent and runs as `run` from a terminal would (with
  // development mode's trace logging) instead of as the service; then signed in as alice.
  void RunEdgeAgent() {
    RunAgent("edge", {"/bin/sh", "-c", "\"$0\" run; exit $?", agent_});
    ASSERT_FALSE(HasFatalFailure());
    Login("edge");
  }
  std::string EdgeLog() { return ReadWholeFile(agents_["edge"].log); }
};

TEST_F(EdgeNodeHostTest, StartUpRunsInOrderAndTheDownloadCarriesTheWebPort) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // The monitor starts by itself and pings the server's host, never anything outside.
  const std::string etc = AddEdgeHost(R"({"Monitor": {"Auto": true}})");
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(etc + "/monitor-cfg.json")
      << json{{"TargetIP", kServerIp}, {"PlugIP", "10.83.0.99"}, {"PollTime", 1}}.dump(2);

  ::setenv("HTTPPORT", "8099", 1);
  ::setenv("MODE", "development", 1);
  RunEdgeAgent();
  ASSERT_FALSE(HasFatalFailure());

  auto log = [&] { return EdgeLog(); };
  ASSERT_TRUE(Eventually([&] { return log().find("Monitor: Network is active") != std::string::npos; }, 40s))
      << log();
  const std::string text = log();
  size_t last = 0;
  for (const char* step :
       {"Starting Tavrolin EdgeNode Agent", "Starting Edge Node Server", "Network is running",
        "Starting Intenet Monitor...", "Monitor is running", "Monitor: Network is active"}) {
    size_t at = text.find(step, last == 0 ? 0 : last);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << text;
    last = at;
  }

  // The settings file: created with the port from HTTPPORT, automatic scans off in development.
  json edge = json::parse(ReadWholeFile(etc + "/config-edge.json"), nullptr, false);
  ASSERT_TRUE(edge.is_object()) << ReadWholeFile(etc + "/config-edge.json");
  EXPECT_EQ(edge["Server"]["Port"], "8099");
  EXPECT_EQ(edge["Scan"]["Auto"], false);
  EXPECT_EQ(edge["Monitor"]["Auto"], true);
  struct stat st {};
  ASSERT_EQ(::stat((etc + "/config-edge.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(etc + "/data/nodes"));
  EXPECT_TRUE(std::filesystem::is_directory(etc + "/data/networks"));

  // The server stored the port (its database lives in the server host's own view of /run). the edge node
  // reported with its download.
  std::string stored;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = net_.Exec("srv", {"sqlite3", db_, "SELECT local_http_port FROM nodes"});
        stored = r.combined;
        return r.ok() && stored.find("8099") != std::string::npos;
      },
      30s, 500ms))
      << stored << "\n"
      << log();
}

TEST_F(EdgeNodeHostTest, WebSiteSignsInThroughTheAgentAndMovesWithSetHTTPPort) {
  StartServer({{"tech", "Tech"}, {"viewer", "User"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string etc = AddEdgeHost(R"({"Server": {"Port": "8097"}, "Scan": {"Auto": false}})");
  ASSERT_FALSE(HasFatalFailure());
  // The agent signs in once so that it knows its account; the site checks users against it.
  RunEdgeAgent();
  ASSERT_FALSE(HasFatalFailure());
  auto log = [&] { return EdgeLog(); };

  // One POST to /login from inside the edge host: "status location".
  auto sign_in = [&](const std::string& port, const std::string& user, const std::string& password) {
    auto r =
        net_.Exec("edge", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                           "--max-time", "20", "--data-urlencode", "username=" + user, "--data-urlencode",
                           "password=" + password, "http://127.0.0.1:" + port + "/login"});
    return r.out;
  };
  // Sign-in attempts are throttled per address (5 at once): wait for the site without one.
  auto serving = [&](const std::string& port) {
    return net_.Exec("edge", {"curl", "-sf", "--max-time", "5", "http://127.0.0.1:" + port + "/robots.txt"})
        .ok();
  };
  ASSERT_TRUE(Eventually([&] { return serving("8097"); }, 30s)) << log();

  const std::string base = "http://127.0.0.1:8097";
  struct Case {
    std::string user, password, location;
  };
  for (const Case& c : std::vector<Case>{
           {"Tech", kPassword, base + "/status"},        // Tech role, name typed in any case
           {"tech", "wrong-password", base + "/login"},  // wrong password
           {"viewer", kPassword, base + "/login"},       // lacks the Tech role
           {"alice", kPassword, base + "/status"},       // Admin ranks above Tech
       }) {
    EXPECT_EQ(sign_in("8097", c.user, c.password), "303 " + c.location)
        << c.user << "\n"
        << log() << ReadWholeFile(server_log_);
  }
  // The agent's own sign-in is untouched by the checks.
  json agent_cfg = json::parse(ReadWholeFile(etc + "/config.json"), nullptr, false);
  ASSERT_TRUE(agent_cfg.is_object());
  EXPECT_EQ(agent_cfg["Username"], "alice");

  // Moving the site: the new port answers, the old one is closed, the stored port stays.
  const std::string stored_before = ReadWholeFile(etc + "/config-edge.json");
  auto moved = rpcclient::CallUnix("Daemon.SetHTTPPort", rpc::Map{{"Port", "8098"}},
                                   Root("edge") + "/tmp/tavrolin-agent.sock", false);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE(Eventually([&] { return serving("8098"); }, 20s)) << log();
  auto page = [&](const std::string& path, const std::string& form) {
    auto r = net_.Exec(
        "edge", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--max-time", "20",
                 "-b", "/tmp/jar", "-c", "/tmp/jar", "--data", form, "http://127.0.0.1:8098" + path});
    return r.out;
  };
  ASSERT_EQ(page("/login", std::string("username=tech&password=") + kPassword),
            "303 http://127.0.0.1:8098/status");
  EXPECT_EQ(sign_in("8097", "tech", kPassword), "000 ");
  EXPECT_EQ(ReadWholeFile(etc + "/config-edge.json"), stored_before);
  // Publishing through the pages: the server's own web port, as a TCP and UDP relay on 10005 of
  // the node's mesh address (never of its LAN address); deleting the device takes the relay away.
  // Only hosts of the node's LAN networks are published: the network is configured first.
  EXPECT_EQ(page("/network/config", "action=network-add&network-add=10.83.0.0%2F24"),
            "303 http://127.0.0.1:8098/network/config");
  EXPECT_EQ(page("/network", "action=add&network=10.83.0.0%2F24&newdevice=10.83.0.10"),
            "303 http://127.0.0.1:8098/network");
  EXPECT_EQ(page("/forward/10.83.0.10", "action=add&newport=8080&name=server"),
            "303 http://127.0.0.1:8098/forward/10.83.0.10");
  // More rows than the device has ports: refused.
  EXPECT_EQ(
      page(
          "/forward/10.83.0.10",
          "action=update&name=server&index=0&fwdname=web&srcport=10005&protocol=both&method=proxy&openas=http"
          "&index=1&fwdname=x&srcport=10006&protocol=tcp&method=proxy&openas="),
      "400 ");
  EXPECT_EQ(
      page(
          "/forward/10.83.0.10",
          "action=update&name=server&index=0&fwdname=web&srcport=10005&protocol=both&method=proxy&openas=http"
          "&enable=0"),
      "303 http://127.0.0.1:8098/forward/10.83.0.10");
  std::string through;
  std::string mesh_ip;
  {
    auto addr = net_.Exec("edge", {"ip", "-4", "-o", "addr", "show", "dev", "twg0"});
    const auto at = addr.out.find("inet ");
    if (at != std::string::npos) mesh_ip = addr.out.substr(at + 5, addr.out.find('/', at) - at - 5);
  }
  ASSERT_FALSE(mesh_ip.empty()) << "no mesh address on twg0";
  const std::string relay_url = "http://" + mesh_ip + ":10005/";
  EXPECT_TRUE(Eventually(
      [&] {
        through = net_.Exec("edge", {"curl", "-s", "--max-time", "3", relay_url}).out;
        return through == "tavrolin-server\n";
      },
      20s))
      << through << log();
  // Not from the LAN side: the relay listens on the mesh address only.
  EXPECT_FALSE(
      net_.Exec("srv", {"curl", "-s", "--max-time", "3", std::string("http://") + kEdgeIp + ":10005/"}).ok());
  // Two relays: one TCP, one UDP, both on the mesh-side port.
  auto listening = net_.Exec("edge", {"ss", "-Hlntu"});
  auto listens = [&](const std::string& proto) {
    std::istringstream lines(listening.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(proto, 0) == 0 && line.find(mesh_ip + ":10005 ") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(listens("tcp")) << listening.out;
  EXPECT_TRUE(listens("udp")) << listening.out;
  auto status = net_.Exec("edge", {"curl", "-s", "-b", "/tmp/jar", "http://127.0.0.1:8098/status"});
  EXPECT_NE(status.out.find(":10005 <i class=\"bi bi-arrow-right\"></i> 10.83.0.10:8080"), std::string::npos)
      << status.out;
  EXPECT_EQ(page("/forward/10.83.0.10", "action=delete"), "303 http://127.0.0.1:8098/");
  EXPECT_TRUE(Eventually(
      [&] {
        return !net_.Exec("edge", {"curl", "-s", "--max-time", "3", relay_url}).ok();
      },
      20s))
      << log();

  json edge = json::parse(stored_before, nullptr, false);
  ASSERT_TRUE(edge.is_object());
  EXPECT_EQ(edge["Server"]["Port"], "8097");
  struct stat st {};
  ASSERT_EQ(::stat((etc + "/web-session.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(EdgeNodeHostTest, EndlessSignInBodiesGrowNeitherTheAgentNorStopItsSite) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  AddEdgeHost(R"({"Server": {"Port": "8096"}, "Scan": {"Auto": false}})");
  ASSERT_FALSE(HasFatalFailure());
  // In sanitizer builds freed memory sits in quarantine and counts as resident; let the agent
  // reuse it so that its footprint shows what it holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::optional<std::string> asan_before = asan ? std::optional<std::string>(asan) : std::nullopt;
  ::setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0").c_str(),
           1);
  RunEdgeAgent();
  if (asan_before) {
    ::setenv("ASAN_OPTIONS", asan_before->c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_FALSE(HasFatalFailure());
  auto log = [&] { return EdgeLog(); };
  // The sign-in page, asked for from the edge host itself: another address than the flood's.
  auto sign_in_page = [&] {
    return net_
        .Exec("edge", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                       "http://127.0.0.1:8096/login"})
        .out;
  };
  ASSERT_TRUE(Eventually([&] { return sign_in_page() == "200"; }, 30s)) << log();
  const pid_t agent = FindUnder(agents_["edge"].pid, "tavrolin-edge");
  ASSERT_GT(agent, 0);
  const long idle = RssKiB(agent);
  ASSERT_GT(idle, 0);
  const long limit = idle + 32 * 1024;

  // From the server's host: eight chunked sign-ins and two that read up to the close, each
  // started again once it ends, for five seconds.
  Flood flood;
  std::atomic<long> peak{idle};
  std::vector<std::string> pages;
  {
    std::jthread watch([&](std::stop_token st) {
      while (!st.stop_requested() && !flood.stop) {
        peak = std::max(peak.load(), RssKiB(agent));
        if (peak > limit) flood.stop = true;  // failed already: spare the machine the rest
        std::this_thread::sleep_for(20ms);
      }
    });
    std::jthread senders([&] {
      auto st = net_.InNetwork("srv", [&] {
        std::vector<std::jthread> conns;
        for (int i = 0; i < 10; ++i) conns.emplace_back([&flood, i] { flood.Run(8096, i < 8); });
      });
      if (!st.ok()) {
        flood.Odd(st.error().message());
        flood.stop = true;
      }
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && !flood.stop) {
      std::this_thread::sleep_for(500ms);
      pages.push_back(sign_in_page());
    }
    flood.stop = true;
  }
  EXPECT_LT(peak, limit) << "idle " << idle << " KiB";
  EXPECT_FALSE(Gone(agent)) << log();
  EXPECT_GE(flood.opened, 10);
  EXPECT_EQ(flood.ended, flood.opened) << "sign-ins neither refused nor cut off";
  for (const std::string& o : flood.odd) ADD_FAILURE() << o;
  ASSERT_FALSE(pages.empty());
  for (const std::string& code : pages) EXPECT_EQ(code, "200") << log();
}

}  // namespace
}  // namespace tavrolin::testing
