#include "sys/wg_netlink.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sys/netlink_route.h"
#include "sys/netlink_socket.h"

namespace tavrolin::sys {

namespace {

nlmsghdr* StartMessage(std::vector<uint8_t>& buf, uint16_t family_id, uint32_t seq, uint8_t cmd,
                       uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = family_id;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = WG_GENL_VERSION;
  return nlh;
}

bool PutAllowedIp(nlmsghdr* nlh, size_t max, const IpPrefix& ip) {
  nlattr* n = mnl_attr_nest_start_check(nlh, max, 0);
  if (n == nullptr) return false;
  if (!mnl_attr_put_u16_check(nlh, max, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(ip.family)) ||
      !mnl_attr_put_check(nlh, max, WGALLOWEDIP_A_IPADDR, static_cast<size_t>(ip.AddrLen()),
                          ip.addr.data()) ||
      !mnl_attr_put_u8_check(nlh, max, WGALLOWEDIP_A_CIDR_MASK, ip.bits)) {
    mnl_attr_nest_cancel(nlh, n);
    return false;
  }
  mnl_attr_nest_end(nlh, n);
  return true;
}

// Everything of a peer except its allowed IPs (sent only in the peer's first message).
bool PutPeerHead(nlmsghdr* nlh, size_t max, const WgPeerConfig& p) {
  uint32_t flags = 0;
  if (p.remove) flags |= WGPEER_F_REMOVE_ME;
  if (p.replace_allowed_ips) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  if (p.update_only) flags |= WGPEER_F_UPDATE_ONLY;
  if (flags != 0 && !mnl_attr_put_u32_check(nlh, max, WGPEER_A_FLAGS, flags)) return false;
  if (p.remove) return true;
  if (p.preshared_key && !mnl_attr_put_check(nlh, max, WGPEER_A_PRESHARED_KEY, 32, p.preshared_key->data())) {
    return false;
  }
  if (p.endpoint) {
    if (p.endpoint->family == AF_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(p.endpoint->port);
      std::memcpy(&sa.sin_addr, p.endpoint->addr.data(), 4);
      if (!mnl_attr_put_check(nlh, max, WGPEER_A_ENDPOINT, sizeof sa, &sa)) return false;
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(p.endpoint->port);
      std::memcpy(&sa.sin6_addr, p.endpoint->addr.data(), 16);
      if (!mnl_attr_put_check(nlh, max, WGPEER_A_ENDPOINT, sizeof sa, &sa)) return false;
    }
  }
  if (p.persistent_keepalive &&
      !mnl_attr_put_u16_check(nlh, max, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                              static_cast<uint16_t>(p.persistent_keepalive->count()))) {
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::vector<uint8_t>> EncodeWgSetDevice(const std::string& name, const WgConfig& c,
                                                    uint16_t family_id, uint32_t seq, size_t max) {
  std::vector<std::vector<uint8_t>> out;
  size_t pi = 0;  // next peer
  size_t ai = 0;  // next allowed IP of that peer; > 0 means the peer continues
  bool first = true;
  for (;;) {
    std::vector<uint8_t> buf(max);
    nlmsghdr* nlh = StartMessage(buf, family_id, seq + static_cast<uint32_t>(out.size()), WG_CMD_SET_DEVICE,
                                 NLM_F_REQUEST | NLM_F_ACK);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
    if (first) {
      if (c.replace_peers) mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
      if (c.private_key) mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, 32, c.private_key->data());
      if (c.listen_port) mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, *c.listen_port);
      if (c.fwmark) mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, *c.fwmark);
    }
    const size_t start_pi = pi, start_ai = ai;
    if (pi < c.peers.size()) {
      nlattr* peers = mnl_attr_nest_start_check(nlh, max, WGDEVICE_A_PEERS);
      while (peers != nullptr && pi < c.peers.size()) {
        const WgPeerConfig& p = c.peers[pi];
        nlattr* pn = mnl_attr_nest_start_check(nlh, max, 0);
        if (pn == nullptr) break;
        if (!mnl_attr_put_check(nlh, max, WGPEER_A_PUBLIC_KEY, 32, p.public_key.data()) ||
            (ai == 0 && !PutPeerHead(nlh, max, p))) {
          mnl_attr_nest_cancel(nlh, pn);
          break;
        }
        size_t before = ai;
        if (!p.remove && ai < p.allowed_ips.size()) {
          nlattr* an = mnl_attr_nest_start_check(nlh, max, WGPEER_A_ALLOWEDIPS);
          while (an != nullptr && ai < p.allowed_ips.size() && PutAllowedIp(nlh, max, p.allowed_ips[ai]))
            ++ai;
          if (an != nullptr) mnl_attr_nest_end(nlh, an);
        }
        bool done = p.remove || ai >= p.allowed_ips.size();
        if (!done && ai == before && before > 0) {
          // A continuation that carries nothing: leave it for the next message.
          mnl_attr_nest_cancel(nlh, pn);
          break;
        }
        mnl_attr_nest_end(nlh, pn);
        if (!done) break;
        ++pi;
        ai = 0;
      }
      if (peers != nullptr) mnl_attr_nest_end(nlh, peers);
    }
    buf.resize(nlh->nlmsg_len);
    out.push_back(std::move(buf));
    first = false;
    if (pi >= c.peers.size()) break;
    if (pi == start_pi && ai == start_ai && out.size() > 1) break;  // max too small for a single peer
  }
  return out;
}

std::vector<uint8_t> EncodeWgGetDevice(const std::string& name, uint16_t family_id, uint32_t seq) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh =
      StartMessage(buf, family_id, seq, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
  buf.resize(nlh->nlmsg_len);
  return buf;
}

namespace {

// Fixed-size values and text read only when the attribute holds enough bytes: the kernel's
// messages are trusted for their framing, not for the length of every attribute.
template <class T>
T Fixed(const nlattr* a) {
  T v{};
  if (mnl_attr_get_payload_len(a) >= sizeof(T)) std::memcpy(&v, mnl_attr_get_payload(a), sizeof(T));
  return v;
}

std::string Text(const nlattr* a) {
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(a)));
}

