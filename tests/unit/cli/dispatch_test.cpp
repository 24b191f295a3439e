#include <gtest/gtest.h>

#include "cli/cli.h"
#include "logging/logging.h"
#include "support/fake_process_runner.h"
#include "unit/models/secret_fields.h"
#include "unit/screens/fixture.h"

namespace tavrolin::testing {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The dispatcher with every outside effect recorded.
class Dispatcher : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    env.screens = ScreenFixture::env;
    env.is_elevated = [this] { return Result<bool>(root); };
    env.sudo = [this](const Args& a) {
      sudo_calls.push_back(a);
      return sudo_status;
    };
    env.can_sudo = [this] { return sudo_possible; };
    env.may_change_agent = [this] { return root || operator_member; };
    env.input_text = [this](const std::string& p) {
      prompts.push_back(p);
      return typed_user;
    };
    env.input_pass = [this](const std::string& p) {
      prompts.push_back(p);
      return typed_pass;
    };
    env.tail_and_follow = [this](const std::string& path, int n) { followed.push_back({path, n}); };
    env.control = [this](const std::string& action) -> Result<std::string> {
      actions.push_back(action);
      if (action == "status") return service_state;
      if (action == "start") return start_result;
      if (action == "stop") return std::string("Stopped");
      return std::string();
    };
    env.setup_config_dir = [this] { actions.push_back("setup-config-dir"); };
    env.run_foreground = [this](const std::string& level) {
      actions.push_back("run " + level);
      return 0;
    };
    env.tunnel_stop = [this] {
      actions.push_back("tunnel-stop");
      return Ok();
    };
    env.tunnel_running = [this] { return tunnel_up; };
    env.run_sync_here = [this] { actions.push_back("sync-here"); };
    env.relay_status = [this] { actions.push_back("relay-status"); };
    env.relay_add = [this](models::Config& conf, const std::string& node, const Args& dests) {
      std::string s = "relay-add " + node;
      for (const auto& d : dests) s += " " + d;
      actions.push_back(s);
      relays_seen = conf.Wireguard.Relays;
      return relay_sent;
    };
    env.relay_enable_client = [this](models::Config&, bool on) {
      actions.push_back(on ? "relay-on" : "relay-off");
      return relay_sent;
    };
    env.relay_cleanup = [this](models::Config&) { actions.push_back("relay-cleanup"); };
    env.relay_setup = [this](models::Config&, bool on) {
      actions.push_back(on ? "relay-install" : "relay-uninstall");
    };
    env.has_wireguard = [] { return true; };
    env.has_nftables = [] { return false; };
    env.has_nmap = [] { return true; };
    env.kernel_modules_ok = [] { return Status(Error("kernel has conflicting modules (xt_*)")); };
    env.runner = &runner;
    env.agent_log = "/var/log/tavrolin/tavrolin.log";
    env.ui_log = "/home/bob/tavrolin-ui.log";
    env.config_file = config_path_;
    env.completion_path = (dir_ / "completions" / "tavrolin").string();
    // A running agent holding the fixture's document.
    AgentUp(State("Running", "Stopped"));
    ServeConfig(FixtureConfig());
  }

  int Run(Args args) {
    args.insert(args.begin(), "/usr/bin/tavrolin");
    env.args = args;
    env.screens.config = manager.get();
    return cli::Dispatch(env);
  }

  cli::Env env;
  FakeProcessRunner runner;
  bool root = true;
  bool operator_member = false;
  bool sudo_possible = true;
  int sudo_status = 0;
  tavrolin::Status relay_sent = Ok();
  std::vector<models::Relay> relays_seen;
  bool tunnel_up = false;
  Result<std::string> service_state = std::string("Running");
  Result<std::string> start_result = std::string("Running");
  std::string typed_user = "Alice", typed_pass = "pw";
  std::vector<Args> sudo_calls;
  std::vector<std::string> prompts, actions;
  std::vector<std::pair<std::string, int>> followed;
};

