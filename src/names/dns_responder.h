// The mesh DNS responder: UDP on one address (the node's mesh address, port 53), answering from
// the name map read afresh for every query, on one owned thread.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/unique_fd.h"

namespace tavrolin::names {

class DnsResponder {
 public:
  DnsResponder() = default;
  ~DnsResponder() { Stop(); }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // Binds ip:port and starts answering from the map at map_path, trusted when owned by
  // map_owner. An error leaves it stopped.
  Status Start(const std::string& ip, uint16_t port, const std::string& map_path, uid_t map_owner);
  void Stop();
  bool Running() const { return thread_.joinable(); }
  const std::string& Address() const { return ip_; }
  // The port bound (useful with port 0).
  uint16_t Port() const { return port_; }

 private:
  std::jthread thread_;
  std::string ip_;
  uint16_t port_ = 0;
};

}  // namespace tavrolin::names
