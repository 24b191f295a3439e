#include "names/mesh_dns.h"

#include <net/if.h>

#include "names/names.h"
#include "names/resolved_link.h"

namespace tavrolin::names {

MeshDns::MeshDns() {
  seams_.resolved_running = ResolvedRunning;
  seams_.ifindex = [](const std::string& ifname) { return static_cast<int>(if_nametoindex(ifname.c_str())); };
  seams_.register_link = RegisterLink;
  seams_.revert_link = RevertLink;
  seams_.map_path = kMapFile;
}

Status MeshDns::Update(const models::Config& conf, const std::string& ifname) {
  std::lock_guard lock(mu_);
  const std::string ip = conf.Wireguard.SecureIP.substr(0, conf.Wireguard.SecureIP.find('/'));
  const std::string domain = MeshDomain(conf);
  const int index = seams_.ifindex(ifname);
  if (domain.empty() || ip.empty() || index == 0 || !seams_.resolved_running()) {
    StopLocked();
    return Ok();
  }
  if (!responder_.Running() || responder_.Address() != ip) {
    if (Status s = responder_.Start(ip, seams_.port, seams_.map_path, seams_.map_owner); !s) return s;
  }
  if (index != registered_index_ || ip != registered_ip_ || domain != registered_domain_) {
    if (Status s = seams_.register_link(index, ip, domain); !s) return s;
    registered_index_ = index;
    registered_ip_ = ip;
    registered_domain_ = domain;
  }
  return Ok();
}

void MeshDns::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void MeshDns::StopLocked() {
  // A link that is already gone took its settings with it.
  if (registered_index_ != 0 && seams_.revert_link) (void)seams_.revert_link(registered_index_);
  registered_index_ = 0;
  registered_ip_.clear();
  registered_domain_.clear();
  responder_.Stop();
}

MeshDns& GetMeshDns() {
  static MeshDns dns;
  return dns;
}

}  // namespace tavrolin::names