TEST_F(Dispatcher, PrivilegedWordsAreRerunThroughSudo) {
  root = false;
  struct Case {
    Args args;
    bool rerun;
  } cases[] = {
      {{"wg"}, true},       {{"WG", "Office"}, true}, {{"wgw"}, true},       {{"wgf"}, true},
      {{"wg1"}, true},      {{"log"}, true},          {{"run"}, true},       {{"set"}, true},
      {{"sync"}, true},     {{"install"}, true},      {{"uninstall"}, true}, {{"configserver"}, true},
      {{"reset"}, true},    {{"check"}, true},        {{"agent"}, true},     {{"relay"}, true},
      {{"LogLevel"}, true}, {{"logs"}, false},        {{"relays"}, false},   {{"tunnel"}, false},
      {{"version"}, false}, {{"test"}, false},
  };
  for (const auto& c : cases) {
    sudo_calls.clear();
    followed.clear();
    int status = Run(c.args);
    EXPECT_EQ(status, 0) << c.args[0];
    if (c.rerun) {
      Args want = c.args;
      want.insert(want.begin(), "/usr/bin/tavrolin");
      ASSERT_EQ(sudo_calls.size(), 1u) << c.args[0];
      EXPECT_EQ(sudo_calls[0], want);  // the whole command line, as typed
    } else {
      EXPECT_TRUE(sudo_calls.empty()) << c.args[0];
    }
  }
  // "logs" ran here without elevation.
  Run({"logs"});
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].first, "/var/log/tavrolin/tavrolin.log");
  EXPECT_EQ(cli::PrivilegedWords(),
            (Args{"log", "run", "set", "wg1", "wg", "wgw", "wgf", "sync", "install", "uninstall",
                  "configserver", "reset", "check", "agent", "relay", "loglevel"}));
}

TEST_F(Dispatcher, WordsAndExitStatuses) {
  struct Case {
    Args args;
    int status;
    std::string out_has;
    std::string err_has;
  } cases[] = {
      {{"VERSION"}, 0, "Tavrolin Client Status v1.2.3  b241105.0811\n", ""},
      {{"Test"}, 0, "Please do not run this command again.\n", ""},
      {{"help"}, 2, "", "Tavrolin Network Status\nusage: tavrolin"},
      {{"--help"}, 2, "", "Tavrolin Network Status\nusage: tavrolin"},
      {{"-h"}, 2, "", "Tavrolin Network Status\nusage: tavrolin"},
      {{"frobnicate"}, 2, "", "*** invalid command frobnicate\n"},
      {{"FROBNICATE"}, 2, "", "*** invalid command frobnicate\n"},
      {{"set"}, 2, "", "*** invalid command set\n"},
      {{"abcdefghijklmno"}, 2, "", "*** invalid command abcdefghijklmno\n"},  // 15 characters
      {{"alerts-webhooks"}, 2, "", "*** invalid command alerts-webhooks\n"},
      {{"Alerts-Webhook"}, 0, "Alerts Webhook Config\n", ""},  // 14 characters is fine
      {{"check"}, 0, "This command is not supported on this version.\n", ""},
      {{"scan"}, 0, "This command is not supported on this version.\n", ""},
      {{"status", "--json"}, 0, "\"agent\": \"Running\"", ""},
      {{"tunnel"}, 0, "Tunnel status: Stopped\n", ""},
      {{"Tunnels", "STATUS"}, 0, "Tunnel status: Stopped\n", ""},
      {{"tunnel", "sideways"}, 0, "tunnel [status|start|stop]\n", ""},
      {{"agent"}, 0, "Tavrolin service status: Running\n", ""},
      {{"agent", "START"}, 2, "", "*** 'agent' is already running\n"},
      {{"agent", "stop"}, 0, "Stop service\nTavrolin Agent is Stopped\n", ""},
      {{"install"}, 0, "Installing Tavrolin Agent...\nTavrolin Agent is already installed.\n", ""},
      {{}, 0, "Tavrolin Client Status", ""},
      {{""}, 0, "Tavrolin Client Status", ""},
      {{"STAT"}, 0, "Tavrolin Client Status", ""},
  };
  for (const auto& c : cases) {
    out.str("");
    err.str("");
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(Run(c.args), c.status) << name;
    // An empty expectation means nothing at all is written to that stream.
    for (const auto& [got, has] : {std::pair{out.str(), c.out_has}, std::pair{err.str(), c.err_has}}) {
      if (has.empty())
        EXPECT_EQ(got, "") << name;
      else
        EXPECT_NE(got.find(has), std::string::npos) << name << ": " << got;
    }
  }
}

