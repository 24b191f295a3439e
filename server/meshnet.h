// The mesh network: an IPv4 prefix whose first address is the hub; nodes get the others.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/result.h"

namespace tavrolin::server {

struct MeshNet {
  uint32_t base = 0;  // network address, host bits clear
  int prefix = 0;

  std::string Cidr() const;        // "100.127.128.0/18"
  std::string HubAddress() const;  // first address
  bool Contains(uint32_t addr) const;
  // The lowest address that is neither the network, the hub, the broadcast address nor taken.
  Result<std::string> Allocate(const std::set<uint32_t>& taken) const;
};

// "a.b.c.d/n" with 8 <= n <= 30; host bits must be clear.
Result<MeshNet> ParseMeshNet(const std::string& cidr);
// Dotted IPv4 text to a number; false when it is not one.
bool ParseIPv4(const std::string& text, uint32_t& out);
std::string FormatIPv4(uint32_t addr);

}  // namespace tavrolin::server
