// A working two-agent mesh against a configuration server that turns hostile, a tunnel program
// that is killed, a configuration directory that fills up and a stop in the middle of a big sync.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_mesh.h"

namespace tavrolin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The userspace tunnel's peer limit (wireguard-go's MaxPeers).
constexpr size_t kUserspaceMaxPeers = size_t{1} << 16;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class ResilienceHostTest : public AgentMeshTest {
 protected:
  // The agent's own log file (standard output repeats it).
  std::string LogFile(const std::string& host) {
    return ReadWholeFile(Root(host) + "/var/log/tavrolin/tavrolin.log");
  }
  // Requests the stand-in answered in a mode: of any agent, or the downloads of the agent with
  // this GUID.
  size_t Served(const std::string& mode, const std::string& guid = "") {
    return Count(ReadWholeFile(hostile_log_), guid + " mode=" + mode + " ");
  }
  // Waits until the stand-in answered n requests in mode (see Served).
  void AwaitServed(const std::string& mode, size_t n, const std::string& guid = "") {
    ASSERT_TRUE(Eventually([&] { return Served(mode, guid) >= n; }, 120s, 200ms)) << Tail(hostile_log_);
  }
  std::string Guid(const std::string& host) { return AgentConfig(host).value("GUID", ""); }

  // What the tunnel of a host looks like from outside the agent.
  // Each listing as sorted lines: wireguard-go lists its peers in no fixed order.
  struct TunnelView {
    std::vector<std::string> addr, peers, routes;
    bool operator==(const TunnelView&) const = default;
  };
  std::vector<std::string> Lines(const std::string& host, const std::vector<std::string>& argv) {
    std::vector<std::string> lines;
    std::istringstream in(net_.Exec(host, argv).out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  TunnelView View(const std::string& host) {
    return {Lines(host, {"ip", "-4", "-o", "addr", "show", "dev", "twg0"}),
            Lines(host, {"wg", "show", "twg0", "peers"}),
            Lines(host, {"ip", "-4", "route", "show", "dev", "twg0"})};
  }

  std::string Status(const std::string& host) { return net_.Exec(host, {agent_, "status"}).out; }

  // Pid of a program of the host's network namespace whose command line holds all of words.
  pid_t FindInHost(const std::string& host, const std::vector<std::string>& words) {
    std::string ns =
        std::filesystem::read_symlink("/proc/" + std::to_string(net_.HolderPid(host)) + "/ns/net");
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "ns/net", ec) != ns || ec) continue;
      std::string cmd = ReadWholeFile(e.path() / "cmdline");
      bool all = true;
      for (const auto& w : words) all = all && cmd.find(w) != std::string::npos;
      if (all) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
  }

  long RssKiB(pid_t pid) {
    std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
};

TEST_F(ResilienceHostTest, AnswersWithInvalidValuesChangeNothing) {
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());
  const std::string guid = Guid("n1");
  ASSERT_FALSE(guid.empty());
  AwaitServed("pass", Served("pass", guid) + 2, guid);  // a sync of n1 after the mesh pinged
  ASSERT_FALSE(HasFatalFailure());
  const TunnelView before = View("n1");
  const json stored = AgentConfig("n1");
  const std::string ip2 = MeshIp("n2");

  size_t refused_before = Count(LogFile("n1"), "Wireguard.SecureIP");
  SetHostile({{"mode", "invalid_values"}});
  // n1 asks for its third download only once it handled the second.
  AwaitServed("invalid_values", 3, guid);
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(View("n1"), before);
  EXPECT_TRUE(Pings("n1", ip2));
  json now = AgentConfig("n1");
  EXPECT_EQ(now["Wireguard"]["SecureIP"], stored["Wireguard"]["SecureIP"]);
  EXPECT_EQ(now["Wireguard"]["Peers"].size(), stored["Wireguard"]["Peers"].size());
  EXPECT_EQ(now["Wireguard"]["Peers"][0]["PublicKey"], stored["Wireguard"]["Peers"][0]["PublicKey"]);
  // Each refused answer is one line naming the first bad field, and nothing was applied.
  std::string log = LogFile("n1");
  size_t refused = Count(log, "Wireguard.SecureIP") - refused_before;
  EXPECT_GE(refused, 2u) << Tail(agents_["n1"].log);
  EXPECT_EQ(refused,
            Count(log, "sync - configuration refused: invalid value in Wireguard.SecureIP: \"999.1.2.3\""));
  EXPECT_EQ(Count(log, "changing to 999.1.2.3"), 0u);

  // The server mends its answers: the mesh carries on.
  SetHostile({{"mode", "pass"}});
  AwaitServed("pass", Served("pass", guid) + 2, guid);
  EXPECT_TRUE(Pings("n1", ip2));
}

