// The admin command line of tavrolin-server: everything but "serve" and "init".
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "server/store.h"

namespace tavrolin::server {

// Reads a password (without echo on a terminal); the prompt is written to err.
using PasswordReader = std::function<Result<std::string>(const std::string& prompt)>;
Result<std::string> ReadPasswordFromTerminal(const std::string& prompt);

// Runs one admin command (args without the program name and global options). Returns the
// exit status; messages go to out, errors to err. quotas: the server's node quotas by plan.
int RunAdmin(Store& store, const NodeQuotas& quotas, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, const PasswordReader& read_password);

const char* UsageText();

// Text such as "12s ago", "3m ago", "never" for a time in nanoseconds since the epoch.
std::string Ago(int64_t nanos, int64_t now_nanos);

}  // namespace tavrolin::server
