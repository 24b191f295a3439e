// Destinations as networks.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "logging/logging.h"
#include "relay/relay.h"

namespace tavrolin::relay {
namespace {

bool IsSchemeStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool AllDigits(const std::string& s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The host of an authority "user@host:port" without port; nullopt when the port is not a number
// or a bracketed address is not closed.
std::optional<std::string> AuthorityHost(std::string auth) {
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = auth.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1)))) return std::nullopt;
    return auth.substr(1, close - 1);
  }
  auto colon = auth.rfind(':');
  if (colon == std::string::npos) return auth;
  if (!AllDigits(auth.substr(colon + 1))) return std::nullopt;
  return auth.substr(0, colon);
}

struct Parsed {
  bool v4 = false;
  bool v6 = false;
  in_addr a4{};
  in6_addr a6{};
};

Parsed ParseIP(const std::string& text) {
  Parsed p;
  if (inet_pton(AF_INET, text.c_str(), &p.a4) == 1) {
    p.v4 = true;
  } else if (inet_pton(AF_INET6, text.c_str(), &p.a6) == 1) {
    p.v6 = true;
  }
  return p;
}

bool IsCIDR(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || !AllDigits(bits)) return false;
  Parsed ip = ParseIP(text.substr(0, slash));
  int n = std::stoi(bits);
  return (ip.v4 && n <= 32) || (ip.v6 && n <= 128);
}

std::string Dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<std::string> RequestTargetHost(const std::string& text) {
  // "fd00::7" would read as scheme "fd00" with an opaque part: an address is never a URI.
  if (IsCIDR(text) || ParseIP(text).v4 || ParseIP(text).v6) return std::nullopt;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!text.empty() && text[0] == '/') return std::string();
  if (text.empty() || !IsSchemeStart(text[0])) return std::nullopt;
  size_t i = 1;
  while (i < text.size() && IsSchemeChar(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  std::string rest = text.substr(i + 1);
  if (rest.rfind("//", 0) != 0) {
    // "scheme:opaque" has no host; "scheme:" alone is not a request target.
    if (rest.empty()) return std::nullopt;
    return std::string();
  }
  std::string auth = rest.substr(2);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  return AuthorityHost(auth);
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Errorf("lookup %s: no such host", host);
    return Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

Result<std::vector<std::string>> NameToSubnets32(const std::string& name, const Resolver& resolve) {
  bool blank = true;
  for (char c : name) {
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  if (blank) return Error("empty name");
  std::string text = RequestTargetHost(name).value_or(name);
  if (IsCIDR(text)) return std::vector<std::string>{text};
  Parsed ip = ParseIP(text);
  if (ip.v4) return std::vector<std::string>{text + "/32"};
  if (ip.v6) {
    // An IPv4-mapped address names an IPv4 host: route it as the dotted /32 (the mapped text
    // with "/32" would be a huge IPv6 prefix).
    if (IN6_IS_ADDR_V4MAPPED(&ip.a6)) {
      in_addr a4{};
      std::memcpy(&a4, &ip.a6.s6_addr[12], 4);
      return std::vector<std::string>{Dotted(a4) + "/32"};
    }
    return std::vector<std::string>{};
  }
  auto addrs = resolve(text);
  if (!addrs.ok()) {
    logging::Debugf("Failed to resolve hostname: %v", addrs.error());
    return addrs.error();
  }
  std::vector<std::string> out;
  for (const auto& a : addrs.value()) {
    Parsed p = ParseIP(a);
    if (p.v4) {
      out.push_back(Dotted(p.a4) + "/32");
    } else if (p.v6 && IN6_IS_ADDR_V4MAPPED(&p.a6)) {
      in_addr a4{};
      std::memcpy(&a4, &p.a6.s6_addr[12], 4);
      out.push_back(Dotted(a4) + "/32");
    }
  }
  return out;
}

}  // namespace tavrolin::relay
