#include "names/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/fileutil.h"
#include "names/dns_answer.h"
#include "names/name_map.h"

namespace tavrolin::names {

Status DnsResponder::Start(const std::string& ip, uint16_t port, const std::string& map_path,
                           uid_t map_owner) {
  Stop();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Errorf("not an IPv4 address: %q", ip);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fileutil::OsError("socket", ip, errno);
  // Only the mesh address: the node's other networks never see this responder.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fileutil::OsError("bind", ip + ":" + std::to_string(port), errno);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  ip_ = ip;
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([fd = std::move(fd), map_path, map_owner](std::stop_token stop) {
    char buf[512];  // a query larger than a classic datagram is not one of ours
    while (!stop.stop_requested()) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n =
          ::recvfrom(fd.get(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0 || static_cast<size_t>(n) > sizeof buf) continue;
      tav_names_map map;
      // No map (the names were withdrawn): every name is unknown.
      (void)tav_names_open(&map, map_path.c_str(), map_owner);
      std::string answer = AnswerQuery(std::string_view(buf, static_cast<size_t>(n)), map);
      tav_names_close(&map);
      if (!answer.empty()) {
        ::sendto(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 from_len);
      }
    }
  });
  return Ok();
}

void DnsResponder::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  ip_.clear();
  port_ = 0;
}

}  // namespace tavrolin::names