// Each way a broken server answers, one after the other against the same mesh: the agent keeps
// its tunnel and its last good peers, logs one line naming the cause for each refused answer,
// and carries on once the server answers well again.
TEST_F(ResilienceHostTest, BrokenAnswersKeepTheLastGoodMesh) {
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());
  const std::string guid = Guid("n1");
  ASSERT_FALSE(guid.empty());
  auto served = [&](const std::string& mode) { return Served(mode, guid); };
  auto await = [&](const std::string& mode, size_t n) { AwaitServed(mode, n, guid); };
  await("pass", served("pass") + 2);  // a sync of n1 after the mesh pinged
  ASSERT_FALSE(HasFatalFailure());
  const TunnelView before = View("n1");
  const json stored = AgentConfig("n1")["Wireguard"];
  const std::string ip2 = MeshIp("n2");
  const std::string url = std::string("http://") + kServerIp + ":8090";

  struct Case {
    const char* mode;
    std::string cause;  // the error line of each refused answer
  } cases[] = {
      {"garbage", "sync - failed to decode JSON response: invalid JSON"},
      {"status500", "sync - server " + url + " returned status code 500"},
      {"wrong_types", "sync - failed to decode JSON response: member \"AccountID\" is not text"},
      // The agent gives up after its download time-out.
      {"silence", "sync - failed to contact the server " + url + ": "},
  };
  for (const auto& c : cases) {
    SetHostile({{"mode", c.mode}});
    // The second answer in the mode is asked for only once the first one was handled.
    await(c.mode, 2);
    ASSERT_FALSE(HasFatalFailure()) << c.mode;
    EXPECT_EQ(View("n1"), before) << c.mode;
    EXPECT_TRUE(Pings("n1", ip2)) << c.mode;
    const json now = AgentConfig("n1")["Wireguard"];
    EXPECT_EQ(now["SecureIP"], stored["SecureIP"]) << c.mode;
    EXPECT_EQ(now["Peers"].size(), stored["Peers"].size()) << c.mode;
    EXPECT_EQ(now["Servers"].size(), stored["Servers"].size()) << c.mode;
    EXPECT_NE(Status("n1").find("Tunnels: Running"), std::string::npos) << c.mode;
  }

  const size_t completed = Count(LogFile("n1"), "sync - complete - ");
  SetHostile({{"mode", "pass"}});
  await("pass", served("pass") + 2);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Eventually([&] { return Count(LogFile("n1"), "sync - complete - ") > completed; }, 30s))
      << Tail(agents_["n1"].log);
  EXPECT_TRUE(Pings("n1", ip2));
  EXPECT_EQ(View("n1"), before);

  // Every answer of every mode was handled by now: one line each, naming its cause.
  const std::string log = LogFile("n1");
  for (const auto& c : cases)
    EXPECT_EQ(Count(log, c.cause), served(c.mode)) << c.mode << "\n" << Tail(agents_["n1"].log);
}

TEST_F(ResilienceHostTest, MorePeersThanTheTunnelHoldsAreRefused) {
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());
  const TunnelView before = View("n1");
  const std::string ip2 = MeshIp("n2");
  const std::string guid = Guid("n1");
  ASSERT_FALSE(guid.empty());

  // With the hub and the other agent, one made-up peer more than the limit would already do.
  SetHostile({{"mode", "peers"}, {"count", kUserspaceMaxPeers}});
  // n1's own downloads: the second is asked for only once the first was handled.
  size_t seen = Served("peers", guid);
  AwaitServed("peers", seen + 2, guid);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Eventually([&] { return Count(LogFile("n1"), "too many peers: ") >= 1; }, 30s))
      << Tail(agents_["n1"].log);
  EXPECT_NE(LogFile("n1").find("the tunnel holds at most 65536"), std::string::npos);
  EXPECT_EQ(View("n1"), before);
  EXPECT_TRUE(Pings("n1", ip2));
  EXPECT_NE(Status("n1").find("Tunnels: Running"), std::string::npos);
}

