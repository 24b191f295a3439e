#include "cli/admin_password.h"

#include <cstdlib>
#include <iostream>

#include "core/identity.h"
#include "core/labels.h"
#include "util/text.h"

namespace tavrolin::cli {

Result<std::string> ReadNewAdminPassword(const AdminPasswordSource& source) {
  std::string password;
  if (source.variable != nullptr && *source.variable != '\0') {
    password = util::TrimSpace(source.variable);
  } else if (source.from_stdin) {
    if (source.in == nullptr || !std::getline(*source.in, password)) {
      return Error("no password on standard input");
    }
    password = util::TrimSpace(password);
  } else {
    password = source.input_pass("New administrator password");
    if (password.empty()) return Error("empty password: nothing changed");
    if (source.input_pass("Again") != password) return Error("the passwords differ: nothing changed");
  }
  if (password.empty()) return Error("empty password: nothing changed");
  return password;
}

Status StoreAdminPassword(emodels::EdgeConfigManager& manager, const std::string& password) {
  auto hash = emodels::HashPassword(password);
  if (!hash) return hash.error();
  return manager.Update([&](emodels::EdgeConfig& c) { c.Server.Password = *hash; });
}

int AdminPassword(Env& env) {
  std::ostream& out = *env.screens.out;
  if (!config::IsEdgeNodeType(env.screens.node_type)) {
    out << "This command is not supported on this version.\n";
    return 0;
  }
  const std::string flag = env.args.size() > 2 ? env.args[2] : "";
  if (!flag.empty() && flag != "--stdin") {
    out << "usage: tavrolin admin-password [--stdin]\n";
    return 2;
  }
  AdminPasswordSource source;
  source.variable = std::getenv(kAdminPasswordVariable);
  source.from_stdin = flag == "--stdin";
  source.in = &std::cin;
  source.input_pass = env.input_pass;
  auto password = ReadNewAdminPassword(source);
  if (!password) {
    out << "admin-password: " << password.error().message() << "\n";
    return 1;
  }

  auto state = env.control("status");
  const bool running = state.ok() && *state == labels::StatusRunning;
  if (running) {
    out << "Stopping the agent while the password is stored...\n";
    if (auto stopped = env.control("stop"); !stopped.ok()) {
      out << "admin-password: cannot stop the agent: " << stopped.error().message() << "\n";
      return 1;
    }
  }
  Status stored = StoreAdminPassword(emodels::GetEdgeConfigManager(), *password);
  if (running) (void)env.control("start");
  if (!stored) {
    out << "admin-password: " << stored.error().message() << "\n";
    return 1;
  }
  out << "The administrator password is stored (as an Argon2id hash).\n";
  return 0;
}

}  // namespace tavrolin::cli
