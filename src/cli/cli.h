// The command dispatcher of `tavrolin`: one table of {word, privileged, handler}, the sudo
// re-run for privileged words, and the commands themselves. Everything that reaches outside the
// process goes through Env so the dispatcher runs against fakes in tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/config.h"
#include "screens/screens.h"
#include "sys/process_runner.h"

namespace tavrolin::cli {

struct Env {
  screens::Env screens;  // streams, configuration, agent socket, clock, build identity
  std::vector<std::string> args;

  std::function<Result<bool>()> is_elevated;
  // Runs "sudo" with the argument vector; the exit status of the run.
  std::function<int(const std::vector<std::string>&)> sudo;
  // Whether sudo can be used here: installed, and able to ask for a password or needing none.
  std::function<bool()> can_sudo;
  // Root or a member of the operator group: the callers the agent lets change its state.
  std::function<bool()> may_change_agent;
  std::function<std::string(const std::string&)> input_text;
  std::function<std::string(const std::string&)> input_pass;
  std::function<void(const std::string& path, int n)> tail_and_follow;
  bool dev_mode = false;

  // Service control: the status word ("Running", "Stopped", "Unknown") and an error.
  std::function<Result<std::string>(const std::string& action)> control;
  std::function<void()> setup_config_dir;
  // Runs the agent in the foreground until stopped; returns the exit status.
  std::function<int(const std::string& level)> run_foreground;
  std::function<Status()> tunnel_stop;
  std::function<bool()> tunnel_running;
  std::function<void()> run_sync_here;

  // Relay commands on the configuration given; the status of handing the list to the agent.
  std::function<void()> relay_status;
  std::function<Status(models::Config&, const std::string& node, const std::vector<std::string>& dests)>
      relay_add;
  std::function<Status(models::Config&, bool active)> relay_enable_client;
  std::function<void(models::Config&)> relay_cleanup;
  std::function<void(models::Config&, bool enable)> relay_setup;

  // Edge dependency checks (only asked on EdgeNode builds).
  std::function<bool()> has_wireguard, has_nftables, has_nmap;
  std::function<Status()> kernel_modules_ok;
  // Mesh names: "install" puts the NSS module on the hosts line of nsswitch.conf ("uninstall"
  // takes it off); "check" says whether this node's name resolves. Unset: nothing is done.
  std::function<Status(bool add)> set_up_names;
  std::function<std::string(const models::Config&)> check_names;

  sys::ProcessRunner* runner = nullptr;  // groupadd/usermod for the operator group
  std::string sudo_user;                 // SUDO_USER of the caller
  std::string agent_log, ui_log, config_file;
  std::string completion_path;          // where "install" puts the bash completion
  std::vector<std::string> reset_dirs;  // emptied by "reset"
  std::string tmp_dir;                  // "tavrolin*" entries removed by "reset"
};

// The real environment for this process.
Env DefaultEnv(const std::vector<std::string>& args);

// Runs one command and returns the exit status.
int Dispatch(Env& env);

// Every command word, in table order.
std::vector<std::string> CommandWords();

// The privileged words, in the order they are compared.
const std::vector<std::string>& PrivilegedWords();

// The operator group that may use the agent socket, and the member check for a user name.
inline constexpr char kOperatorGroup[] = "tavrolin";
// Said when a command needs rights the caller lacks and sudo cannot be used.
inline constexpr char kPrivilegeRule[] =
    "Only root and members of the group \"tavrolin\" may change the agent's state; \"sudo tavrolin "
    "install\" adds the installing user to the group, and a new membership takes effect at the next "
    "log-in.";
// Said when a command that needs root cannot be re-run through sudo.
inline constexpr char kRootRule[] = "This command needs root, and sudo cannot be used here: run it as root.";
bool ValidUserName(const std::string& name);

}  // namespace tavrolin::cli