TEST_F(Dispatcher, RelaySubCommands) {
  agent.Reply("Daemon.RunAgentTask", {});
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string action;
  } cases[] = {
      {{"relay"}, 0, "", "relay-status"},
      {{"relay", "STATUS"}, 0, "", "relay-status"},
      {{"relay", "set"}, 2, "", ""},
      {{"relay", "set", "gw"}, 2, "", ""},
      {{"relay", "SET", "none"}, 0, "Setting relay none to \n", "relay-add none"},
      {{"relays", "add", "Gw.Mesh", "10.0.0.0/24", "nas.lan"},
       0,
       "Setting relay Gw.Mesh to 10.0.0.0/24, nas.lan\n",
       "relay-add Gw.Mesh 10.0.0.0/24 nas.lan"},
      {{"relay", "set", "none", "10.0.0.0/8"},
       0,
       "Setting relay none to 10.0.0.0/8\n",
       "relay-add none 10.0.0.0/8"},
      {{"relay", "Enable"}, 0, "", "relay-on"},
      {{"relay", "disable"}, 0, "", "relay-off"},
      {{"relay", "cleanup"}, 0, "Cleaning up routing table\n", "relay-cleanup"},
      {{"relay", "install"}, 0, "", "relay-install"},
      {{"relay", "uninstall"}, 0, "", "relay-uninstall"},
      {{"relay", "sideways"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    out.str("");
    err.str("");
    actions.clear();
    agent.calls.clear();
    EXPECT_EQ(Run(c.args), c.status) << c.args[1 % c.args.size()];
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(actions, c.action.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.action});
    bool syncs = c.action.rfind("relay-add", 0) == 0 || c.action == "relay-on" || c.action == "relay-off";
    std::vector<std::string> asked;
    for (const auto& m : agent.Methods()) {
      if (m != "Daemon.GetConfig") asked.push_back(m);
    }
    EXPECT_EQ(asked, syncs ? std::vector<std::string>{"Daemon.RunAgentTask"} : std::vector<std::string>{});
  }
  err.str("");
  Run({"relay", "set", "gw"});
  EXPECT_NE(err.str().find("*** 'relay set' requires a name and subnet\n"), std::string::npos);
  err.str("");
  Run({"relay", "sideways"});
  EXPECT_NE(err.str().find("*** 'relay set' requires a name and subnet(s)\n"), std::string::npos);
}

TEST_F(Dispatcher, RelayList) {
  out.str("");
  Run({"relay", "LIST"});
  const char* row = "%-30s  %-30s  %-15s  %-5s\n";
  EXPECT_EQ(out.str(), Sprintf(row, "Relay Host", "Destination", "Subnet", "Active") +
                           Sprintf(row, "gw.mesh.test", "nas.lan", "192.168.50.10/32", "true") +
                           Sprintf(row, "gw.mesh.test", "printer.lan", "192.168.50.11/32", "false") +
                           Sprintf(row, "gw2.mesh.test", "nas.lan", "10.0.0.0/24", "false") +
                           Sprintf(row, "gw.mesh.test", "nas.lan", "192.168.50.12/32", "true"));
}

TEST_F(Dispatcher, AutostartWords) {
  std::vector<bool> sent;
  agent.On("Daemon.TunnelAutoStart", [&](const rpc::Map& a) -> Result<rpc::Map> {
    sent.push_back(rpc::Get<bool>(a, "Value").value_or(false));
    return rpc::Map{};
  });
  EXPECT_EQ(Run({"autostart", "YES"}), 0);
  EXPECT_EQ(Run({"autostart", "Disabled"}), 0);
  EXPECT_EQ(Run({"autostart", " on "}), 0);
  EXPECT_EQ(sent, (std::vector<bool>{true, false, true}));
  // The flag shown is the agent's (the fake agent does not change it).
  EXPECT_EQ(out.str(), "Autostart : Enabled\nAutostart : Enabled\nAutostart : Enabled\n");

  out.str("");
  EXPECT_EQ(Run({"autostart"}), 0);
  EXPECT_EQ(out.str(), "Autostart : Enabled\n");
  EXPECT_EQ(sent.size(), 3u);

  EXPECT_EQ(Run({"autostart", "maybe"}), 2);
  EXPECT_NE(err.str().find("*** 'autostart' invalid parameter\n"), std::string::npos);
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(Dispatcher, LogLevelWords) {
  std::string agent_level = "info";
  agent.On("Daemon.GetLogLevel", [&](const rpc::Map&) -> Result<rpc::Map> {
    return rpc::Map{{"LogLevel", agent_level}};
  });
  agent.On("Daemon.SetLogLevel", [&](const rpc::Map& a) -> Result<rpc::Map> {
    agent_level = rpc::Get<std::string>(a, "LogLevel").value_or("?");
    return rpc::Map{{"LogLevel", agent_level}};
  });
  EXPECT_EQ(Run({"loglevel"}), 0);
  EXPECT_EQ(out.str(), "Log level is 'info'\n");

  out.str("");
  EXPECT_EQ(Run({"loglevel", " DEBUG "}), 0);
  EXPECT_EQ(out.str(), "Log level is 'debug'\n");
  EXPECT_EQ(agent_level, "debug");
  // Saved for the next start.
  EXPECT_NE(ReadFile(config_path_).find("\"LogLevel\": \"debug\""), std::string::npos);

  out.str("");
  EXPECT_EQ(Run({"loglevel", "verbose"}), 2);
  EXPECT_NE(err.str().find("*** 'loglevel' requires [error|warn|info|debug|trace], current is 'debug'\n"),
            std::string::npos);
  EXPECT_EQ(agent_level, "debug");
}

TEST_F(Dispatcher, LogLevelWithoutAgentFailsWithStatusOne) {
  EXPECT_EQ(Run({"loglevel", "debug"}), 1);
  EXPECT_EQ(out.str(), std::string(FakeAgentClient::kDown) + "\n");
  EXPECT_EQ(ReadFile(config_path_).find("\"LogLevel\": \"debug\""), std::string::npos);
}

TEST_F(Dispatcher, LogFollowingCounts) {
  struct Case {
    Args args;
    std::string path;
    int n;
  } cases[] = {
      {{"log"}, "/var/log/tavrolin/tavrolin.log", 10},
      {{"log", "25"}, "/var/log/tavrolin/tavrolin.log", 25},
      {{"logs", "abc"}, "/var/log/tavrolin/tavrolin.log", 10},
      {{"logs", "-5"}, "/var/log/tavrolin/tavrolin.log", 10},
      {{"LOGUI", "3"}, "/home/bob/tavrolin-ui.log", 3},
  };
  for (const auto& c : cases) {
    out.str("");
    followed.clear();
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out.str(), "Watching: " + c.path + "   (press ^C to cancel)\n");
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0], std::make_pair(c.path, c.n));
  }
}

