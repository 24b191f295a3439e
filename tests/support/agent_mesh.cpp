#include "support/agent_mesh.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace tavrolin::testing {

using nlohmann::json;
using namespace std::chrono_literals;

bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

void PointAgentsAt(const std::string& server_ip) {
  const std::string url = "http://" + server_ip + ":8080";
  ::setenv("TAVROLIN_DEFAULT_CONFIG_SERVER", url.c_str(), 1);
  ::setenv("TAVROLIN_PROBE_URL1", (url + "/").c_str(), 1);
  ::setenv("TAVROLIN_PROBE_URL2", (url + "/").c_str(), 1);
  ::setenv("TAVROLIN_PROBE_SITE", (server_ip + ":8080").c_str(), 1);
  ::setenv("TAVROLIN_DEFAULT_HUB_HOST", server_ip.c_str(), 1);
  ::setenv("TAVROLIN_ONLINE_WINDOW", "20s", 1);
}

void InitServer(const std::string& server, const std::string& cfg, const std::string& database,
                const std::string& server_ip, const std::string& password,
                const std::vector<std::pair<std::string, std::string>>& users) {
  auto admin = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {server, "--config", cfg});
    auto r = sys::DefaultRunner().Run(sys::Command{args, 60s, input});
    ASSERT_TRUE(r.ok()) << args[3] << ": " << r.combined;
  };
  admin({"init", "--listen", "0.0.0.0:8080", "--database", database, "--hub-endpoint", server_ip + ":51820"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  admin({"account", "add", "acme"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  admin({"user", "add", "acme", "alice", "--password-stdin"}, password + "\n");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const auto& [name, role] : users) {
    admin({"user", "add", "acme", name, "--role", role, "--password-stdin"}, password + "\n");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
}

void AgentMeshTest::SetUp() {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  agent_ = Bin(agent_program_);
  server_ = Bin("server/tavrolin-server");
  for (const auto& p : {agent_, server_}) {
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "not built: " << p;
  }
  // Everything the agents would reach outside goes to the server's test host.
  config_url_ = std::string("http://") + kServerIp + ":8080";
  PointAgentsAt(kServerIp);
  // The command line must not mistake the test for the service manager.
  ::unsetenv("INVOCATION_ID");
}

std::string AgentMeshTest::Root(const std::string& host) const {
  return "/proc/" + std::to_string(net_.HolderPid(host)) + "/root";
}

void AgentMeshTest::StartServer(bool hostile) {
  StartServer({}, hostile);
}

void AgentMeshTest::StartServer(const std::vector<std::pair<std::string, std::string>>& users, bool hostile) {
  ASSERT_TRUE(net_.AddHost("srv", {.hostname = "srv"}).ok());
  ASSERT_TRUE(net_.Link("srv", "lan", std::string(kServerIp) + "/24").ok());
  std::string dir = net_.StateDir("srv");
  cfg_ = dir + "/server.json";
  db_ = dir + "/agent.db";
  InitServer(server_, cfg_, "sqlite:" + db_, kServerIp, kPassword, users);
  ASSERT_FALSE(HasFatalFailure());
  auto spawned = net_.Spawn("srv", {server_, "--config", cfg_, "serve"});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  server_log_ = spawned->log;
  ASSERT_TRUE(Eventually(
      [&] {
        return net_.Exec("srv", {"wg", "show", "tvhub0"}).ok();
      },
      30s))
      << Tail(server_log_);
  if (!hostile) return;

  // In the host's own /tmp: the state directory reaches the host through an overlay, which may
  // keep showing a file that was replaced.
  control_file_ = Root("srv") + "/tmp/hostile.json";
  SetHostile({{"mode", "pass"}});
  auto proxy = net_.Spawn("srv", {Bin("tests/hostile_config_server"), kServerIp, "8090",
                                  "http://127.0.0.1:8080", "/tmp/hostile.json"});
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  hostile_log_ = proxy->log;
  config_url_ = std::string("http://") + kServerIp + ":8090";
  ASSERT_TRUE(Eventually(
      [&] {
        return net_.Exec("srv", {"bash", "-c", "exec 3<>/dev/tcp/" + std::string(kServerIp) + "/8090"}).ok();
      },
      30s))
      << Tail(hostile_log_);
}

void AgentMeshTest::SetHostile(const json& control) {
  std::string tmp = control_file_ + ".tmp";
  std::ofstream(tmp) << control.dump();
  std::filesystem::rename(tmp, control_file_);
}

void AgentMeshTest::StartAgent(const std::string& host, const std::string& ip, const json& config_patch) {
  AddAgentHost(host, ip);
  ASSERT_FALSE(HasFatalFailure());
  WriteAgentConfig(host, config_patch);
  RunAgent(host);
}

void AgentMeshTest::AddAgentHost(const std::string& host, const std::string& ip) {
  ASSERT_TRUE(net_.AddHost(host, {.hostname = host}).ok());
  ASSERT_TRUE(net_.Link(host, "lan", ip + "/24").ok());
}

void AgentMeshTest::WriteAgentConfig(const std::string& host, const json& config_patch) {
  json config{{"ConfigServer", config_url_}, {"SyncInterval", kSyncSeconds}, {"AutoStart", true}};
  config.merge_patch(config_patch);
  std::ofstream(Root(host) + "/etc/tavrolin/config.json") << config.dump(2);
}

void AgentMeshTest::RunAgent(const std::string& host, std::vector<std::string> argv) {
  if (argv.empty()) argv = {agent_, "run"};
  auto spawned = net_.Spawn(host, argv);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  agents_[host] = *spawned;
  ASSERT_TRUE(Eventually(
      [&] {
        return net_.Exec(host, {"test", "-S", "/tmp/tavrolin-agent.sock"}).ok();
      },
      30s))
      << host << ": agent socket missing\n"
      << Tail(spawned->log);
}

void AgentMeshTest::AddLocalUsers(const std::string& host) {
  for (auto argv : std::vector<std::vector<std::string>>{
           {"groupadd", "-f", "tavrolin"},
           {"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-G", "tavrolin", "tvoperator"},
           {"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "tvoutsider"}}) {
    auto r = net_.Exec(host, argv);
    ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.combined;
  }
  const std::string bin = Root(host) + "/tmp/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  std::filesystem::copy_file(agent_, bin + "/tavrolin");
  std::filesystem::permissions(bin + "/tavrolin", std::filesystem::perms(0755));
}

sys::ProcessResult AgentMeshTest::RunAs(const std::string& host, User user,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (user != kRoot) {
    std::string name = user == kOperator ? "tvoperator" : "tvoutsider";
    argv = {"setsid", "-w", "setpriv", "--reuid=" + name, "--regid=users", "--init-groups", "--"};
  }
  argv.push_back("/tmp/bin/tavrolin");
  argv.insert(argv.end(), args.begin(), args.end());
  return net_.Exec(host, argv);
}

void AgentMeshTest::Login(const std::string& host) {
  auto login = net_.Exec(host, {agent_, "login", "alice", kPassword});
  ASSERT_TRUE(login.ok()) << host << ": " << login.combined << Tail(agents_[host].log);
}

void AgentMeshTest::StartPingingMesh() {
  for (const auto& [host, ip] : {std::pair{"n1", "10.83.0.21"}, std::pair{"n2", "10.83.0.22"}}) {
    StartAgent(host, ip);
    ASSERT_FALSE(HasFatalFailure());
    Login(host);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(Eventually(
      [&] {
        std::string ip1 = MeshIp("n1"), ip2 = MeshIp("n2");
        return !ip1.empty() && !ip2.empty() && Pings("n1", ip2) && Pings("n2", ip1);
      },
      90s, 500ms))
      << "mesh never pinged\n"
      << Tail(agents_["n1"].log) << "\n"
      << Tail(agents_["n2"].log);
}

json AgentMeshTest::AgentConfig(const std::string& host) {
  return json::parse(ReadWholeFile(Root(host) + "/etc/tavrolin/config.json"), nullptr, false);
}

std::string AgentMeshTest::MeshIp(const std::string& host) {
  json c = AgentConfig(host);
  if (!c.is_object() || !c.contains("Wireguard") || c.value("NodeID", "").empty()) return "";
  return c["Wireguard"].value("SecureIP", "");
}

std::string AgentMeshTest::AgentLog(const std::string& host) {
  return ReadWholeFile(Root(host) + "/var/log/tavrolin/tavrolin.log") + ReadWholeFile(agents_[host].log);
}

bool AgentMeshTest::TunnelUp(const std::string& host) {
  return net_.Exec(host, {"ip", "link", "show", "twg0"}).ok();
}

bool AgentMeshTest::Pings(const std::string& from, const std::string& ip) {
  return net_.Exec(from, {"ping", "-c", "1", "-W", "1", ip}).ok();
}

}  // namespace tavrolin::testing