TEST_F(ResilienceHostTest, BodyOverTheCapIsRefusedWithoutGrowingTheAgent) {
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());
  pid_t pid = FindInHost("n1", {"tavrolin", "run"});
  ASSERT_GT(pid, 0);
  const long idle = RssKiB(pid);
  const std::string ip2 = MeshIp("n2");
  const std::string guid = Guid("n1");
  ASSERT_FALSE(guid.empty());

  long peak = idle;
  for (const json& mode : {json{{"mode", "huge"}, {"size", size_t{1} << 30}},
                           json{{"mode", "huge"}, {"size", size_t{256} << 20}, {"pause_ms", 5}}}) {
    SetHostile(mode);
    // Two answers to n1, whose size is watched: n2's downloads say nothing about it.
    size_t seen = Served("huge", guid);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (Served("huge", guid) < seen + 2) {
      peak = std::max(peak, RssKiB(pid));
      std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(Gone(pid)) << Tail(agents_["n1"].log);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail(hostile_log_);
    }
  }
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_NE(LogFile("n1").find("larger than"), std::string::npos) << Tail(agents_["n1"].log);
  EXPECT_TRUE(Pings("n1", ip2));
}

TEST_F(ResilienceHostTest, KilledTunnelProgramIsReplaced) {
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());
  const std::string ip2 = MeshIp("n2");

  for (int sig : {SIGKILL, SIGTERM}) {
    pid_t wg = FindInHost("n1", {"wireguard", "twg0"});
    ASSERT_GT(wg, 0) << "no wireguard-go for twg0 in n1";
    ASSERT_EQ(kill(wg, sig), 0);
    ASSERT_TRUE(Eventually([&] { return Gone(wg); }, 10s));
    // Back within one (default) sync interval; in fact at once, on the link's removal.
    EXPECT_TRUE(Eventually([&] { return Pings("n1", ip2); }, 60s, 200ms))
        << Tail(agents_["n1"].log) << net_.Exec("n1", {"wg", "show", "twg0"}).combined
        << net_.Exec("n1", {"ip", "addr"}).combined << net_.Exec("n2", {"wg", "show", "twg0"}).combined;
    EXPECT_NE(Status("n1").find("Tunnels: Running"), std::string::npos) << Status("n1");
  }
  EXPECT_GE(Count(LogFile("n1"), "tunnel twg0 is gone"), 2u) << Tail(agents_["n1"].log);

  // A tunnel the user stopped stays stopped.
  auto stop = net_.Exec("n1", {agent_, "tunnel", "stop"});
  ASSERT_TRUE(stop.ok()) << stop.combined;
  std::this_thread::sleep_for(std::chrono::seconds(3 * kSyncSeconds));
  EXPECT_FALSE(TunnelUp("n1")) << Tail(agents_["n1"].log);
}

