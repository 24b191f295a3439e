#include "rpc/agent_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "core/settings.h"
#include "logging/logging.h"
#include "rpc/connection.h"
#include "rpc/rpcclient.h"
#include "rpc_fixtures.h"
#include "sys/service_signals.h"

namespace tavrolin::rpc {
namespace {

using rpctest::LoggedDuring;
using rpctest::TempDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::shared_ptr<MethodTable> DaemonWithVersion(std::atomic<int>* changed = nullptr) {
  auto t = NewDaemonService();
  t->Register(
      "Daemon.Version",
      [](const CallContext&, const Map&, Map& reply) {
        reply["Version"] = Value("1.2.3");
        return Ok();
      },
      Access::ReadOnly);
  t->Register(
      "App.ConfigChanged",
      [changed](const CallContext&, const Map&, Map&) {
        if (changed != nullptr) ++*changed;
        return Ok();
      },
      Access::ReadOnly);
  return t;
}

// Runs the agent server on its own thread and waits until it accepts calls.
class AgentServerRun {
 public:
  AgentServerRun(const std::string& path, std::shared_ptr<MethodTable> table) {
    std::promise<Server*> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, path, table, &ready] {
      result_ = RunAgentRpcServer(path, table, {}, [&ready](Server& s) { ready.set_value(&s); });
      if (!result_.ok()) ready.set_value(nullptr);
    });
    server_ = ready_future.get();
  }
  // The server lives inside RunAgentRpcServer: stop it the way the agent is stopped.
  ~AgentServerRun() {
    if (thread_.joinable() && server_ != nullptr) sys::DispatchSignalForTest(SIGTERM);
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Valid only while the server runs.
  Server* server() { return server_; }
  const Status& result() const { return result_; }

 private:
  std::thread thread_;
  Server* server_ = nullptr;
  Status result_;
};

TEST(AgentServerTest, ReplacesAStaleFileAndOpensTheSocketToEveryone) {
  TempDir dir;
  const std::string path = dir.File("tavrolin-agent.sock");
  { std::ofstream(path) << "left over by a crashed agent"; }
  AgentServerRun run(path, DaemonWithVersion());
  ASSERT_NE(run.server(), nullptr) << run.result().error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  rpcclient::RPCClient client(path, dir.File("client.sock"));
  auto v = client.ElevateCallAgent("Daemon.Version", {});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*Get<std::string>(*v, "Version"), "1.2.3");
  auto unknown = client.ElevateCallAgent("Daemon.Frobnicate", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("Daemon.Frobnicate"), std::string::npos);
}

TEST(AgentServerTest, SigtermClosesTheListenerAndRemovesTheFile) {
  TempDir dir;
  const std::string path = dir.File("tavrolin-agent.sock");
  AgentServerRun run(path, DaemonWithVersion());
  ASSERT_NE(run.server(), nullptr);
  sys::DispatchSignalForTest(SIGTERM);
  run.Join();
  EXPECT_TRUE(run.result().ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Connection::DialUnix(path).ok());
}

TEST(AgentServerTest, SetUpFailuresCarryTheAgentsMessages) {
  TempDir dir;
  const std::string path = dir.File("missing-dir/agent.sock");
  Status st = RunAgentRpcServer(path, DaemonWithVersion());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "Error listening on " + path + ": listen unix " + path + ": bind: no such file or directory");
}

TEST(AgentServerTest, RemoveSocketFile) {
  TempDir dir;
  const std::string path = dir.File("x.sock");
  EXPECT_TRUE(removeSocketFile(path).ok());  // missing: nothing to do, nothing logged
  { std::ofstream(path) << "x"; }
  EXPECT_TRUE(removeSocketFile(path).ok());
  EXPECT_FALSE(Exists(path));
  // A directory in the way cannot be unlinked: the error comes back.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_FALSE(removeSocketFile(path).ok());
}

