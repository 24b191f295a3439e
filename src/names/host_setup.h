// The host side of mesh names for "tavrolin install" and "tavrolin check": the module in the
// libdir, the hosts line of nsswitch.conf, and whether this node's own name resolves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/config.h"

namespace tavrolin::names {

// Where the C library finds the module (multiarch libdir first).
std::vector<std::string> ModuleDirs();
inline constexpr char kModuleFile[] = "libnss_tavrolin.so.2";

// "install": the module copied into the libdir when a build tree beside the program has one and
// the libdir has none, then "tavrolin" on the hosts line; "uninstall" (add false) takes the word
// out again and leaves the module (a package may own it).
Status SetUpHost(bool add, const std::string& program_path);

// What "tavrolin check" asks of the host.
struct CheckHost {
  std::function<bool()> module_installed;
  std::function<Result<std::string>()> read_nsswitch;
  std::function<bool()> map_present;
  std::function<std::vector<std::string>(const std::string& name)> resolve;  // IPv4 texts
};
CheckHost RealCheckHost();

// One line: whether this node's own mesh name resolves through the C library, and otherwise
// the first reason found.
std::string CheckNames(const models::Config& conf, const CheckHost& host);

}  // namespace tavrolin::names
