#include "web/host_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "util/text.h"

namespace tavrolin::web {
namespace {

// An address literal in a comparable form: 4 or 16 bytes.
std::optional<std::string> AddressBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

bool Loopback(const std::string& bytes) {
  if (bytes.size() == 4) return static_cast<unsigned char>(bytes[0]) == 127;
  static const std::string kV6Loopback = std::string(15, '\0') + '\1';
  return bytes == kV6Loopback;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host value (lower case, brackets and port taken off); nullopt when the value
// is not of the form host[:port].
std::optional<std::string> HostPart(const std::string& value) {
  std::string h = util::ToLower(value);
  if (h.empty()) return std::nullopt;
  if (h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1)))) return std::nullopt;
    return h.substr(1, close - 1);
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos) {
    if (h.find(':', colon + 1) != std::string::npos) return std::nullopt;  // a bare IPv6 address
    if (!AllDigits(h.substr(colon + 1))) return std::nullopt;
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();  // the absolute form of a name
  if (h.empty()) return std::nullopt;
  return h;
}

}  // namespace

bool HostAllowed(const std::string& host, const SiteNames& own) {
  const auto part = HostPart(host);
  if (!part) return false;
  if (auto bytes = AddressBytes(*part)) {
    if (Loopback(*bytes)) return true;
    const auto addresses = own.addresses ? own.addresses() : std::vector<std::string>{};
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& a) { return AddressBytes(a) == bytes; });
  }
  if (*part == "localhost") return true;
  const auto names = own.names ? own.names() : std::vector<std::string>{};
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    std::string name = util::ToLower(n);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return !name.empty() && name == *part;
  });
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tavrolin::web