TEST_F(Dispatcher, LoginWithPromptsLowerCasesTheName) {
  rpc::Map seen;
  agent.On("Daemon.LoginCentral", [&](const rpc::Map& a) -> Result<rpc::Map> {
    seen = a;
    return rpc::Map{{"Authenticated", true}, {"AuthToken", "t0k"}};
  });
  agent.Reply("Daemon.TunnelControl", {});
  EXPECT_EQ(Run({"login"}), 0);
  EXPECT_EQ(prompts, (Args{"Username", "Password"}));
  EXPECT_EQ(rpc::Get<std::string>(seen, "Username").value_or(""), "alice");
  EXPECT_EQ(rpc::Get<std::string>(seen, "Password").value_or(""), "pw");
  EXPECT_EQ(out.str(), "alice is authenticated\n");
  EXPECT_EQ(agent.Methods(), (Args{"Daemon.LoginCentral", "Daemon.TunnelControl"}));
  EXPECT_EQ(rpc::Get<std::string>(agent.calls[1].args, "Command").value_or(""), "start");
}

TEST_F(Dispatcher, LoginFailures) {
  agent.Reply("Daemon.LoginCentral", {{"Authenticated", false}});
  EXPECT_EQ(Run({"login", "Bob", "wrong"}), 1);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(out.str(), "login failed...\n");

  out.str("");
  agent.Fail("Daemon.LoginCentral", "401 unauthorized");
  EXPECT_EQ(Run({"login", "bob", "pw"}), 1);
  EXPECT_EQ(out.str(), "login: 401 unauthorized\nlogin failed...\n");
  EXPECT_EQ(agent.Methods().back(), "Daemon.LoginCentral");  // no tunnel start
}

TEST_F(Dispatcher, LogoutStopsTheTunnel) {
  agent.Reply("Daemon.Logout", {});
  agent.Reply("Daemon.TunnelControl", {});
  // The agent-call library prints on the process's standard output.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"logout"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device is NOT authenticated\n");
  EXPECT_EQ(agent.Methods(), (Args{"Daemon.Logout", "Daemon.TunnelControl"}));
  EXPECT_EQ(rpc::Get<std::string>(agent.calls[1].args, "Command").value_or(""), "stop");
}

TEST_F(Dispatcher, SyncFallsBackToThisProcess) {
  EXPECT_EQ(Run({"sync"}), 0);
  EXPECT_EQ(actions, Args{"sync-here"});
  actions.clear();
  agent.Reply("Daemon.RunAgentTask", {});
  EXPECT_EQ(Run({"sync"}), 0);
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(rpc::Get<std::string>(agent.calls.back().args, "Task").value_or(""), "sync");
}

