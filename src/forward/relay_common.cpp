#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "forward/relay_internal.h"
#include "sys/unique_fd.h"

namespace tavrolin::forward::detail {

Result<std::pair<asio::ip::address_v4, uint16_t>> ParseAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port", text);
  asio::error_code ec;
  auto addr = asio::ip::make_address_v4(text.substr(0, colon), ec);
  const std::string port = text.substr(colon + 1);
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (ec || !digits || std::stoi(port) > 65535)
    return Errorf("address %s: not an IPv4 address and port", text);
  return std::make_pair(addr, static_cast<uint16_t>(std::stoi(port)));
}

Result<int> BoundSocket(int type, const asio::ip::address_v4& addr, uint16_t port, const std::string& text) {
  const char* net = type == SOCK_DGRAM ? "udp" : "tcp";
  sys::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Errorf("listen %s %s: socket: %s", net, text, std::strerror(errno));
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Relays listen on the mesh address, which the tunnel may not carry yet at edge start-up.
  ::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr.to_uint());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Errorf("listen %s %s: bind: %s", net, text, std::strerror(errno));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) {
    return Errorf("listen %s %s: listen: %s", net, text, std::strerror(errno));
  }
  return fd.release();
}

}  // namespace tavrolin::forward::detail
