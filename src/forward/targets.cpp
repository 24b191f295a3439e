#include "forward/targets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/error.h"

namespace tavrolin::forward {

namespace {

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string IPv4Text(uint32_t ip) {
  in_addr a{htonl(ip)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

constexpr int kMinLanPrefix = 16;

uint32_t Mask(int bits) {
  return bits <= 0 ? 0 : 0xffffffffu << (32 - bits);
}

}  // namespace

std::optional<Prefix4> Prefix4::Parse(const std::string& cidr) {
  const size_t slash = cidr.find('/');
  auto ip = ParseIPv4(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string b = cidr.substr(slash + 1);
    if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    bits = std::stoi(b);
    if (bits > 32) return std::nullopt;
  }
  return Prefix4{*ip & Mask(bits), bits};
}

bool Prefix4::Contains(uint32_t ip) const {
  return (ip & Mask(bits)) == net;
}

uint32_t Prefix4::Broadcast() const {
  return net | ~Mask(bits);
}

std::string Prefix4::Text() const {
  return IPv4Text(net) + "/" + std::to_string(bits);
}

Status CheckPublishTarget(const std::string& text, const TargetPolicy& policy) {
  auto parsed = ParseIPv4(text);
  if (!parsed || IPv4Text(*parsed) != text) return Errorf("cannot publish %q: not an IPv4 address", text);
  const uint32_t ip = *parsed;
  const uint8_t first = ip >> 24;
  if (first == 127) return Errorf("cannot publish %s: a loopback address", text);
  if (first == 0) return Errorf("cannot publish %s: an unspecified address", text);
  if (ip == 0xffffffffu) return Errorf("cannot publish %s: the broadcast address", text);
  if (first >= 224 && first < 240) return Errorf("cannot publish %s: a multicast address", text);
  if (first >= 240) return Errorf("cannot publish %s: a reserved address", text);
  if (std::find(policy.own.begin(), policy.own.end(), ip) != policy.own.end())
    return Errorf("cannot publish %s: an address of this node", text);
  for (const auto& m : policy.mesh) {
    if (m.Contains(ip)) return Errorf("cannot publish %s: inside the mesh network %s", text, m.Text());
  }
  // The narrowest LAN network holding the address decides its network and broadcast address.
  const Prefix4* in = nullptr;
  for (const auto& n : policy.lan) {
    if (n.Contains(ip) && (!in || n.bits > in->bits)) in = &n;
  }
  if (!in) return Errorf("cannot publish %s: not on a LAN network of this node", text);
  if (in->bits <= 30 && ip == in->net)
    return Errorf("cannot publish %s: the network address of %s", text, in->Text());
  if (in->bits <= 30 && ip == in->Broadcast())
    return Errorf("cannot publish %s: the broadcast address of %s", text, in->Text());
  return Ok();
}

TargetCheck CheckAgainst(TargetPolicy policy) {
  return [p = std::move(policy)](const std::string& ip) { return CheckPublishTarget(ip, p); };
}

TargetPolicy MakeTargetPolicy(const std::vector<emodels::Network>& networks,
                              const std::vector<std::string>& own_addresses, const models::Config& conf) {
  TargetPolicy p;
  for (const auto& n : networks) {
    auto net = Prefix4::Parse(n.NetIPMask);
    if (!net && !n.NetIP.empty()) net = Prefix4::Parse(n.NetIP + "/" + std::to_string(n.NetMask));
    // The scanner neither finds nor takes networks wider than a /16; a wider record (0.0.0.0/0)
    // would open everything.
    if (net && net->bits >= kMinLanPrefix) p.lan.push_back(*net);
    if (auto host = ParseIPv4(n.HostIP)) p.own.push_back(*host);
  }
  for (const auto& a : own_addresses) {
    if (auto ip = ParseIPv4(a.substr(0, a.find('/')))) p.own.push_back(*ip);
  }
  if (auto m = Prefix4::Parse(conf.Wireguard.Network)) p.mesh.push_back(*m);
  const std::string mesh_ip = MeshAddress(conf);
  if (auto m = Prefix4::Parse(mesh_ip)) {
    p.mesh.push_back(*m);
    p.own.push_back(m->net);
  }
  return p;
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(IPv4Text(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)));
  }
  freeifaddrs(list);
  return out;
}

std::string MeshAddress(const models::Config& conf) {
  const std::string& s = conf.Wireguard.SecureIP;
  std::string ip = s.substr(0, s.find('/'));
  return ParseIPv4(ip) ? ip : std::string();
}

}  // namespace tavrolin::forward
