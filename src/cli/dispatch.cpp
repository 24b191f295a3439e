#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "cli/admin_password.h"
#include "cli/cli.h"
#include "cli/completion_script.h"
#include "client/client.h"
#include "core/fileutil.h"
#include "core/identity.h"
#include "core/labels.h"
#include "logging/logging.h"
#include "models/secrets.h"
#include "rpc/errno_text.h"
#include "util/text.h"

namespace tavrolin::cli {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Handler = int (*)(Env&);

std::ostream& Out(Env& env) {
  return *env.screens.out;
}
// Argument i (0 is the program), or empty text.
std::string Arg(const Env& env, size_t i) {
  return i < env.args.size() ? env.args[i] : "";
}
client::AgentCalls Calls(Env& env) {
  return client::AgentCalls(*env.screens.rpc, *env.screens.config);
}
[[noreturn]] void Usage(Env& env, const std::string& message = "") {
  screens::Usage(env.screens, message.empty() ? Args{} : Args{message});
}

// The same command line again through sudo; when sudo cannot be used here, who may run it.
int RerunElevated(Env& env, const char* rule = kPrivilegeRule) {
  if (!env.can_sudo()) {
    Out(env) << rule << "\n";
    return 1;
  }
  Out(env).flush();
  int status = env.sudo(env.args);
  return status < 0 ? 1 : status;
}

// Ends a command that asked the agent to act: a refusal re-runs it elevated, an agent that is
// not there is named as such, any other failure is printed.
int Report(Env& env, const tavrolin::Status& s) {
  if (s.ok()) return 0;
  const Error& err = s.error();
  if (client::Refused(err)) return RerunElevated(env);
  Out(env) << (client::AgentUnreachable(err) ? client::AgentNotRunning(err) : err).message() << "\n";
  return 1;
}

// The end of a screen drawn from a configuration view: one from the file says the agent is
// not running, and the status says the same.
int Shown(Env& env, const client::ConfigView& view) {
  if (view.from_agent) return 0;
  Out(env) << view.note << "\n";
  return 1;
}

// The configuration to show, or the reason there is none (already printed).
Result<client::ConfigView> View(Env& env) {
  auto view = env.screens.View();
  if (!view.ok()) Out(env) << view.error().message() << "\n";
  return view;
}

int StatusCmd(Env& env) {
  if (Arg(env, 2) == "--json") return screens::StatusJSON(env.screens, Arg(env, 3));
  return screens::Status(env.screens, Arg(env, 2));
}
int About(Env& env) {
  return screens::Config(env.screens);
}
int Version(Env& env) {
  Out(env) << Sprintf("Tavrolin %s Status v%s  b%s\n", env.screens.node_type, env.screens.version,
                      env.screens.build);
  return 0;
}
// Prometheus text from the running agent, e.g. for node_exporter's textfile collector.
int Metrics(Env& env) {
  auto reply = env.screens.rpc->ElevateCallAgent("Daemon.GetMetrics", {});
  if (!reply.ok()) {
    *env.screens.err << reply.error().message() << "\n";
    return 1;
  }
  Out(env) << rpc::Get<std::string>(*reply, "Metrics").value_or("");
  return 0;
}
int AlertsCmd(Env& env) {
  return screens::Alerts(env.screens, Arg(env, 2));
}
int AlertsWebhook(Env& env) {
  tavrolin::Status s = screens::AlertsWebhook(env.screens, Args(env.args.begin() + 1, env.args.end()));
  if (s.ok()) return 0;
  // The screen has printed other failures already.
  return client::Refused(s.error()) ? RerunElevated(env) : 1;
}

int Login(Env& env) {
  // Asked before the prompts, so a user without rights types the credentials only once.
  if (!env.may_change_agent()) return RerunElevated(env);
  std::string user = env.args.size() > 2 ? env.args[2] : env.input_text("Username");
  user = util::ToLower(user);
  std::string pass = env.args.size() > 3 ? env.args[3] : env.input_pass("Password");
  auto calls = Calls(env);
  auto r = calls.LoginAgent(user, pass);
  if (!r.ok() && client::Refused(r.error())) return RerunElevated(env);
  bool authenticated = r.ok() && *r;
  if (!r.ok()) {
    const Error& err = r.error();
    Out(env) << Sprintf("login: %s\n",
                        (client::AgentUnreachable(err) ? client::AgentNotRunning(err) : err).message());
  }
  if (!authenticated) {
    Out(env) << "login failed...\n";
    return 1;
  }
  if (!calls.login_store_error().empty()) {
    Out(env) << Sprintf("%s is authenticated in the running agent, but the login could not be stored: %s\n",
                        user, calls.login_store_error());
    (void)calls.TunnelControl("start");
    return 1;
  }
  Out(env) << Sprintf("%s is authenticated\n", user);
  (void)calls.TunnelControl("start");
  return 0;
}
int Logout(Env& env) {
  auto calls = Calls(env);
  tavrolin::Status s = calls.LogoutAgent();
  if (!s.ok() && (client::Refused(s.error()) || client::AgentUnreachable(s.error()))) return Report(env, s);
  if (!s.ok()) Out(env) << s.error().message() << "\n";
  (void)calls.TunnelControl("stop");
  return s.ok() ? 0 : 1;
}

int Follow(Env& env, const std::string& path) {
  Out(env) << Sprintf("Watching: %s   (press ^C to cancel)\n", path);
  Out(env).flush();
  int n = 10;
  std::string count = Arg(env, 2);
  if (!count.empty() &&
      std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      count.size() < 10) {
    n = std::stoi(count);
  }
  env.tail_and_follow(path, n);
  return 0;
}
int Log(Env& env) {
  return Follow(env, env.agent_log);
}
int LogUI(Env& env) {
  return Follow(env, env.ui_log);
}

std::string StateWord(Env& env) {
  auto r = env.control("status");
  return r.ok() ? *r : std::string(labels::StatusUnknown);
}

// Puts the invoking user into the operator group so the tools work for them without sudo.
void AddOperator(Env& env) {
  if (env.runner == nullptr) return;
  auto group = env.runner->Run({"groupadd", "-f", kOperatorGroup});
  if (!group.ok()) {
    Out(env) << Sprintf("Could not create group %s: %s\n", kOperatorGroup, group.error().message());
    return;
  }
  if (env.sudo_user.empty() || env.sudo_user == "root") return;
  if (!ValidUserName(env.sudo_user)) {
    Out(env) << Sprintf("Not adding user %q to group %s: not a valid user name\n", env.sudo_user,
                        kOperatorGroup);
    return;
  }
  auto member = env.runner->Run({"usermod", "-a", "-G", kOperatorGroup, "--", env.sudo_user});
  if (!member.ok()) {
    Out(env) << Sprintf("Could not add %s to group %s: %s\n", env.sudo_user, kOperatorGroup,
                        member.error().message());
  }
}

void InstallCompletion(Env& env) {
  if (env.completion_path.empty()) return;
  std::string dir = fs::path(env.completion_path).parent_path().string();
  tavrolin::Status s = fileutil::MkdirAll(dir, 0755);
  if (s.ok()) s = fileutil::WriteFileAtomic(env.completion_path, kCompletionScript, 0644);
  if (!s.ok()) Out(env) << Sprintf("Could not install the bash completion: %s\n", s.error().message());
}

void SetUpNames(Env& env, bool add) {
  if (!env.set_up_names) return;
  tavrolin::Status s = env.set_up_names(add);
  if (!s.ok()) Out(env) << Sprintf("Could not set up mesh names: %s\n", s.error().message());
}

int Install(Env& env) {
  Out(env) << "Installing Tavrolin Agent...\n";
  auto state = env.control("status");
  if (state.ok() && *state != labels::StatusUnknown) {
    Out(env) << "Tavrolin Agent is already installed.\n";
    return 0;
  }
  env.setup_config_dir();
  AddOperator(env);
  InstallCompletion(env);
  SetUpNames(env, true);
  (void)env.control("install");
  auto started = env.control("start");
  if (!started.ok()) Out(env) << Sprintf("Trouble starting service: %s\n", started.error().message());
  Out(env) << Sprintf("Tavrolin daemon status is %s\n", started.ok() ? *started : "");
  Out(env) << "Installation complete.\n";
  return 0;
}

int Uninstall(Env& env) {
  Out(env) << "Uninstalling Tavrolin Agent...\n";
  (void)env.tunnel_stop();
  auto state = env.control("status");
  if (state.ok() && *state == labels::StatusRunning) {
    Out(env) << "Stopping Tavrolin Agent\n";
    auto stopped = env.control("stop");
    if (!stopped.ok()) Out(env) << Sprintf("Could not stop Agent: %s\n", stopped.error().message());
  }
  auto again = env.control("status");
  if (!again.ok() || *again != labels::StatusUnknown) (void)env.control("uninstall");
  SetUpNames(env, false);
  Out(env) << "Uninstall complete.\n";
  return 0;
}

int Agent(Env& env) {
  std::string state = StateWord(env);
  if (state == labels::StatusUnknown) state = "Not Installed";
  std::string sub = util::ToLower(Arg(env, 2));
  if (sub == "stop") {
    if (state == labels::StatusStopped) Usage(env, "'agent' is not running");
    Out(env) << "Stop service\n";
    auto r = env.control("stop");
    if (!r.ok()) Out(env) << Sprintf("Trouble stopping service: %s\n", r.error().message());
    Out(env) << Sprintf("Tavrolin Agent is %s\n", r.ok() ? *r : "");
  } else if (sub == "start") {
    if (state == labels::StatusRunning) Usage(env, "'agent' is already running");
    Out(env) << "Start service\n";
    auto r = env.control("start");
    if (!r.ok()) Out(env) << Sprintf("Trouble starting service: %s\n", r.error().message());
    Out(env) << Sprintf("Tavrolin Agent is %s\n", r.ok() ? *r : "");
  } else {
    Out(env) << Sprintf("Tavrolin service status: %v\n", state);
  }
  return 0;
}

int Tunnel(Env& env) {
  std::string sub = util::ToLower(Arg(env, 2));
  if (sub == "start" || sub == "stop") {
    return Report(env, Calls(env).TunnelControl(sub));
  } else if (sub == "status" || sub.empty()) {
    // The agent reads the device for everyone; only root could open it here. Without an agent
    // the device is all there is to ask.
    auto word = Calls(env).TunnelState();
    bool running = word.ok() ? *word == labels::StatusRunning : env.tunnel_running();
    Out(env) << Sprintf("Tunnel status: %s\n", labels::RunningLabels[running]);
  } else {
    Out(env) << "tunnel [status|start|stop]\n";
  }
  return 0;
}

int Sync(Env& env) {
  if (!Calls(env).RunAgentSync().ok()) env.run_sync_here();
  return 0;
}

int Autostart(Env& env) {
  if (env.args.size() > 2) {
    auto value = util::YesNoToBool(util::ToLower(env.args[2]));
    if (!value.ok()) Usage(env, "'autostart' invalid parameter");
    tavrolin::Status set = Calls(env).TunnelAutoStart(*value);
    if (!set.ok()) return Report(env, set);
  }
  auto view = View(env);
  if (!view.ok()) return 1;
  Out(env) << Sprintf("Autostart : %s\n", labels::EnabledLabels[view->config.AutoStart]);
  return Shown(env, *view);
}

int ConfigServer(Env& env) {
  models::ConfigManager& cm = *env.screens.config;
  if (env.args.size() > 2) {
    std::string url = util::TrimSpace(env.args[2]);
    auto set_and_save = [&] {
      (void)cm.Load();
      {
        std::unique_lock lock(cm.ConfigLock);
        cm.GetConfigInstance()->ConfigServer = url;
      }
      return cm.Save();
    };
    tavrolin::Status first = set_and_save();
    if (!first.ok()) {
      (void)set_and_save();
      Out(env) << Sprintf("failed to save configuration: %s", first.error().message());
    }
  }
  (void)cm.Load();
  Out(env) << Sprintf("Config server : %s\n", env.screens.ConfigCopy().ConfigServer);
  return 0;
}

int LogLevel(Env& env) {
  rpcclient::ClientInterface& rpc = *env.screens.rpc;
  auto current = rpc.ElevateCallAgent("Daemon.GetLogLevel", {});
  if (!current.ok()) {
    // Without the agent there is no level to show or change.
    Out(env) << current.error().message() << "\n";
    return 1;
  }
  std::string level = rpc::Get<std::string>(*current, "LogLevel").value_or("");
  if (env.args.size() <= 2) {
    Out(env) << Sprintf("Log level is '%s'\n", level);
    return 0;
  }
  std::string word = util::ToLower(util::TrimSpace(env.args[2]));
  static const Args words = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  if (!util::IsInSlice(word, words)) {
    Usage(env, Sprintf("'loglevel' requires [error|warn|info|debug|trace], current is '%s'", level));
  }
  auto set = rpc.ElevateCallAgent("Daemon.SetLogLevel", {{"LogLevel", word}});
  std::string now_level;
  if (!set.ok()) {
    Out(env) << set.error().message() << "\n";
  } else {
    now_level = rpc::Get<std::string>(*set, "LogLevel").value_or("");
  }
  Out(env) << Sprintf("Log level is '%s'\n", now_level);
  models::ConfigManager& cm = *env.screens.config;
  {
    std::unique_lock lock(cm.ConfigLock);
    cm.GetConfigInstance()->LogLevel = word;
  }
  if (Status saved = cm.Save(); !saved) {
    Out(env) << Sprintf("The running agent uses '%s', but the level could not be stored: %s\n", now_level,
                        saved.error().message());
    return 1;
  }
  return set.ok() ? 0 : 1;
}

int Relay(Env& env) {
  std::string sub = util::ToLower(Arg(env, 2));
  // Changes start from the agent's list, so entries this caller could not read stay.
  auto view = View(env);
  if (!view.ok()) return 1;
  models::Config conf = view->config;
  if (sub.empty() || sub == "status") {
    env.relay_status();
  } else if (sub == "add" || sub == "set") {
    std::string name = Arg(env, 3);
    Args subnets(env.args.size() > 4 ? env.args.begin() + 4 : env.args.end(), env.args.end());
    bool none = name == "none" && subnets.empty();
    if (name.empty() || (subnets.empty() && !none)) Usage(env, "'relay set' requires a name and subnet");
    std::string joined;
    for (const auto& s : subnets) joined += (joined.empty() ? "" : ", ") + s;
    Out(env) << Sprintf("Setting relay %s to %s\n", name, joined);
    tavrolin::Status sent = env.relay_add(conf, name, subnets);
    if (!sent.ok()) return Report(env, sent);
    (void)Calls(env).RunAgentSync();
  } else if (sub == "list") {
    constexpr char kRow[] = "%-30s  %-30s  %-15s  %-5s\n";
    Out(env) << Sprintf(kRow, "Relay Host", "Destination", "Subnet", "Active");
    for (const auto& r : conf.Wireguard.Relays) {
      Out(env) << Sprintf(kRow, r.Node, r.Dest, r.Subnet, r.Active ? "true" : "false");
    }
    return Shown(env, *view);
  } else if (sub == "enable" || sub == "disable") {
    tavrolin::Status sent = env.relay_enable_client(conf, sub == "enable");
    if (!sent.ok()) return Report(env, sent);
    (void)Calls(env).RunAgentSync();
  } else if (sub == "cleanup") {
    Out(env) << "Cleaning up routing table\n";
    env.relay_cleanup(conf);
  } else if (sub == "install" || sub == "uninstall") {
    env.relay_setup(conf, sub == "install");
  } else {
    Usage(env, "'relay set' requires a name and subnet(s)");
  }
  return 0;
}

int WG(Env& env) {
  if (Arg(env, 2) == "--json") {
    screens::StatusWGJSON(env.screens, Arg(env, 3));
    return 0;
  }
  screens::StatusWG(env.screens, Arg(env, 2));
  return 0;
}
int WGF(Env& env) {
  screens::StatusWGF(env.screens, Arg(env, 2));
  return 0;
}
int WG1(Env& env) {
  screens::StatusWG1(env.screens, Arg(env, 2));
  return 0;
}

int Run(Env& env) {
  std::string level = "info";
  if (env.dev_mode) {
    level = "trace";
  } else {
    logging::Level parsed;
    std::string configured = env.screens.ConfigCopy().LogLevel;
    if (logging::ParseLevel(configured, parsed)) level = std::string(logging::LevelName(parsed));
  }
  return env.run_foreground(level);
}

// The document in the file's layout with every secret its field tables flag shown as
// "********" (an empty one stays empty, so "none set" still shows).
std::string MaskedDocument(models::Config conf) {
  models::BlankSecrets(conf, "********");
  return models::EncodeConfigFile(conf);
}

// The agent's document in the file's layout; the file itself only when the agent is not running.
int ShowConfig(Env& env) {
  auto conf = Calls(env).GetConfig();
  if (conf.ok()) {
    Out(env) << MaskedDocument(*conf);
    return 0;
  }
  if (!client::AgentUnreachable(conf.error())) return Report(env, conf.error());
  Error not_running = client::AgentNotRunning(conf.error());
  int err = 0;
  Result<std::string> text = fileutil::ReadFile(env.config_file, &err);
  if (!text) {
    Out(env) << Sprintf("open %s: %s\n", env.config_file, rpc::ErrnoText(err));
    Out(env) << not_running.message() << "\n";
    return 1;
  }
  // Read as the agent reads it, so the secrets are found by their fields, not by their text.
  models::Config file_conf;
  if (tavrolin::Status decoded = models::DecodeConfigOver(*text, file_conf); !decoded.ok()) {
    Out(env) << Sprintf("read %s: %v\n", env.config_file, decoded.error());
    Out(env) << not_running.message() << "\n";
    return 1;
  }
  Out(env) << MaskedDocument(std::move(file_conf));
  // Standard output stays the document alone.
  *env.screens.err << "\n" << not_running.message() << "\n";
  return 1;
}

void EmptyDir(Env& env, const fs::path& dir, bool only_ours) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    Out(env) << Sprintf("open %s: %s\n", dir.string(), ec.message());
    return;
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (only_ours && name.rfind("tavrolin", 0) != 0) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    if (rm) Out(env) << Sprintf("remove %s: %s\n", entry.path().string(), rm.message());
  }
}

