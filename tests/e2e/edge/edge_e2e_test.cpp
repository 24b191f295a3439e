// The whole edge node as its operator meets it: tavrolin-server with its hub on a "wan" segment,
// the EdgeNode agent on a small LAN behind one NAT router (a web server, an SSH-like listener,
// a stand-in camera and smart plug, and a host the internet monitor pings), and an ordinary agent
// on another LAN behind another router. This test builds and starts all of it; the operator's
// side runs in edge_site.test.js: headless Chromium in the ordinary agent's host signs in to the
// edge site at the edge's mesh address and drives the pages, and the script checks from that
// host what a user of the mesh would then reach.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/agent_mesh.h"

namespace tavrolin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The edge's LAN: a /28, so that one scan pass covers 14 addresses.
constexpr char kLan[] = "192.168.86.0/28";
constexpr char kLanGw[] = "192.168.86.1";
constexpr char kEdge[] = "192.168.86.2";
constexpr char kHome[] = "192.168.87.11";  // the ordinary agent, on a LAN of its own
constexpr char kHomeGw[] = "192.168.87.1";

// The LAN hosts: address, hardware address (registered vendors, so the scan names them), and
// the names the edge's resolver gives them.
struct LanHost {
  const char* name;
  const char* ip;
  const char* mac;
  const char* names;
};
constexpr LanHost kLanHosts[] = {
    {"web", "192.168.86.3", "00:1a:11:86:00:03", "web web.lan"},
    {"sshbox", "192.168.86.4", "28:6f:b9:86:00:04", "sshbox"},
    {"cam", "192.168.86.5", "bc:ad:28:86:00:05", "cam"},
    {"plug", "192.168.86.6", "50:c7:bf:86:00:06", "plug"},
    {"target", "192.168.86.7", "", "target"},
};

constexpr char kWebPage[] =
    "<!doctype html><title>LAN web server</title><h1>Hello from the LAN web server</h1>\n";

class EdgeE2ETest : public AgentMeshTest {
 protected:
  void SetUp() override {
    AgentMeshTest::SetUp();
    if (IsSkipped()) return;
    edge_ = Bin("apps/tavrolin/tavrolin-edgenode");
    plug_ = Bin("tests/support/fake_plug/tav-fake-plug");
    camera_ = Bin("tests/support/fake_camera/tav-fake-camera");
    for (const auto& p : {edge_, plug_, camera_}) {
      if (!fs::exists(p)) GTEST_SKIP() << "not built: " << p;
    }
    for (const auto& tool : {"node", "nmap", "ncat", "python3", "traceroute", "curl", "/usr/bin/chromium"}) {
      if (sys::LookPath(tool).empty() && !fs::exists(tool)) GTEST_SKIP() << tool << " not installed";
    }
    if (!fs::exists(fs::path(TAVROLIN_SOURCE_DIR) / "node_modules" / "playwright-core")) {
      GTEST_SKIP() << "node_modules missing (scripts/setup.sh runs npm ci)";
    }
    const char* out = std::getenv("TAV_TEST_OUTPUT");
    out_ = out ? out : Bin("test-output/edge-e2e");
    fs::remove_all(out_);
    fs::create_directories(out_);
  }

  void Must(const std::string& host, const std::vector<std::string>& argv) {
    auto r = net_.Run(host, argv);
    ASSERT_TRUE(r.ok()) << host << ": " << argv[0] << ": " << r.error().message();
  }