bool CopyKey(const nlattr* a, WgKey& key) {
  if (mnl_attr_get_payload_len(a) != 32) return false;
  std::memcpy(key.data(), mnl_attr_get_payload(a), 32);
  return true;
}

Status DecodeAllowedIps(const nlattr* list, std::vector<IpPrefix>& out) {
  Status status;
  ForEachNested(list, [&](const nlattr* item) {
    IpPrefix p;
    const void* addr = nullptr;
    size_t addr_len = 0;
    ForEachNested(item, [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case WGALLOWEDIP_A_FAMILY:
          p.family = Fixed<uint16_t>(a);
          break;
        case WGALLOWEDIP_A_IPADDR:
          addr = mnl_attr_get_payload(a);
          addr_len = mnl_attr_get_payload_len(a);
          break;
        case WGALLOWEDIP_A_CIDR_MASK:
          p.bits = Fixed<uint8_t>(a);
          break;
        default:
          break;
      }
    });
    if (addr == nullptr || (p.family != AF_INET && p.family != AF_INET6) ||
        addr_len < static_cast<size_t>(p.AddrLen())) {
      status = Error("malformed allowed IP in device reply");
      return;
    }
    std::memcpy(p.addr.data(), addr, static_cast<size_t>(p.AddrLen()));
    out.push_back(p);
  });
  return status;
}

Status DecodePeer(const nlattr* pa, WgDeviceInfo& dev) {
  WgPeer peer;
  bool has_key = false;
  std::vector<IpPrefix> ips;
  Status status;
  ForEachNested(pa, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGPEER_A_PUBLIC_KEY:
        has_key = CopyKey(a, peer.public_key);
        break;
      case WGPEER_A_PRESHARED_KEY:
        CopyKey(a, peer.preshared_key);
        break;
      case WGPEER_A_ENDPOINT: {
        size_t len = mnl_attr_get_payload_len(a);
        const auto* sa = static_cast<const sockaddr*>(mnl_attr_get_payload(a));
        Endpoint e;
        if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
          const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
          e.family = AF_INET;
          e.port = ntohs(s4->sin_port);
          std::memcpy(e.addr.data(), &s4->sin_addr, 4);
          peer.endpoint = e;
        } else if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
          const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
          e.family = AF_INET6;
          e.port = ntohs(s6->sin6_port);
          std::memcpy(e.addr.data(), &s6->sin6_addr, 16);
          peer.endpoint = e;
        }
        break;
      }
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        peer.persistent_keepalive = std::chrono::seconds(Fixed<uint16_t>(a));
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME:
        if (mnl_attr_get_payload_len(a) == sizeof(__kernel_timespec)) {
          __kernel_timespec ts;
          std::memcpy(&ts, mnl_attr_get_payload(a), sizeof ts);
          peer.last_handshake = HandshakeTime(ts.tv_sec, ts.tv_nsec);
        }
        break;
      case WGPEER_A_RX_BYTES:
        peer.rx_bytes = static_cast<int64_t>(Fixed<uint64_t>(a));
        break;
      case WGPEER_A_TX_BYTES:
        peer.tx_bytes = static_cast<int64_t>(Fixed<uint64_t>(a));
        break;
      case WGPEER_A_ALLOWEDIPS: {
        Status s = DecodeAllowedIps(a, ips);
        if (!s.ok()) status = s;
        break;
      }
      case WGPEER_A_PROTOCOL_VERSION:
        peer.protocol_version = static_cast<int>(Fixed<uint32_t>(a));
        break;
      default:
        break;
    }
  });
  if (!status.ok()) return status;
  if (!has_key) return Error("peer without public key in device reply");
  if (!dev.peers.empty() && dev.peers.back().public_key == peer.public_key) {
    auto& prev = dev.peers.back().allowed_ips;
    prev.insert(prev.end(), ips.begin(), ips.end());
    return Ok();
  }
  peer.allowed_ips = std::move(ips);
  dev.peers.push_back(std::move(peer));
  return Ok();
}

}  // namespace

