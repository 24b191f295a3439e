#include "names/host_setup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "core/fileutil.h"
#include "core/text.h"
#include "names/names.h"
#include "names/nsswitch.h"

namespace tavrolin::names {
namespace fs = std::filesystem;

std::vector<std::string> ModuleDirs() {
  return {"/usr/lib/" TAVROLIN_LIBRARY_ARCHITECTURE,
          "/lib/" TAVROLIN_LIBRARY_ARCHITECTURE,
          "/usr/lib64",
          "/lib64",
          "/usr/lib",
          "/lib"};
}

namespace {

bool ModuleInstalled() {
  for (const auto& dir : ModuleDirs()) {
    if (fileutil::Exists(dir + "/" + kModuleFile)) return true;
  }
  return false;
}

// The module a build tree made: build/nss beside build/apps/tavrolin/tavrolin.
std::string BuiltModule(const std::string& program_path) {
  std::error_code ec;
  fs::path dir = fs::path(program_path).parent_path();
  for (fs::path p : {dir / kModuleFile, dir / ".." / ".." / "nss" / kModuleFile}) {
    if (fs::is_regular_file(p, ec)) return p.lexically_normal().string();
  }
  return "";
}

}  // namespace

Status SetUpHost(bool add, const std::string& program_path) {
  if (add && !ModuleInstalled()) {
    if (std::string built = BuiltModule(program_path); !built.empty()) {
      auto bytes = fileutil::ReadFile(built);
      if (!bytes) return bytes.error();
      if (Status s = fileutil::WriteFileAtomic(ModuleDirs().front() + "/" + kModuleFile, *bytes, 0644); !s)
        return s;
    }
  }
  auto changed = EditNsswitch(add);
  if (!changed) return changed.error();
  return Ok();
}

CheckHost RealCheckHost() {
  CheckHost h;
  h.module_installed = ModuleInstalled;
  h.read_nsswitch = [] { return fileutil::ReadFile(kNsswitchFile); };
  h.map_present = [] {
    tav_names_map m;
    bool ok = tav_names_open(&m, kMapFile, 0) == 0;
    tav_names_close(&m);
    return ok;
  };
  h.resolve = [](const std::string& name) {
    std::vector<std::string> ips;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return ips;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips.emplace_back(buf);
    }
    freeaddrinfo(res);
    return ips;
  };
  return h;
}

std::string CheckNames(const models::Config& conf, const CheckHost& host) {
  const std::string no = "Mesh names do NOT resolve: ";
  auto entries = EntriesFor(conf);
  if (!conf.Authenticated || entries.empty() ||
      entries.front().full != text::ToLower(conf.Wireguard.PrivateDNS)) {
    return "Mesh names: this node has no mesh name (not logged in)\n";
  }
  const Entry& self = entries.front();
  if (!host.module_installed()) return no + kModuleFile + " is not installed\n";
  auto ns = host.read_nsswitch();
  if (!ns || !HostsLineHasModule(*ns)) {
    return no + "the hosts line of " + kNsswitchFile +
           " has no \"tavrolin\" (\"tavrolin install\" adds it)\n";
  }
  if (!host.map_present()) return no + "no name map (the tunnel is stopped)\n";
  auto got = host.resolve(self.full);
  for (const auto& ip : got) {
    if (ip == self.ip) return "Mesh names resolve: " + self.full + " is " + self.ip + "\n";
  }
  return no + self.full + " gives " + (got.empty() ? std::string("no address") : got.front()) + "\n";
}

}  // namespace tavrolin::names
