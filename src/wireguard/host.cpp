// The real host: process runner, device handles, configuration and status singletons.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/paths.h"
#include "core/settings.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {

std::string WireguardProgram() {
  const std::string& configured = settings::Get().wireguard_program;
  if (!sys::LookPath(configured).empty()) return configured;
  std::string fallback = sys::LookPath("wireguard-go");
  return fallback.empty() ? configured : fallback;
}

Result<sys::Endpoint> ResolveUDPAddr(const std::string& text) {
  if (auto e = sys::Endpoint::Parse(text)) return *e;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port in address", text);
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::optional<sys::Endpoint> v4, v6;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    sys::Endpoint e;
    if (a->ai_family == AF_INET && !v4) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      e.family = AF_INET;
      e.port = ntohs(s->sin_port);
      std::memcpy(e.addr.data(), &s->sin_addr, 4);
      v4 = e;
    } else if (a->ai_family == AF_INET6 && !v6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      e.family = AF_INET6;
      e.port = ntohs(s->sin6_port);
      std::memcpy(e.addr.data(), &s->sin6_addr, 16);
      v6 = e;
    }
  }
  freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return Errorf("lookup %s: no such host", host);
}

Host& DefaultHost() {
  static Host h = [] {
    Host r;
    r.runner = &sys::DefaultRunner();
    r.open_device = [] { return sys::OpenWgDevice(); };
    r.wireguard_program = WireguardProgram;
    r.config = &models::GetConfigManager();
    r.app_state = &models::GetAppStateManager();
    r.stub_file = config::WgStubFile;
    r.get_address = [](const std::string& name) { return netwk::GetAddress(name); };
    r.resolve_udp = ResolveUDPAddr;
    r.outbound_address = netwk::GetAddressOutbound;
    r.apply_routes = [](const std::string& name, const netwk::RoutePlan& plan) {
      return netwk::ApplyRoutePlan(name, plan);
    };
    r.now = timefmt::Now;
    return r;
  }();
  return h;
}

}  // namespace tavrolin::wireguard