Status DecodeWgDeviceMessage(const nlmsghdr* msg, WgDeviceInfo& dev) {
  Status status;
  ForEachAttr(msg, sizeof(genlmsghdr), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGDEVICE_A_IFINDEX:
        dev.ifindex = static_cast<int>(Fixed<uint32_t>(a));
        break;
      case WGDEVICE_A_IFNAME:
        dev.name = Text(a);
        break;
      case WGDEVICE_A_PRIVATE_KEY:
        CopyKey(a, dev.private_key);
        break;
      case WGDEVICE_A_PUBLIC_KEY:
        CopyKey(a, dev.public_key);
        break;
      case WGDEVICE_A_LISTEN_PORT:
        dev.listen_port = Fixed<uint16_t>(a);
        break;
      case WGDEVICE_A_FWMARK:
        dev.fwmark = Fixed<uint32_t>(a);
        break;
      case WGDEVICE_A_PEERS: {
        ForEachNested(a, [&](const nlattr* p) {
          Status s = DecodePeer(p, dev);
          if (!s.ok()) status = s;
        });
        break;
      }
      default:
        break;
    }
  });
  return status;
}

namespace {

Result<uint16_t> ResolveFamily(NetlinkSocket& sock, const char* name) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = sock.NextSeq();
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = CTRL_CMD_GETFAMILY;
  g->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, name);
  uint16_t id = 0;
  Status s = sock.Request(nlh, [&](const nlmsghdr* h) -> Status {
    ForEachAttr(h, sizeof(genlmsghdr), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID) id = Fixed<uint16_t>(a);
    });
    return Ok();
  });
  if (!s.ok()) return s.error();
  if (id == 0) return Error("no family id in reply");
  return id;
}

class KernelWgDevice final : public WgDevice {
 public:
  KernelWgDevice(NetlinkSocket sock, uint16_t family) : sock_(std::move(sock)), family_(family) {}

  Result<WgDeviceInfo> Device(const std::string& name) override {
    auto msg = EncodeWgGetDevice(name, family_, sock_.NextSeq());
    WgDeviceInfo dev;
    Status s = sock_.Request(reinterpret_cast<const nlmsghdr*>(msg.data()),
                             [&](const nlmsghdr* h) { return DecodeWgDeviceMessage(h, dev); });
    if (!s.ok()) {
      if (s.error().message() == std::strerror(ENODEV)) return Errorf("device %s: file does not exist", name);
      return s.error();
    }
    return dev;
  }

  Result<std::vector<WgDeviceInfo>> Devices() override {
    auto names = LinksOfKind("wireguard");
    if (!names.ok()) return names.error();
    std::vector<WgDeviceInfo> out;
    for (const auto& n : names.value()) {
      auto d = Device(n);
      if (!d.ok()) return d.error();
      out.push_back(std::move(d.value()));
    }
    return out;
  }

  Status ConfigureDevice(const std::string& name, const WgConfig& config) override {
    uint32_t seq = sock_.NextSeq();
    auto msgs = EncodeWgSetDevice(name, config, family_, seq, MNL_SOCKET_BUFFER_SIZE);
    for (auto& m : msgs) {
      auto* h = reinterpret_cast<nlmsghdr*>(m.data());
      h->nlmsg_seq = sock_.NextSeq();
      Status s = sock_.Request(h);
      if (!s.ok()) return s;
    }
    return Ok();
  }

 private:
  NetlinkSocket sock_;
  uint16_t family_;
};

}  // namespace

Result<std::unique_ptr<WgDevice>> OpenKernelWgDevice() {
  auto sock = NetlinkSocket::Open(NETLINK_GENERIC);
  if (!sock.ok()) return sock.error();
  auto family = ResolveFamily(sock.value(), WG_GENL_NAME);
  if (!family.ok()) return std::unique_ptr<WgDevice>();  // no kernel module
  return std::unique_ptr<WgDevice>(std::make_unique<KernelWgDevice>(std::move(sock.value()), family.value()));
}

}  // namespace tavrolin::sys
