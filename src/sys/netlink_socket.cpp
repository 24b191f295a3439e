#include "sys/netlink_socket.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace tavrolin::sys {

NetlinkSocket::NetlinkSocket(mnl_socket* s) : sock_(s), seq_(static_cast<uint32_t>(time(nullptr))) {}
NetlinkSocket::NetlinkSocket(NetlinkSocket&& o) noexcept
    : sock_(std::exchange(o.sock_, nullptr)), seq_(o.seq_) {}
NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& o) noexcept {
  if (this != &o) {
    if (sock_ != nullptr) mnl_socket_close(sock_);
    sock_ = std::exchange(o.sock_, nullptr);
    seq_ = o.seq_;
  }
  return *this;
}
NetlinkSocket::~NetlinkSocket() {
  if (sock_ != nullptr) mnl_socket_close(sock_);
}

Result<NetlinkSocket> NetlinkSocket::Open(int bus) {
  mnl_socket* s = mnl_socket_open2(bus, SOCK_CLOEXEC);
  if (s == nullptr) return Errorf("netlink socket: %s", std::strerror(errno));
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(s);
    return Errorf("netlink bind: %s", std::strerror(e));
  }
  // Large dumps and batches: ask for roomy buffers (capped by the system limits).
  int size = 4 << 20;
  setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int on = 1;
  setsockopt(mnl_socket_get_fd(s), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  return NetlinkSocket(s);
}

uint32_t NetlinkSocket::PortId() const {
  return mnl_socket_get_portid(sock_);
}

namespace {

struct CbState {
  const NetlinkSocket::OnMessage* on = nullptr;
  Status status;
};

int DataCb(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<CbState*>(data);
  if (st->on != nullptr && *st->on) {
    Status s = (*st->on)(nlh);
    if (!s.ok()) {
      st->status = s;
      return MNL_CB_ERROR;
    }
  }
  return MNL_CB_OK;
}

}  // namespace

Status NetlinkSocket::Request(const nlmsghdr* msg, const OnMessage& on_message) {
  if (mnl_socket_sendto(sock_, msg, msg->nlmsg_len) < 0)
    return Errorf("netlink send: %s", std::strerror(errno));
  std::vector<char> buf(1 << 20);
  CbState st;
  st.on = &on_message;
  uint32_t port = PortId();
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("netlink receive: %s", std::strerror(errno));
    }
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), msg->nlmsg_seq, port, DataCb, &st);
    if (r == MNL_CB_STOP) return Ok();
    if (r < 0) {
      if (!st.status.ok()) return st.status;
      return Error(std::strerror(errno));
    }
  }
}

Result<std::vector<int>> NetlinkSocket::Batch(const std::vector<std::vector<uint8_t>>& msgs) {
  std::vector<int> result(msgs.size(), 0);
  std::vector<char> rbuf(1 << 20);
  constexpr size_t kChunk = 64 * 1024;  // well under the socket's send limit
  size_t i = 0;
  while (i < msgs.size()) {
    std::vector<uint8_t> out;
    std::map<uint32_t, size_t> pending;  // seq -> message index
    while (i < msgs.size() && (out.empty() || out.size() + msgs[i].size() <= kChunk)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(msgs[i].data());
      pending[h->nlmsg_seq] = i;
      out.insert(out.end(), msgs[i].begin(), msgs[i].end());
      ++i;
    }
    if (mnl_socket_sendto(sock_, out.data(), out.size()) < 0)
      return Errorf("netlink send: %s", std::strerror(errno));
    while (!pending.empty()) {
      ssize_t n = mnl_socket_recvfrom(sock_, rbuf.data(), rbuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("netlink receive: %s", std::strerror(errno));
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(rbuf.data()); mnl_nlmsg_ok(h, len);
           h = mnl_nlmsg_next(h, &len)) {
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        auto it = pending.find(h->nlmsg_seq);
        if (it == pending.end()) continue;
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        result[it->second] = -err->error;
        pending.erase(it);
      }
    }
  }
  return result;
}

}  // namespace tavrolin::sys