  // Routers between the server's segment and each LAN; the LAN hosts themselves.
  void BuildTopology() {
    for (const auto& [gw, wan_ip, sw, lan_ip] :
         {std::array<std::string, 4>{"edgegw", "10.83.0.1/24", "site", std::string(kLanGw) + "/28"},
          std::array<std::string, 4>{"homegw", "10.83.0.2/24", "home", std::string(kHomeGw) + "/24"}}) {
      ASSERT_TRUE(net_.AddHost(gw, {.hostname = gw}).ok());
      auto wan = net_.Link(gw, "lan", wan_ip);
      ASSERT_TRUE(wan.ok());
      ASSERT_TRUE(net_.Link(gw, sw, lan_ip).ok());
      ASSERT_TRUE(net_.Router(gw, *wan).ok());
    }
    ASSERT_TRUE(net_.AddHost("edge", {.hostname = "edge"}).ok());
    ASSERT_TRUE(net_.Link("edge", "site", std::string(kEdge) + "/28").ok());
    ASSERT_TRUE(net_.Route("edge", "default", kLanGw).ok());
    ASSERT_TRUE(net_.AddHost("home", {.hostname = "home"}).ok());
    ASSERT_TRUE(net_.Link("home", "home", std::string(kHome) + "/24").ok());
    ASSERT_TRUE(net_.Route("home", "default", kHomeGw).ok());
    for (const auto& h : kLanHosts) {
      ASSERT_TRUE(net_.AddHost(h.name, {.hostname = h.name}).ok());
      ASSERT_TRUE(net_.Link(h.name, "site", std::string(h.ip) + "/28").ok());
      if (*h.mac) Must(h.name, {"ip", "link", "set", "eth0", "address", h.mac});
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(net_.HostsEntry("edge", h.ip, h.names).ok());
    }
    // nmap and traceroute look every address up; the resolver must answer from /etc/hosts or
    // fail at once, never wait for a name server that nothing here can reach.
    ASSERT_TRUE(net_.HostsEntry("edge", kLanGw, "gateway").ok());
    ASSERT_TRUE(net_.HostsEntry("edge", kEdge, "edge").ok());
    std::ofstream(Root("edge") + "/etc/resolv.conf") << "nameserver 127.0.0.1\n";
  }

  void Listen(const std::string& host, int port, std::vector<std::string> argv) {
    auto s = net_.Spawn(host, argv);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(Eventually([&] {
      return net_.Exec(host, {"ncat", "-z", "127.0.0.1", std::to_string(port)}).ok();
    })) << host
        << " never listened on " << port << "\n"
        << Tail(s->log);
  }

  void StartLanServices() {
    const std::string site = out_ + "/web-root";
    fs::create_directories(site);
    std::ofstream(site + "/index.html") << kWebPage;
    Listen("web", 80, {"python3", "-m", "http.server", "80", "--bind", "0.0.0.0", "--directory", site});
    ASSERT_FALSE(HasFatalFailure());
    Listen("sshbox", 22, {"ncat", "-lk", "--sh-exec", "echo SSH-2.0-OpenSSH_9.2p1", "0.0.0.0", "22"});
    ASSERT_FALSE(HasFatalFailure());
    Listen("cam", 554, {"ncat", "-lk", "0.0.0.0", "554"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string cam_ip = kLanHosts[2].ip;
    auto cam = net_.Spawn(
        "cam", {camera_, "--join", cam_ip, "--xaddrs", "http://" + cam_ip + ":80/onvif/device_service"});
    ASSERT_TRUE(cam.ok()) << cam.error().message();
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(cam->log).find("listening") != std::string::npos; }))
        << ReadWholeFile(cam->log);
    auto plug = net_.Spawn("plug", {plug_, "--port", "80", "--mode", "ok", "--power-on-state", "0"});
    ASSERT_TRUE(plug.ok()) << plug.error().message();
    plug_log_ = plug->log;
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(plug_log_).find("listening") != std::string::npos; }))
        << ReadWholeFile(plug_log_);
  }

  // The edge agent, logged in as the account's admin; scans and the monitor wait for the
  // operator, with settings that keep one pass short.
  void StartEdge() {
    WriteAgentConfig("edge", {{"LogLevel", "debug"}});
    std::ofstream(Root("edge") + "/etc/tavrolin/config-edge.json") << json{
        {"Scan", {{"Auto", false}, {"Workers", 16}, {"OnvifScan", true}, {"Continuous", false}}},
        {"Monitor", {{"Auto", false}}}}.dump(2);
    ::unsetenv("HTTPPORT");
    ::unsetenv("MODE");
    // Under a shell, so that it runs as "run" from a terminal would, at the configured level
    // (with no parent it takes itself for the service).
    RunAgent("edge", {"/bin/sh", "-c", "\"$0\" run; exit $?", edge_});
    ASSERT_FALSE(HasFatalFailure());
    auto login = net_.Exec("edge", {edge_, "login", "alice", kPassword});
    ASSERT_TRUE(login.ok()) << login.combined << Tail(agents_["edge"].log);
  }

  void StartHome() {
    WriteAgentConfig("home");
    RunAgent("home");
    ASSERT_FALSE(HasFatalFailure());
    Login("home");
  }

  std::string edge_, plug_, camera_, out_, plug_log_;
};

