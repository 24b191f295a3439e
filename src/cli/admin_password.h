// `tavrolin admin-password`: the installation step that sets the edge site's stored administrator
// password (Server.Password of config-edge.json). Only its Argon2id hash is ever written.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "cli/cli.h"
#include "core/result.h"
#include "emodels/edge_config.h"

namespace tavrolin::cli {

// Unattended installs hand the password over in this variable instead of typing it.
inline constexpr char kAdminPasswordVariable[] = "TAVROLIN_ADMIN_PASSWORD";

struct AdminPasswordSource {
  const char* variable = nullptr;  // the value of kAdminPasswordVariable, or nullptr
  bool from_stdin = false;         // "--stdin": the first line of standard input
  std::istream* in = nullptr;
  // Prompts without echo (util::InputPass).
  std::function<std::string(const std::string&)> input_pass;
};

// The new password: from the variable, else standard input, else typed twice at the terminal.
// Surrounding white space is dropped; an empty password is an error.
Result<std::string> ReadNewAdminPassword(const AdminPasswordSource& source);

// Stores the hash of password in the manager's document (created with its defaults if missing).
Status StoreAdminPassword(emodels::EdgeConfigManager& manager, const std::string& password);

// The command: edge builds only, root only (the file is 0600). A running agent holds the document
// in memory and would write its own copy back, so it is stopped around the change.
int AdminPassword(Env& env);

}  // namespace tavrolin::cli
