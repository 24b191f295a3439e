// The real environment: agent calls on the agent socket, service control through the service
// wrapper, the tunnel and relay operations of this host.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/check_dep.h"
#include "cli/cli.h"
#include "cli/sudo.h"
#include "client/client.h"
#include "core/identity.h"
#include "core/paths.h"
#include "daemon/agent.h"
#include "daemon/program.h"
#include "names/host_setup.h"
#include "relay/relay.h"
#include "rpc/server.h"
#include "util/console.h"
#include "wireguard/wireguard.h"

namespace tavrolin::cli {
namespace {

// sudo can ask for a password on the controlling terminal; without one it works only when no
// password is needed.
bool CanSudo(sys::ProcessRunner& runner) {
  if (sys::LookPath("sudo").empty()) return false;
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ::close(tty);
    return true;
  }
  return runner.Run(sys::Command{{"sudo", "-n", "true"}, std::chrono::seconds(10)}).ok();
}

// The agent's own rule (root, or the operator group among this process's groups), asked here
// so the command is not started only to be refused.
bool MayChangeAgent() {
  if (::geteuid() == 0) return true;
  auto gid = rpc::LookupGroup(kOperatorGroup);
  if (!gid) return false;
  if (::getegid() == *gid) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, *gid) != groups.begin() + n;
}

}  // namespace

Env DefaultEnv(const std::vector<std::string>& args) {
  Env env;
  env.screens = screens::DefaultEnv(args.empty() ? "tavrolin" : args[0]);
  env.args = args;
  sys::ProcessRunner& runner = sys::DefaultRunner();
  env.runner = &runner;
  env.is_elevated = [] { return util::IsElevated(); };
  env.sudo = [&runner](const std::vector<std::string>& a) { return RunSudo(a, runner, std::cout); };
  env.can_sudo = [&runner] { return CanSudo(runner); };
  env.may_change_agent = MayChangeAgent;
  env.input_text = [](const std::string& p) { return util::InputText(p); };
  env.input_pass = [](const std::string& p) { return util::InputPass(p); };
  env.tail_and_follow = [](const std::string& path, int n) { util::TailAndFollow(path, n); };
  env.dev_mode = config::DevMode();
  env.control = [](const std::string& action) -> Result<std::string> {
    daemon::ControlResult r = daemon::Control({action});
    if (r.error) return *r.error;
    return r.word;
  };
  env.setup_config_dir = [] { daemon::SetupConfigDir(); };
  env.run_foreground = [](const std::string& level) { return daemon::RunForeground(level); };
  env.tunnel_stop = [] { return wireguard::WireguardTunnelStop(); };
  env.tunnel_running = [] { return wireguard::GetTunnelState(); };
  env.run_sync_here = [] { daemon::GetAgent().RunSyncTask(); };

  auto send_relays = [](const std::vector<models::Relay>& relays) {
    return client::Default().UpdateRelaysOnAgent(relays);
  };
  env.relay_status = [] { relay::ShowRelayStatus(); };
  // The relay edits report on the console; what the dispatcher needs is the agent's answer.
  env.relay_add = [send_relays](models::Config& conf, const std::string& node,
                                const std::vector<std::string>& dests) {
    Status sent = Ok();
    relay::AddRelay(conf, node, dests,
                    [&](const std::vector<models::Relay>& r) { return sent = send_relays(r); });
    return sent;
  };
  env.relay_enable_client = [send_relays](models::Config& conf, bool active) {
    Status sent = Ok();
    relay::RelayHostEnableClient(conf, active, "",
                                 [&](const std::vector<models::Relay>& r) { return sent = send_relays(r); });
    return sent;
  };
  env.relay_cleanup = [](models::Config& conf) { relay::UpdateRoutingTable(conf); };
  env.relay_setup = [](models::Config& conf, bool enable) {
    relay::SetupRelay(conf, enable, [](bool on) { return client::Default().UpdateRelayOnAgent(on); });
  };

  env.has_wireguard = CheckDependencyWireguard;
  env.has_nftables = [&runner] { return CheckDependencyNftables(runner, std::cout); };
  env.has_nmap = [&runner] { return CheckDependencyNmap(runner); };
  env.kernel_modules_ok = [&runner] { return CheckDependencyKernelModules(runner); };
  env.set_up_names = [](bool add) {
    std::error_code ec;
    return names::SetUpHost(add, std::filesystem::read_symlink("/proc/self/exe", ec).string());
  };
  env.check_names = [](const models::Config& conf) {
    return names::CheckNames(conf, names::RealCheckHost());
  };

  const char* sudo_user = std::getenv("SUDO_USER");
  env.sudo_user = sudo_user != nullptr ? sudo_user : "";
  env.agent_log = config::AgentLogFile;
  env.ui_log = config::UILogFile();
  env.config_file = config::ConfigFile;
  env.completion_path = "/usr/share/bash-completion/completions/tavrolin";
  env.reset_dirs = {config::ConfigDir, config::LogDir};
  env.tmp_dir = config::TmpDir;
  return env;
}

}  // namespace tavrolin::cli