int Reset(Env& env) {
  logging::LogToStdoutOnly();
  for (const auto& dir : env.reset_dirs) EmptyDir(env, dir, false);
  EmptyDir(env, env.tmp_dir, true);
  return 0;
}

bool RefuseOnClient(Env& env) {
  if (config::IsEdgeNodeType(env.screens.node_type)) return false;
  Out(env) << "This command is not supported on this version.\n";
  return true;
}

int Check(Env& env) {
  if (!RefuseOnClient(env)) {
    Out(env) << (env.has_wireguard() ? "WireGuard is available\n" : "WireGuard is NOT available\n");
    Out(env) << (env.has_nftables() ? "nftables is available\n" : "nftables is NOT available\n");
    Out(env) << (env.has_nmap() ? "nmap is available\n" : "nmap is NOT available\n");
    tavrolin::Status kernel = env.kernel_modules_ok();
    Out(env) << (kernel.ok() ? std::string("kernel is okay") : kernel.error().message()) << "\n";
  }
  // Mesh names exist on every node type.
  if (env.check_names) {
    auto view = env.screens.View();
    if (view.ok()) Out(env) << env.check_names(view->config);
  }
  return 0;
}

int Scan(Env& env) {
  if (RefuseOnClient(env)) return 0;
  auto r = env.screens.rpc->ElevateCallAgent("Daemon.ScannerControl", {{"Command", "scan-once"}});
  Out(env) << (r.ok() ? std::string("Scanning...") : r.error().message()) << "\n";
  return r.ok() ? 0 : 1;
}

