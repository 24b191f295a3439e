// Interface addresses and hardware addresses, read from the kernel (getifaddrs).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "sys/unique_fd.h"

namespace tavrolin::netwk {

namespace {

struct IfAddrs {
  ifaddrs* head = nullptr;
  ~IfAddrs() {
    if (head != nullptr) freeifaddrs(head);
  }
};

std::string HexMac(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ':';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// The non-zero hardware address of every link, in the kernel's (index) order.
Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> HardwareAddrs() {
  IfAddrs ifs;
  if (getifaddrs(&ifs.head) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (ifaddrs* i = ifs.head; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    std::vector<uint8_t> mac(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    bool nonzero = false;
    for (uint8_t b : mac) nonzero = nonzero || b != 0;
    out.emplace_back(i->ifa_name, nonzero ? mac : std::vector<uint8_t>{});
  }
  return out;
}

}  // namespace

std::string IPString(const IPBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return "<nil>";
}

Result<std::string> GetAddress(const std::string& iface) {
  IfAddrs ifs;
  if (getifaddrs(&ifs.head) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  bool found = false;
  for (ifaddrs* i = ifs.head; i != nullptr; i = i->ifa_next) {
    if (iface != i->ifa_name) continue;
    found = true;
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    return std::string(buf);
  }
  if (!found && if_nametoindex(iface.c_str()) == 0) return Error("route ip+net: no such network interface");
  return Errorf("interface %s has no ip address", iface);
}

IPBytes GetAddressOutbound() {
  sys::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // A datagram "connect" only picks the route and source address; nothing is sent.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return {};
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(&local.sin_addr);
  return IPBytes(b, b + 4);
}

Result<std::vector<std::string>> GetMACs() {
  auto hw = HardwareAddrs();
  if (!hw.ok()) return hw.error();
  std::vector<std::string> out;
  for (const auto& [name, mac] : hw.value()) {
    if (!mac.empty()) out.push_back(HexMac(mac.data(), mac.size()));
  }
  return out;
}

std::string GetMAC() {
  auto macs = GetMACs();
  if (!macs.ok()) {
    logging::Errorf("%v", macs.error());
    return "";
  }
  return macs->empty() ? "" : macs->front();
}

Result<std::vector<std::string>> GetMacAddrs() {
  return GetMACs();
}

std::string GetMacAddr() {
  return GetMAC();
}

DefaultInterfaceInfo GetDefaultInterface(sys::ProcessRunner& runner) {
  DefaultInterfaceInfo info;
  auto name = GetDefaultInterfaceName(runner);
  std::string n;
  if (!name.ok()) {
    logging::Debugf("GetDefaultInterface %v", name.error());
  } else {
    n = name.value();
  }
  if (n.empty() || if_nametoindex(n.c_str()) == 0) {
    logging::Debugf("InterfaceByNam:qe %v", Error("route ip+net: no such network interface"));
    return info;
  }
  info.Name = n;
  auto hw = HardwareAddrs();
  if (hw.ok()) {
    for (const auto& [ifname, mac] : hw.value()) {
      if (ifname == n) info.HardwareAddr = mac;
    }
  }
  IfAddrs ifs;
  if (getifaddrs(&ifs.head) != 0) {
    logging::Debugf("ifc.Addrs() %v", Error(std::strerror(errno)));
    return info;
  }
  for (ifaddrs* i = ifs.head; i != nullptr; i = i->ifa_next) {
    if (n != i->ifa_name || i->ifa_addr == nullptr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    sys::IpPrefix p;
    p.family = fam;
    if (fam == AF_INET) {
      std::memcpy(p.addr.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else {
      std::memcpy(p.addr.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    }
    p.bits = static_cast<uint8_t>(PrefixLen(i->ifa_netmask));
    info.Addr = p;
    break;
  }
  return info;
}

IPBytes GetDefaultIP(sys::ProcessRunner& runner) {
  auto info = GetDefaultInterface(runner);
  if (!info.Addr) return {};
  return IPBytes(info.Addr->addr.begin(), info.Addr->addr.begin() + info.Addr->AddrLen());
}

std::pair<std::string, std::string> GetDefaultNetwork(sys::ProcessRunner& runner) {
  auto info = GetDefaultInterface(runner);
  if (!info.Addr) return {"<nil>", "0"};
  auto net = ParseCIDRtoIPNet(info.Addr->ToString());
  if (!net.ok()) return {"<nil>", "0"};
  std::string text = net->ToString();
  return {text.substr(0, text.find('/')), std::to_string(net->bits)};
}

}  // namespace tavrolin::netwk
