#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/identity.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"

namespace tavrolin::screens {

Result<std::string> GetIfIP(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    Error err = Errorf("route ip+net: %s", std::strerror(errno));
    logging::Errorf("%v", err);
    return err;
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || name != a->ifa_name) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string text = host;
    // Link-local IPv6 addresses come back with "%iface"; the address alone is wanted.
    if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
    return text;
  }
  return std::string();
}

std::string CountIEC(int64_t n) {
  constexpr int64_t unit = 1024;
  if (n < unit) return Sprintf("%dB", n);
  static const char units[] = "KMGTPE";
  int64_t div = unit;
  int k = 0;
  while (n / div >= unit && k < 5) {
    div *= unit;
    ++k;
  }
  return Sprintf("%.1f%c", static_cast<double>(n) / static_cast<double>(div), units[k]);
}

Env DefaultEnv(const std::string& program) {
  Env env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.config = &models::GetConfigManagerClient();
  env.rpc = &rpcclient::DefaultClient();
  env.internet_up = [](std::stop_token stop) { return netwk::IsInternetUp(stop); };
  env.open_wg = [] { return sys::OpenWgDevice(); };
  env.if_ip = [](const std::string& name) { return GetIfIP(name); };
  env.now = [] { return timefmt::Now(); };
  env.program = program;
  env.node_type = config::NodeType();
  env.version = config::Version();
  env.build = config::Build();
  return env;
}

namespace internal {

// The agent's status words; all empty when the agent cannot tell (so no notice matches them).
AppStateReply GetAppState(Env& env) {
  AppStateReply r;
  r.state.Internet = r.state.Service = r.state.Agent = r.state.Tunnel = r.state.Sync = "";
  auto reply = env.rpc->ElevateCallAgent("Daemon.GetAppState", {});
  if (!reply.ok()) {
    *env.out << reply.error().message() << "\n";
  } else if (auto state = rpc::Get<models::AppState>(*reply, "AppState"); state.ok()) {
    r.state = *state;
    r.agent_up = true;
    return r;
  }
  logging::Debugf("Error: could not get app state");
  return r;
}

}  // namespace internal
}  // namespace tavrolin::screens
