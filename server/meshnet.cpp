#include "server/meshnet.h"

#include <arpa/inet.h>

#include <charconv>

namespace tavrolin::server {

bool ParseIPv4(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

std::string FormatIPv4(uint32_t addr) {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

static uint32_t Mask(int prefix) {
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

std::string MeshNet::Cidr() const {
  return FormatIPv4(base) + "/" + std::to_string(prefix);
}
std::string MeshNet::HubAddress() const {
  return FormatIPv4(base + 1);
}
bool MeshNet::Contains(uint32_t addr) const {
  return (addr & Mask(prefix)) == base;
}

Result<std::string> MeshNet::Allocate(const std::set<uint32_t>& taken) const {
  uint32_t last = base | ~Mask(prefix);  // broadcast
  for (uint32_t a = base + 2; a < last; ++a) {
    if (!taken.contains(a)) return FormatIPv4(a);
  }
  return Errorf("mesh network %s is full", Cidr());
}

Result<MeshNet> ParseMeshNet(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return Errorf("mesh network %q: want address/prefix", cidr);
  uint32_t addr = 0;
  if (!ParseIPv4(cidr.substr(0, slash), addr)) return Errorf("mesh network %q: bad address", cidr);
  int prefix = -1;
  const char* b = cidr.data() + slash + 1;
  const char* e = cidr.data() + cidr.size();
  auto [p, ec] = std::from_chars(b, e, prefix);
  if (ec != std::errc() || p != e || b == e || prefix < 8 || prefix > 30) {
    return Errorf("mesh network %q: prefix must be 8 to 30", cidr);
  }
  if ((addr & ~Mask(prefix)) != 0) return Errorf("mesh network %q: host bits are set", cidr);
  return MeshNet{addr, prefix};
}

}  // namespace tavrolin::server