// Root only, as the file it writes; asked before the prompts so the password is typed once.
int AdminPasswordCmd(Env& env) {
  if (RefuseOnClient(env)) return 0;
  auto elevated = env.is_elevated();
  if (!elevated.ok() || !*elevated) return RerunElevated(env, kRootRule);
  return AdminPassword(env);
}

int Help(Env& env) {
  Usage(env);
}
int Test(Env& env) {
  Out(env) << "Please do not run this command again.\n";
  return 0;
}
int Invalid(Env& env) {
  Usage(env, Sprintf("invalid command %s", util::ToLower(Arg(env, 1))));
}

struct Command {
  const char* word;
  bool privileged;
  Handler handler;
};

// The privileged words come first, in the order they are compared; "set" is a privileged word
// without a command of its own.
constexpr Command kCommands[] = {
    {"log", true, Log},
    {"run", true, Run},
    {"set", true, Invalid},
    {"wg1", true, WG1},
    {"wg", true, WG},
    {"wgw", true, WG},
    {"wgf", true, WGF},
    {"sync", true, Sync},
    {"install", true, Install},
    {"uninstall", true, Uninstall},
    {"configserver", true, ConfigServer},
    {"reset", true, Reset},
    {"check", true, Check},
    {"agent", true, Agent},
    {"relay", true, Relay},
    {"loglevel", true, LogLevel},
    {"", false, StatusCmd},
    {"stat", false, StatusCmd},
    {"status", false, StatusCmd},
    {"about", false, About},
    {"version", false, Version},
    {"metrics", false, Metrics},
    {"alert", false, AlertsCmd},
    {"alerts", false, AlertsCmd},
    {"alerts-webhook", false, AlertsWebhook},
    {"login", false, Login},
    {"logout", false, Logout},
    {"logs", false, Log},
    {"logui", false, LogUI},
    {"config", false, ShowConfig},
    {"settings", false, ShowConfig},
    {"tunnel", false, Tunnel},
    {"tunnels", false, Tunnel},
    {"autostart", false, Autostart},
    {"relays", false, Relay},
    {"scan", false, Scan},
    {"admin-password", false, AdminPasswordCmd},
    {"help", false, Help},
    {"--help", false, Help},
    {"-h", false, Help},
    {"test", false, Test},
};

const Command* Find(const std::string& word) {
  if (word.size() > 14) return nullptr;
  for (const auto& c : kCommands) {
    if (word == c.word) return &c;
  }
  return nullptr;
}
}  // namespace

std::vector<std::string> CommandWords() {
  std::vector<std::string> words;
  for (const auto& c : kCommands) words.push_back(c.word);
  return words;
}

const std::vector<std::string>& PrivilegedWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const auto& c : kCommands) {
      if (c.privileged) w.push_back(c.word);
    }
    return w;
  }();
  return words;
}

bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

int Dispatch(Env& env) {
  try {
    std::string word = util::ToLower(Arg(env, 1));
    auto elevated = env.is_elevated();
    bool root = elevated.ok() && *elevated;
    const auto& privileged = PrivilegedWords();
    if (!root && std::find(privileged.begin(), privileged.end(), word) != privileged.end()) {
      return RerunElevated(env, kRootRule);
    }
    const Command* cmd = Find(word);
    int status = cmd != nullptr ? cmd->handler(env) : Invalid(env);
    env.screens.out->flush();
    return status;
  } catch (const screens::ExitRequest& exit) {
    env.screens.out->flush();
    return exit.code;
  }
}

}  // namespace tavrolin::cli