TEST(ElevateCallTest, NoAgentGivesTheSystemErrorAndLogsNothing) {
  TempDir dir;
  rpcclient::RPCClient client(dir.File("agent.sock"), dir.File("client.sock"));
  Result<Map> r = Map();
  std::string logged = LoggedDuring([&] { r = client.ElevateCallAgent("Daemon.Version", {}); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos) << r.error().message();
  EXPECT_EQ(logged, "");

  // A socket file nobody listens on: refused, again silent.
  const std::string dead = dir.File("agent.sock");
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  logged = LoggedDuring([&] { r = client.ElevateCallAgent("Daemon.Version", {}); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
  EXPECT_EQ(logged, "");
}

TEST(ElevateCallTest, OtherConnectFailuresAreWrappedAndLogged) {
  TempDir dir;
  // A path in a "directory" that is a plain file: "not a directory".
  const std::string file = dir.File("plain");
  { std::ofstream(file) << "x"; }
  rpcclient::RPCClient client(file + "/agent.sock", dir.File("client.sock"));
  Result<Map> r = Map();
  std::string logged = LoggedDuring([&] { r = client.ElevateCallAgent("Daemon.Version", {}); });
  ASSERT_FALSE(r.ok());
  const std::string cause = "dial unix " + file + "/agent.sock: connect: not a directory";
  EXPECT_EQ(r.error().message(), "RPC server not available: Daemon.Version " + cause);
  EXPECT_NE(logged.find("RPC server not available: Daemon.Version" + cause), std::string::npos) << logged;
}

TEST(ElevateCallTest, RefusesAnAgentSocketNotServedByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);  // the peer creates its socket here as nobody
  const std::string path = dir.File("agent.sock");
  const std::string cmd = std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups ") +
                          RPC_TEST_PEER + " serve " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ASSERT_STREQ(line, "ready\n");
  ::chmod(path.c_str(), 0666);

  rpcclient::RPCClient client(path, path);
  ::unsetenv("TAVROLIN_ALLOW_NONROOT_AGENT");
  auto refused = client.ElevateCallAgent("Test.Echo", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "RPC server on " + path + " is not served by root (uid 65534); refusing to talk to it");
  // Nor is the desktop program's socket taken from a system account.
  auto app = client.ElevateCallApp("Test.Echo", {});
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().message().find("served by the system account 65534"), std::string::npos)
      << app.error().message();
  // The override loosens the rule in test builds only; a release build still refuses.
  ::setenv("TAVROLIN_ALLOW_NONROOT_AGENT", "1", 1);
  EXPECT_EQ(client.ElevateCallAgent("Test.Echo", {}).ok(), settings::TestOverridesCompiledIn());
  ::unsetenv("TAVROLIN_ALLOW_NONROOT_AGENT");

  // Stop the peer: its pid is the socket's owner.
  auto conn = Connection::DialUnix(path);
  ASSERT_TRUE(conn.ok());
  ::kill((*conn)->Server()->pid, SIGTERM);
  (*conn)->Close();
  ::pclose(p);
}

TEST(NotifyUIofChangeTest, CallsTheDesktopProgramAndIsSilentWithoutOne) {
  TempDir dir;
  // Any server will do here; who may serve the desktop socket is tested on its own.
  rpcclient::RPCClient client(dir.File("agent.sock"), dir.File("client.sock"), {});
  std::string logged = LoggedDuring([&] { rpcclient::NotifyUIofChange(client); });
  EXPECT_EQ(logged, "");

  std::atomic<int> changed{0};
  Server server(DaemonWithVersion(&changed));
  ASSERT_TRUE(server.ListenUnix(dir.File("client.sock")).ok());
  std::thread t([&] { server.Serve(); });
  rpcclient::NotifyUIofChange(client);
  EXPECT_EQ(changed.load(), 1);
  server.Close();
  t.join();
}

TEST(NotifyUIofChangeTest, OtherFailuresAreLoggedAtDebugLevel) {
  TempDir dir;
  rpcclient::RPCClient client(dir.File("agent.sock"), dir.File("client.sock"), {});
  Server server(NewDaemonService());  // no App.ConfigChanged
  ASSERT_TRUE(server.ListenUnix(dir.File("client.sock")).ok());
  std::thread t([&] { server.Serve(); });
  std::string logged = LoggedDuring([&] { rpcclient::NotifyUIofChange(client); });
  EXPECT_NE(logged.find("sync - rpc: can't find method App.ConfigChanged"), std::string::npos) << logged;
  server.Close();
  t.join();
}

}  // namespace
}  // namespace tavrolin::rpc
