// The real environment: agent calls on the agent socket, service control through the service
// wrapper, the tunnel and relay operations of this host.
#include <cstdlib>
#include <sstream>

#include "cli/cli.h"
#include "client/client.h"
#include "core/identity.h"
#include "core/paths.h"
#include "daemon/agent.h"
#include "daemon/program.h"
#include "relay/relay.h"
#include "util/console.h"
#include "wireguard/wireguard.h"

namespace tavrolin::cli {
namespace {

bool HasWireguard() {
  auto dev = sys::OpenWgDevice();
  return dev.ok() && (*dev)->Devices().ok();
}

// Loads the nftables modules NAT and masquerading need and checks that they are present.
bool HasNftables(sys::ProcessRunner& runner) {
  static const char* modules[] = {"nft_nat", "nft_log", "nft_ct", "nft_masq", "nft_chain_nat"};
  for (const char* m : modules) {
    auto r = runner.Run({"modprobe", m});
    if (!r.ok()) {
      std::cout << Sprintf("Failed to load module %s: %v\n", m, r.error());
      return false;
    }
  }
  auto lsmod = runner.Run({"lsmod"});
  if (!lsmod.ok()) return false;
  for (const char* m : modules) {
    bool found = false;
    std::istringstream lines(lsmod.out);
    std::string line;
    while (!found && std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      found = first == m;
    }
    if (!found) return false;
  }
  return true;
}

Status KernelModulesOk(sys::ProcessRunner& runner) {
  auto lsmod = runner.Run({"lsmod"});
  if (!lsmod.ok()) return Errorf("kernel failed to check modules: %w", lsmod.error());
  const std::string& out = lsmod.out;
  bool nft = out.find("nft") != std::string::npos;
  if (nft &&
      (out.find("xt_MASQUERADE") != std::string::npos || out.find("xt_conntrack") != std::string::npos)) {
    return Error("kernel has conflicting modules (xt_*)");
  }
  return Ok();
}

}  // namespace

Env DefaultEnv(const std::vector<std::string>& args) {
  Env env;
  env.screens = screens::DefaultEnv(args.empty() ? "tavrolin" : args[0]);
  env.args = args;
  sys::ProcessRunner& runner = sys::DefaultRunner();
  env.runner = &runner;
  env.is_elevated = [] { return util::IsElevated(); };
  env.sudo = [&runner](const std::vector<std::string>& a) { util::Sudo(a, runner); };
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
    return client::UpdateRelaysOnAgent(relays);
  };
  env.relay_status = [] { relay::ShowRelayStatus(); };
  env.relay_add = [send_relays](models::Config& conf, const std::string& node,
                                const std::vector<std::string>& dests) {
    relay::AddRelay(conf, node, dests, send_relays);
  };
  env.relay_enable_client = [send_relays](models::Config& conf, bool active) {
    relay::RelayHostEnableClient(conf, active, "", send_relays);
  };
  env.relay_cleanup = [](models::Config& conf) { relay::UpdateRoutingTable(conf); };
  env.relay_setup = [](models::Config& conf, bool enable) {
    relay::SetupRelay(conf, enable, [](bool on) { return client::UpdateRelayOnAgent(on); });
  };

  env.has_wireguard = HasWireguard;
  env.has_nftables = [&runner] { return HasNftables(runner); };
  env.has_nmap = [&runner] { return runner.Run({"nmap", "-V"}).ok(); };
  env.kernel_modules_ok = [&runner] { return KernelModulesOk(runner); };

  const char* sudo_user = std::getenv("SUDO_USER");
  env.sudo_user = sudo_user != nullptr ? sudo_user : "";
  env.agent_log = config::AgentLogFile;
  env.ui_log = config::UILogFile();
  env.config_file = config::ConfigFile;
  env.reset_dirs = {config::ConfigDir, config::LogDir};
  env.tmp_dir = config::TmpDir;
  return env;
}

}  // namespace tavrolin::cli
