#include "server/address_pool.h"

#include <set>

namespace tavrolin::server {
namespace {

uint32_t Broadcast(const MeshNet& net) {
  return net.base | (net.prefix == 0 ? ~uint32_t{0} : ~(~uint32_t{0} << (32 - net.prefix)));
}

void AddRange(Tx& tx, const std::string& cidr, uint32_t first, uint32_t last) {
  tx.Exec("INSERT INTO free_addresses (net, first_ip, last_ip) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
          {cidr, int64_t{first}, int64_t{last}});
}

// The free ranges of net as the nodes leave them: everything from the address after the hub
// to the one before the broadcast address that no node holds.
void BuildPool(Tx& tx, const MeshNet& net) {
  const std::string cidr = net.Cidr();
  std::set<uint32_t> taken;
  for (const auto& r : tx.Query("SELECT secure_ip FROM nodes")) {
    uint32_t a = 0;
    if (ParseIPv4(r[0], a) && net.Contains(a)) taken.insert(a);
  }
  const uint32_t end = Broadcast(net);
  uint32_t next = net.base + 2;
  for (uint32_t a : taken) {
    if (a < next || a >= end) continue;
    if (a > next) AddRange(tx, cidr, next, a - 1);
    next = a + 1;
  }
  if (next < end) AddRange(tx, cidr, next, end - 1);
  tx.Exec("INSERT INTO address_pools (net) VALUES ($1)", {cidr});
}

}  // namespace

Result<std::string> TakeAddress(Tx& tx, const MeshNet& net) {
  const std::string cidr = net.Cidr();
  if (tx.Query("SELECT net FROM address_pools WHERE net = $1", {cidr}).empty()) BuildPool(tx, net);
  for (;;) {
    auto rows = tx.Query(
        "SELECT first_ip, last_ip FROM free_addresses WHERE net = $1 ORDER BY first_ip LIMIT 1", {cidr});
    if (rows.empty()) return Errorf("mesh network %s is full", cidr);
    const int64_t first = std::stoll(rows[0][0]), last = std::stoll(rows[0][1]);
    tx.Exec("DELETE FROM free_addresses WHERE net = $1 AND first_ip = $2", {cidr, first});
    if (first < last) AddRange(tx, cidr, static_cast<uint32_t>(first + 1), static_cast<uint32_t>(last));
    const std::string ip = FormatIPv4(static_cast<uint32_t>(first));
    // Taken while the mesh ran on another network that overlaps this one: skip it.
    if (tx.Query("SELECT id FROM nodes WHERE secure_ip = $1", {ip}).empty()) return ip;
  }
}

void FreeAddress(Tx& tx, const std::string& ip) {
  uint32_t a = 0;
  if (!ParseIPv4(ip, a)) return;
  for (const auto& r : tx.Query("SELECT net FROM address_pools")) {
    auto net = ParseMeshNet(r[0]);
    if (net.ok() && net->Contains(a) && a >= net->base + 2 && a < Broadcast(*net)) AddRange(tx, r[0], a, a);
  }
}

}  // namespace tavrolin::server