TEST_F(Dispatcher, InstallCreatesOperatorGroupAndAddsTheCaller) {
  service_state = Error("exit status 4");
  env.sudo_user = "bob";
  EXPECT_EQ(Run({"install"}), 0);
  EXPECT_EQ(out.str(),
            "Installing Tavrolin Agent...\nTavrolin daemon status is Running\nInstallation complete.\n");
  EXPECT_EQ(actions, (Args{"status", "setup-config-dir", "install", "start"}));
  EXPECT_EQ(runner.calls(), (Args{"groupadd -f tavrolin", "usermod -a -G tavrolin -- bob"}));
  // The bash completion as it is in the source tree, readable by everyone.
  EXPECT_EQ(ReadFile(env.completion_path),
            ReadFile(fs::path(TAVROLIN_SOURCE_DIR) / "completion" / "tavrolin.bash"));
  struct stat st {};
  ASSERT_EQ(::stat(env.completion_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A start failure is reported and the installation still completes.
  out.str("");
  runner.ClearCalls();
  start_result = Error("unit failed");
  env.sudo_user = "-oops";  // never passed on as an option
  EXPECT_EQ(Run({"install"}), 0);
  EXPECT_EQ(out.str(),
            "Installing Tavrolin Agent...\n"
            "Not adding user \"-oops\" to group tavrolin: not a valid user name\n"
            "Trouble starting service: unit failed\n"
            "Tavrolin daemon status is \n"
            "Installation complete.\n");
  EXPECT_EQ(runner.calls(), Args{"groupadd -f tavrolin"});
}

TEST_F(Dispatcher, UninstallStopsAndRemoves) {
  EXPECT_EQ(Run({"uninstall"}), 0);
  EXPECT_EQ(out.str(), "Uninstalling Tavrolin Agent...\nStopping Tavrolin Agent\nUninstall complete.\n");
  EXPECT_EQ(actions, (Args{"tunnel-stop", "status", "stop", "status", "uninstall"}));
}

TEST_F(Dispatcher, RunUsesTheConfiguredLevel) {
  EXPECT_EQ(Run({"run"}), 0);
  env.dev_mode = true;
  EXPECT_EQ(Run({"RUN"}), 0);
  EXPECT_EQ(actions, (Args{"run info", "run trace"}));
}

TEST_F(Dispatcher, ConfigPrintsTheAgentsDocumentWithSecretsMasked) {
  // The file differs from what the agent holds; the agent's document is shown.
  models::Config other = FixtureConfig();
  other.NodeName = "stale-on-disk";
  WriteConfig(other);
  EXPECT_EQ(Run({"config"}), 0);
  models::Config shown = FixtureConfig();
  shown.AuthToken = shown.Wireguard.PrivateKey = shown.Alerts.APIKey = "********";
  EXPECT_EQ(out.str(), models::EncodeConfigFile(shown));
}

TEST_F(Dispatcher, ConfigMasksEveryFlaggedSecretFromTheAgentAndFromTheFile) {
  // Every text field holds a marker; the field tables say which are secrets. The agent answers
  // a privileged caller with all of them.
  models::Config conf;
  const models::testing::Marked m = models::testing::MarkAll(conf, "cfg");
  ASSERT_EQ(m.secrets.size(), 3u);
  using models::testing::FoundIn;
  auto check = [&](const std::string& text) {
    EXPECT_EQ(FoundIn(text, m.secrets), std::vector<std::string>{});
    EXPECT_EQ(FoundIn(text, m.plain), m.plain);
    size_t masks = 0;
    for (size_t p = text.find("\"********\""); p != std::string::npos; p = text.find("\"********\"", p + 1))
      ++masks;
    EXPECT_EQ(masks, m.secrets.size());
  };
  ServeConfig(conf);
  EXPECT_EQ(Run({"config"}), 0);
  check(out.str());

  out.str("");
  WriteConfig(conf);
  agent.Fail("Daemon.GetConfig", FakeAgentClient::kDown);
  EXPECT_EQ(Run({"settings"}), 1);
  check(out.str());
}

TEST_F(Dispatcher, TunnelStatusIsTheAgentsWhoeverAsks) {
  // Only root can open the device; the agent reads it for everyone.
  struct Case {
    const char* name;
    const char* agent_word;  // nullptr: no agent
    bool device_seen_here;
    const char* want;
  } cases[] = {
      {"running, device unreadable here", "Running", false, "Tunnel status: Running\n"},
      {"stopped", "Stopped", true, "Tunnel status: Stopped\n"},
      {"starting is not running yet", "Starting", false, "Tunnel status: Stopped\n"},
      {"no agent: the device", nullptr, true, "Tunnel status: Running\n"},
      {"no agent, nothing here", nullptr, false, "Tunnel status: Stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool as_root : {true, false}) {
      root = as_root;
      if (c.agent_word != nullptr) {
        AgentUp(State("Running", c.agent_word));
      } else {
        agent.Fail("Daemon.GetAppState", FakeAgentClient::kDown);
      }
      tunnel_up = c.device_seen_here;
      out.str("");
      EXPECT_EQ(Run({"tunnel", "status"}), 0);
      EXPECT_EQ(out.str(), c.want);
      EXPECT_TRUE(sudo_calls.empty());
    }
  }
}

TEST_F(Dispatcher, ConfigPrintsTheFileWithSecretsMaskedWithoutTheAgent) {
  agent.Fail("Daemon.GetConfig", FakeAgentClient::kDown);
  EXPECT_EQ(Run({"config"}), 1);
  EXPECT_NE(err.str().find("Tavrolin Agent is not running"), std::string::npos) << err.str();
  std::string text = out.str();
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_EQ(text.find("k-secret"), std::string::npos);
  EXPECT_EQ(text.find(KeyText(8)), std::string::npos);
  EXPECT_NE(text.find("\"AuthToken\": \"********\""), std::string::npos);
  EXPECT_NE(text.find("\"PublicKey\": \"" + KeyText(7) + "\""), std::string::npos);
  // Everything but the three values is the file as stored.
  std::string file = ReadFile(config_path_);
  EXPECT_EQ(text.size(), file.size() - std::string("tok-123k-secret").size() - KeyText(8).size() + 3 * 8);

  out.str("");
  env.config_file = "/nonexistent/config.json";
  EXPECT_EQ(Run({"settings"}), 1);
  EXPECT_EQ(
      out.str().rfind(
          "open /nonexistent/config.json: no such file or directory\nTavrolin Agent is not running (", 0),
      0u)
      << out.str();

  // A file that is no document shows none of its text, secrets included.
  out.str("");
  env.config_file = (dir_ / "broken.json").string();
  std::ofstream(env.config_file) << "{\"AuthToken\": \"tok-broken\", \"Wireguard\": {";
  EXPECT_EQ(Run({"config"}), 1);
  EXPECT_EQ(out.str().rfind("read " + env.config_file + ": ", 0), 0u) << out.str();
  EXPECT_EQ(out.str().find("tok-broken"), std::string::npos);
}

TEST_F(Dispatcher, ConfigServerIsTrimmedAndSaved) {
  EXPECT_EQ(Run({"configserver", "  http://127.0.0.1:8080 "}), 0);
  EXPECT_EQ(out.str(), "Config server : http://127.0.0.1:8080\n");
  EXPECT_NE(ReadFile(config_path_).find("\"ConfigServer\": \"http://127.0.0.1:8080\""), std::string::npos);
  out.str("");
  EXPECT_EQ(Run({"configserver"}), 0);
  EXPECT_EQ(out.str(), "Config server : http://127.0.0.1:8080\n");
}

TEST_F(Dispatcher, ResetEmptiesOurDirectoriesOnly) {
  fs::path etc = dir_ / "etc", logs = dir_ / "log", tmp = dir_ / "tmp";
  for (const auto& d : {etc / "data", logs, tmp}) fs::create_directories(d);
  for (const auto& f : {etc / "config.json", etc / "data/x.json", logs / "tavrolin.log",
                        tmp / "tavrolin-agent.sock", tmp / "tavrolin.lock", tmp / "other.txt"}) {
    std::ofstream(f) << "x";
  }
  env.reset_dirs = {etc.string(), logs.string(), (dir_ / "missing").string()};
  env.tmp_dir = tmp.string();
  EXPECT_EQ(Run({"reset"}), 0);
  EXPECT_TRUE(fs::exists(etc) && fs::is_empty(etc));
  EXPECT_TRUE(fs::exists(logs) && fs::is_empty(logs));
  EXPECT_FALSE(fs::exists(tmp / "tavrolin-agent.sock"));
  EXPECT_FALSE(fs::exists(tmp / "tavrolin.lock"));
  EXPECT_TRUE(fs::exists(tmp / "other.txt"));
  EXPECT_NE(out.str().find((dir_ / "missing").string()), std::string::npos);  // listed, then skipped
  logging::LogToStderr();
}

TEST_F(Dispatcher, EdgeChecksAndScan) {
  env.screens.node_type = "EdgeNode";
  EXPECT_EQ(Run({"check"}), 0);
  EXPECT_EQ(out.str(),
            "WireGuard is available\nnftables is NOT available\nnmap is available\n"
            "kernel has conflicting modules (xt_*)\n");
  out.str("");
  EXPECT_EQ(Run({"scan"}), 1);
  EXPECT_EQ(out.str(), std::string(FakeAgentClient::kDown) + "\n");
  out.str("");
  agent.Reply("Daemon.ScannerControl", {});
  EXPECT_EQ(Run({"scan"}), 0);
  EXPECT_EQ(out.str(), "Scanning...\n");
  EXPECT_EQ(rpc::Get<std::string>(agent.calls.back().args, "Command").value_or(""), "scan-once");
}

TEST_F(Dispatcher, PrivilegedWordsWithoutSudoExplainTheRule) {
  root = false;
  sudo_possible = false;
  EXPECT_EQ(Run({"wg"}), 1);
  EXPECT_EQ(out.str(), std::string(cli::kRootRule) + "\n");
  EXPECT_TRUE(sudo_calls.empty());
  // With sudo, its run's status is the command's status.
  sudo_possible = true;
  sudo_status = 1;
  EXPECT_EQ(Run({"wg"}), 1);
  EXPECT_EQ(sudo_calls.size(), 1u);
}

// The agent refuses state changes to callers outside root and the operator group.
TEST_F(Dispatcher, RefusedChangesRerunThroughSudoOrExplainTheRule) {
  root = false;
  const char* refusal = "rpc: permission denied for %s: only root and the operator group may call it";
  for (const char* m : {"Daemon.TunnelControl", "Daemon.TunnelAutoStart", "Daemon.UpdateAlerts",
                        "Daemon.Logout", "Daemon.LoginCentral"}) {
    agent.Fail(m, Sprintf(refusal, m));
  }
  relay_sent = Error(Sprintf(refusal, "Daemon.SetRelays"));
  const Args cases[] = {
      {"tunnel", "stop"},
      {"tunnel", "start"},
      {"autostart", "no"},
      {"alerts-webhook", "enable"},
      {"alerts-webhook", "url", "https://hooks.example.test/b"},
      {"relays", "add", "gw.mesh.test", "10.1.0.0/24"},
      {"relays", "disable"},
      {"logout"},
      {"login", "bob", "pw"},
  };
  for (bool possible : {true, false}) {
    sudo_possible = possible;
    for (const auto& c : cases) {
      out.str("");
      sudo_calls.clear();
      Args full = c;
      full.insert(full.begin(), "/usr/bin/tavrolin");
      int status = Run(c);
      EXPECT_EQ(out.str().find("permission denied"), std::string::npos) << c[0] << ": " << out.str();
      if (possible) {
        EXPECT_EQ(status, 0) << c[0];
        ASSERT_EQ(sudo_calls.size(), 1u) << c[0];
        EXPECT_EQ(sudo_calls[0], full);
      } else {
        EXPECT_EQ(status, 1) << c[0];
        EXPECT_TRUE(sudo_calls.empty()) << c[0];
        EXPECT_NE(out.str().find(std::string(cli::kPrivilegeRule) + "\n"), std::string::npos) << c[0];
      }
    }
  }
  // Login is re-run before it asks anything, so the credentials are typed once.
  agent.calls.clear();
  Run({"login"});
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(agent.calls.empty());

  // A member of the operator group is let through by the agent: nothing is re-run.
  operator_member = true;
  sudo_calls.clear();
  agent.Reply("Daemon.TunnelControl", {});
  agent.Reply("Daemon.LoginCentral", {{"Authenticated", true}, {"AuthToken", "t"}});
  EXPECT_EQ(Run({"tunnel", "stop"}), 0);
  EXPECT_EQ(Run({"login", "bob", "pw"}), 0);
  EXPECT_TRUE(sudo_calls.empty());
}

TEST_F(Dispatcher, FailedCommandsEndWithStatusOne) {
  agent.Fail("Daemon.TunnelControl", "wireguard: device busy");
  agent.Fail("Daemon.TunnelAutoStart", "open /etc/tavrolin/config.json: read-only file system");
  agent.Fail("Daemon.UpdateAlerts", "open /etc/tavrolin/config.json: read-only file system");
  relay_sent = Error("error converting relays");
  struct Case {
    Args args;
    std::string out_has;
  } cases[] = {
      {{"tunnel", "start"}, "wireguard: device busy\n"},
      {{"autostart", "off"}, "read-only file system\n"},
      {{"alerts-webhook", "disable"}, "calling Agent.RunUpdateAlerts: open /etc/tavrolin/config.json"},
      {{"relays", "set", "none"}, "error converting relays\n"},
  };
  for (const auto& c : cases) {
    out.str("");
    EXPECT_EQ(Run(c.args), 1) << c.args[0];
    EXPECT_NE(out.str().find(c.out_has), std::string::npos) << c.args[0] << ": " << out.str();
    EXPECT_TRUE(sudo_calls.empty());
  }
}

// What a caller without read rights on config.json gets from the file: nothing of the stored
// hook or relays. Changes must start from the agent's values.
TEST_F(Dispatcher, ChangesStartFromTheAgentsStoredValues) {
  models::Config on_disk = FixtureConfig();
  on_disk.Alerts = {};
  on_disk.AutoStart = false;
  on_disk.Wireguard.Relays = {};
  WriteConfig(on_disk);
  const models::Alerts held = FixtureConfig().Alerts;
  std::vector<models::Alerts> sent;
  agent.On("Daemon.UpdateAlerts", [&](const rpc::Map& a) -> Result<rpc::Map> {
    sent.push_back(rpc::Get<models::Alerts>(a, "Alerts").value_or(models::Alerts{}));
    return rpc::Map{};
  });
  struct Case {
    Args args;
    models::Alerts want;
  } cases[] = {
      {{"alerts-webhook", "enable"}, held},
      {{"alerts-webhook", "DISABLE"}, {false, held.URL, held.APIKey, held.NodeTypes}},
      {{"alerts-webhook", "url", "https://hooks.example.test/b"},
       {true, "https://hooks.example.test/b", held.APIKey, held.NodeTypes}},
      {{"alerts-webhook", "apikey", "k2"}, {true, held.URL, "k2", held.NodeTypes}},
      {{"alerts-webhook", "types", "EdgeNode"}, {true, held.URL, held.APIKey, "EdgeNode"}},
  };
  for (const auto& c : cases) {
    sent.clear();
    EXPECT_EQ(Run(c.args), 0) << c.args[1];
    ASSERT_EQ(sent.size(), 1u) << c.args[1];
    EXPECT_EQ(sent[0], c.want) << c.args[1];
  }

  agent.Reply("Daemon.RunAgentTask", {});
  EXPECT_EQ(Run({"relays", "add", "gw.mesh.test", "10.9.0.0/24"}), 0);
  EXPECT_EQ(relays_seen, FixtureConfig().Wireguard.Relays);

  out.str("");
  EXPECT_EQ(Run({"autostart"}), 0);
  EXPECT_EQ(out.str(), "Autostart : Enabled\n");
}

// With the agent stopped every command says so and ends with 1; the file stands in only where
// it can be read, and nothing is shown from defaults.
TEST_F(Dispatcher, AgentStoppedGivesAClearMessageAndStatusOne) {
  agent = FakeAgentClient{};
  const Args cases[] = {
      {"status"},           {"about"},
      {"alerts"},           {"alerts-webhook"},
      {"autostart"},        {"relays", "list"},
      {"tunnel", "stop"},   {"logout"},
      {"config"},           {"status", "--json"},
      {"autostart", "yes"}, {"alerts-webhook", "enable"},
  };
  // Markers of screens drawn from a configuration.
  const std::vector<std::string> drawn = {"(this computer)", "Autostart :", "Alerts Webhook Config",
                                          "Relay Host",      "Username:",   "\"GUID\""};
  for (bool readable : {true, false}) {
    if (!readable) {
      // A reader without rights: no file to fall back on.
      std::string missing = (dir_ / "unreadable" / "config.json").string();
      manager = std::make_unique<models::ConfigManager>(missing, [] { return std::string("guid"); });
      env.config_file = missing;
    }
    for (const auto& c : cases) {
      out.str("");
      err.str("");
      ::testing::internal::CaptureStdout();
      int status = Run(c);
      std::string shown = out.str() + err.str() + ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(status, 1) << c[0] << (readable ? " readable" : " unreadable") << ": " << shown;
      EXPECT_NE(shown.find("Tavrolin Agent is not running"), std::string::npos) << c[0] << ": " << shown;
      if (!readable) {
        for (const auto& marker : drawn) {
          EXPECT_EQ(shown.find(marker), std::string::npos) << c[0] << " shows " << marker << ":\n" << shown;
        }
      }
    }
  }
}

TEST(ValidUserName, Table) {
  for (const char* ok : {"bob", "alice.smith", "svc_1", "a-b"}) EXPECT_TRUE(cli::ValidUserName(ok)) << ok;
  for (const char* bad : {"", "-G", "bob smith", "bob;id", "a/b", "x\n"})
    EXPECT_FALSE(cli::ValidUserName(bad)) << bad;
}

}  // namespace
}  // namespace tavrolin::testing
