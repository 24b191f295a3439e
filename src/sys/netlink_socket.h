// RAII netlink socket (libmnl) with the request/acknowledge loop every netlink user needs.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"

struct mnl_socket;

namespace tavrolin::sys {

// Calls f for every attribute of a message after its fixed header of offset bytes (libmnl's
// iteration macros do not compile as C++).
template <class F>
void ForEachAttr(const nlmsghdr* nlh, size_t offset, F f) {
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}
// Calls f for every attribute nested in nest.
template <class F>
void ForEachNested(const nlattr* nest, F f) {
  auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
  const char* tail = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

class NetlinkSocket {
 public:
  // Callback per reply message; return false to stop with an error already recorded.
  using OnMessage = std::function<Status(const nlmsghdr*)>;

  static Result<NetlinkSocket> Open(int bus);
  NetlinkSocket(NetlinkSocket&&) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&&) noexcept;
  ~NetlinkSocket();

  uint32_t NextSeq() { return ++seq_; }
  uint32_t PortId() const;

  // Sends one request (its sequence number already set) and reads replies until the dump ends
  // or the acknowledgement arrives. A kernel error becomes an Error with the errno text.
  Status Request(const nlmsghdr* msg, const OnMessage& on_message = nullptr);

  // Sends many requests, each with NLM_F_ACK, in as few writes as fit, and collects the errno
  // of every one (0 for success) in order.
  Result<std::vector<int>> Batch(const std::vector<std::vector<uint8_t>>& msgs);

 private:
  explicit NetlinkSocket(mnl_socket* s);
  mnl_socket* sock_ = nullptr;
  uint32_t seq_ = 0;
};

}  // namespace tavrolin::sys
