#include "sys/netlink_route.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include "sys/netlink_socket.h"

namespace tavrolin::sys {

Result<int> LinkIndexByName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("Link not found");
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return Error("Link not found");
  return static_cast<int>(idx);
}

Result<std::vector<std::string>> LinksOfKind(const std::string& kind) {
  auto sock = NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock.ok()) return sock.error();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = sock->NextSeq();
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  std::vector<std::string> names;
  Status s = sock->Request(nlh, [&](const nlmsghdr* h) -> Status {
    std::string name, link_kind;
    ForEachAttr(h, sizeof(ifinfomsg), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == IFLA_IFNAME) name = mnl_attr_get_str(attr);
      if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
        ForEachNested(attr, [&](const nlattr* in) {
          if (mnl_attr_get_type(in) == IFLA_INFO_KIND) link_kind = mnl_attr_get_str(in);
        });
      }
    });
    if (link_kind == kind) names.push_back(name);
    return Ok();
  });
  if (!s.ok()) return s.error();
  return names;
}

Result<std::vector<Route>> ListRoutes(int family, int ifindex) {
  auto sock = NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock.ok()) return sock.error();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = sock->NextSeq();
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(family);
  std::vector<Route> routes;
  Status s = sock->Request(nlh, [&](const nlmsghdr* h) -> Status {
    if (h->nlmsg_type != RTM_NEWROUTE) return Ok();
    const auto* rm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
    if (rm->rtm_family != family) return Ok();
    Route r;
    r.family = rm->rtm_family;
    r.table = rm->rtm_table;
    r.type = rm->rtm_type;
    r.scope = rm->rtm_scope;
    r.protocol = rm->rtm_protocol;
    ForEachAttr(h, sizeof(rtmsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case RTA_TABLE:
          r.table = mnl_attr_get_u32(attr);
          break;
        case RTA_OIF:
          r.oif = static_cast<int>(mnl_attr_get_u32(attr));
          break;
        case RTA_DST: {
          IpPrefix p;
          p.family = family;
          p.bits = rm->rtm_dst_len;
          size_t n = std::min<size_t>(mnl_attr_get_payload_len(attr), 16);
          std::memcpy(p.addr.data(), mnl_attr_get_payload(attr), n);
          r.dst = p;
          break;
        }
        default:
          break;
      }
    });
    // Dumps carry every table.
    if (r.table != RT_TABLE_MAIN) return Ok();
    if (ifindex != 0 && r.oif != ifindex) return Ok();
    routes.push_back(r);
    return Ok();
  });
  if (!s.ok()) return s.error();
  return routes;
}

Result<std::vector<int>> ApplyRoutes(int ifindex, const std::vector<RouteChange>& changes) {
  if (changes.empty()) return std::vector<int>{};
  auto sock = NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock.ok()) return sock.error();
  std::vector<std::vector<uint8_t>> msgs;
  msgs.reserve(changes.size());
  for (const auto& c : changes) {
    std::vector<uint8_t> m(256);
    nlmsghdr* nlh = mnl_nlmsg_put_header(m.data());
    nlh->nlmsg_type = c.add ? RTM_NEWROUTE : RTM_DELROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (c.add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    nlh->nlmsg_seq = sock->NextSeq();
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<uint8_t>(c.dst.family);
    rtm->rtm_dst_len = c.dst.bits;
    rtm->rtm_table = RT_TABLE_MAIN;
    // The values `ip route add DST dev LINK` uses; a delete matches any protocol and scope.
    rtm->rtm_protocol = c.add ? RTPROT_BOOT : RTPROT_UNSPEC;
    rtm->rtm_scope = !c.add ? RT_SCOPE_NOWHERE : c.dst.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rtm->rtm_type = c.add ? RTN_UNICAST : RTN_UNSPEC;
    mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
    mnl_attr_put(nlh, RTA_DST, static_cast<size_t>(c.dst.AddrLen()), c.dst.addr.data());
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(ifindex));
    m.resize(nlh->nlmsg_len);
    msgs.push_back(std::move(m));
  }
  return sock->Batch(msgs);
}

}  // namespace tavrolin::sys
