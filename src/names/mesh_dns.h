// The node's mesh DNS for systemd-resolved: the responder on the mesh address and the tunnel
// link's registration, kept in step with the published names and gone when they are withdrawn.
// Nothing runs where resolved does not.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"
#include "models/config.h"
#include "names/dns_responder.h"

namespace tavrolin::names {

class MeshDns {
 public:
  // The OS pieces; the defaults are the real ones (port 53, the map file, resolved over D-Bus).
  struct Seams {
    std::function<bool()> resolved_running;
    std::function<int(const std::string& ifname)> ifindex;  // 0 when the link is gone
    std::function<Status(int, const std::string& ip, const std::string& domain)> register_link;
    std::function<Status(int)> revert_link;
    uint16_t port = 53;
    std::string map_path;
    uid_t map_owner = 0;
  };
  MeshDns();
  explicit MeshDns(Seams seams) : seams_(std::move(seams)) {}
  ~MeshDns() { Stop(); }

  // After the names were published for conf: the responder on its mesh address and the link
  // registered (again only when the link, address or domain changed).
  Status Update(const models::Config& conf, const std::string& ifname);
  // The link's registration reverted and the responder stopped.
  void Stop();

  bool Running() const { return responder_.Running(); }
  uint16_t Port() const { return responder_.Port(); }

 private:
  void StopLocked();

  Seams seams_;
  std::mutex mu_;  // one change at a time; guards everything below
  DnsResponder responder_;
  int registered_index_ = 0;
  std::string registered_ip_, registered_domain_;
};

// The agent's one instance.
MeshDns& GetMeshDns();

}  // namespace tavrolin::names