TEST_F(ResilienceHostTest, FullConfigDirectoryKeepsTheMeshAndReportsTheFailure) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // n1 keeps its configuration on a small file system of its own.
  ASSERT_TRUE(net_.AddHost("n1", {.hostname = "n1"}).ok());
  ASSERT_TRUE(net_.Link("n1", "lan", "10.83.0.21/24").ok());
  ASSERT_TRUE(
      net_.Run("n1", {"mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tavcfg", "/etc/tavrolin"}).ok());
  std::ofstream(Root("n1") + "/etc/tavrolin/config.json")
      << json{{"ConfigServer", config_url_}, {"SyncInterval", kSyncSeconds}, {"AutoStart", true}}.dump(2);
  RunAgent("n1");
  ASSERT_FALSE(HasFatalFailure());
  Login("n1");
  ASSERT_FALSE(HasFatalFailure());
  StartAgent("n2", "10.83.0.22");
  ASSERT_FALSE(HasFatalFailure());
  Login("n2");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return !MeshIp("n2").empty() && Pings("n1", MeshIp("n2")); }, 90s, 500ms))
      << Tail(agents_["n1"].log);

  // Fill the file system.
  (void)net_.Exec("n1", {"dd", "if=/dev/zero", "of=/etc/tavrolin/filler", "bs=4k"});
  auto df = net_.Exec("n1", {"df", "--output=avail", "/etc/tavrolin"});
  ASSERT_NE(df.out.find(" 0\n"), std::string::npos) << df.out;

  // A node that joins now is applied all the same.
  StartAgent("n3", "10.83.0.23");
  ASSERT_FALSE(HasFatalFailure());
  Login("n3");
  ASSERT_FALSE(HasFatalFailure());
  std::string key3;
  ASSERT_TRUE(Eventually(
      [&] {
        json c = AgentConfig("n3");
        if (!c.is_object() || c.value("NodeID", "").empty()) return false;
        key3 = c["Wireguard"].value("PublicKey", "");
        return true;
      },
      60s, 200ms));
  EXPECT_TRUE(Eventually(
      [&] {
        auto peers = View("n1").peers;
        return std::find(peers.begin(), peers.end(), key3) != peers.end();
      },
      std::chrono::seconds(2 * kSyncSeconds + 15), 200ms))
      << Tail(agents_["n1"].log);
  EXPECT_TRUE(Eventually([&] { return Pings("n1", MeshIp("n3")); }, 30s, 500ms));
  EXPECT_NE(LogFile("n1").find("error saving config: "), std::string::npos);
  EXPECT_EQ(Count(LogFile("n1"), "cannot download config"), 0u);

  auto login = net_.Exec("n1", {agent_, "login", "alice", kPassword});
  EXPECT_EQ(login.exit_code, 1) << login.combined;
  EXPECT_NE(
      login.out.find("alice is authenticated in the running agent, but the login could not be stored: "),
      std::string::npos)
      << login.combined;
  EXPECT_NE(login.out.find("no space left on device"), std::string::npos) << login.combined;
  auto level = net_.Exec("n1", {agent_, "loglevel", "debug"});
  EXPECT_EQ(level.exit_code, 1) << level.combined;
  EXPECT_NE(level.out.find("The running agent uses 'debug', but the level could not be stored: "),
            std::string::npos)
      << level.combined;
  // config.json is whole: still the document from before the disk filled.
  EXPECT_TRUE(AgentConfig("n1").is_object());
}

TEST_F(ResilienceHostTest, StopDuringABigSyncIsPromptAndClean) {
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  StartPingingMesh();
  ASSERT_FALSE(HasFatalFailure());

  const std::string guid = Guid("n1");
  ASSERT_FALSE(guid.empty());

  // 3,000 made-up peers: half claim an address nobody answers, half the server, which refuses.
  SetHostile({{"mode", "peers"}, {"count", 3000}, {"silent_ip", "10.83.0.250"}, {"refusing_ip", kServerIp}});
  // n1, the agent stopped below, has the big answer (n2's download says nothing about n1).
  size_t seen = Served("peers", guid);
  AwaitServed("peers", seen + 1, guid);
  ASSERT_FALSE(HasFatalFailure());
  // The agent is now probing (silent peers take their whole time limit).
  std::this_thread::sleep_for(500ms);
  pid_t pid = agents_["n1"].pid;
  ASSERT_FALSE(Gone(pid));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 5s)) << Tail(agents_["n1"].log);
  EXPECT_TRUE(AgentConfig("n1").is_object()) << "config.json does not parse";
  EXPECT_FALSE(TunnelUp("n1"));
  auto leftovers = net_.Exec("n1", {"ls", "-A", "/etc/tavrolin"});
  EXPECT_EQ(leftovers.out.find(".config.json."), std::string::npos) << leftovers.out;
}

}  // namespace
}  // namespace tavrolin::testing