TEST_F(EdgeE2ETest, AnOperatorOnTheMeshRunsTheEdgeNodeFromItsWebSite) {
  StartServer({{"tech", "Tech"}, {"viewer", "User"}});
  ASSERT_FALSE(HasFatalFailure());
  BuildTopology();
  ASSERT_FALSE(HasFatalFailure());
  StartLanServices();
  ASSERT_FALSE(HasFatalFailure());
  StartEdge();
  ASSERT_FALSE(HasFatalFailure());
  StartHome();
  ASSERT_FALSE(HasFatalFailure());

  // Both ends hold mesh addresses and the ordinary agent reaches the edge's site through the
  // tunnel: the routers give neither LAN a way into the other.
  std::string edge_mesh, home_mesh;
  ASSERT_TRUE(Eventually(
      [&] {
        edge_mesh = MeshIp("edge");
        home_mesh = MeshIp("home");
        return !edge_mesh.empty() && !home_mesh.empty() &&
               net_.Exec("home", {"curl", "-sf", "--max-time", "2", "http://" + edge_mesh + ":88/robots.txt"})
                   .ok();
      },
      120s, 1s))
      << "the edge site never answered over the mesh at " << edge_mesh << "\n"
      << Tail(agents_["edge"].log) << "\n"
      << Tail(agents_["home"].log);
  EXPECT_FALSE(
      net_.Exec("home", {"curl", "-s", "--max-time", "2", std::string("http://") + kLanHosts[0].ip}).ok())
      << "the edge's LAN must be out of the ordinary agent's direct reach";

  json edge_conf = AgentConfig("edge");
  json hosts = json::object();
  for (const char* h : {"edge", "home", "web", "target"}) hosts[h] = net_.HolderPid(h);
  json lan = json::object();
  for (const auto& h : kLanHosts) lan[h.name] = h.ip;
  json topology{{"edgeMesh", edge_mesh},
                {"homeMesh", home_mesh},
                {"edgeDns", edge_conf["Wireguard"].value("PrivateDNS", "")},
                {"sitePort", 88},
                {"lan", kLan},
                {"edgeLan", kEdge},
                {"lanGateway", kLanGw},
                {"lanHosts", lan},
                {"user", "tech"},
                {"viewer", "viewer"},
                {"password", kPassword},
                {"holders", hosts},
                {"plugLog", plug_log_},
                {"webPage", kWebPage},
                {"output", out_}};
  const std::string topo_file = out_ + "/topology.json";
  std::ofstream(topo_file) << topology.dump(2);

  // The operator's part. Its own limits are tighter than this one; this only guards the test.
  auto run = sys::DefaultRunner().Run(
      sys::Command{{"env", "TAV_EDGE_TOPOLOGY=" + topo_file, "TAV_TEST_OUTPUT=" + out_, "node", "--test",
                    "--test-reporter=tap", TAV_EDGE_SITE_SCRIPT},
                   360s});
  std::cout << run.combined << std::endl;
  // For review beside the screenshots.
  const std::string edge_log = AgentLog("edge");
  std::ofstream(out_ + "/edge-agent.log") << edge_log;
  // The camera answered the scan's WS-Discovery probe on the LAN.
  EXPECT_NE(edge_log.find(std::string("Adding onvif IP to scan: ") + kLanHosts[2].ip + " " + kLan),
            std::string::npos);
  std::ofstream(out_ + "/plug.log") << ReadWholeFile(plug_log_);
  EXPECT_TRUE(run.ok()) << run.error().message() << "\nedge agent:\n"
                        << Tail(agents_["edge"].log) << "\nplug:\n"
                        << Tail(plug_log_);
}

}  // namespace
}  // namespace tavrolin::testing
