// The EdgeNode program as a real process in a test host, against a real configuration server:
// the edge start-up runs in order, the configuration download reports the web port, and the
// web site signs in through the agent and moves with Daemon.SetHTTPPort.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "rpc/rpcclient.h"
#include "support/agent_mesh.h"

namespace tavrolin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kEdgeIp[] = "10.83.0.20";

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
  // Publishing through the pages: the server's own web port, as a TCP and UDP relay on 10005,
  // reached from the server's host; deleting the device takes the relay away.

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
  EXPECT_TRUE(Eventually(
      [&] {
        through =
            net_.Exec("srv", {"curl", "-s", "--max-time", "3", std::string("http://") + kEdgeIp + ":10005/"})
                .out;
        return through == "tavrolin-server\n";
      },
      20s))
      << through << log();
  // Two relays: one TCP, one UDP, both on the mesh-side port.
  auto listening = net_.Exec("edge", {"ss", "-Hlntu"});
  auto listens = [&](const std::string& proto) {
    std::istringstream lines(listening.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(proto, 0) == 0 && line.find("0.0.0.0:10005 ") != std::string::npos) return true;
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
        return !net_.Exec("srv",
                          {"curl", "-s", "--max-time", "3", std::string("http://") + kEdgeIp + ":10005/"})
                    .ok();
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

}  // namespace
}  // namespace tavrolin::testing
