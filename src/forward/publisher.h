// Publishing LAN services of the edge node into the mesh: the enabled forwards of the device
// store become nftables rules ("forward") or user-space relays ("proxy"). This is what the edge
// start-up and the web pages call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "emodels/store.h"
#include "forward/firewall.h"
#include "forward/relays.h"
#include "forward/targets.h"
#include "sys/process_runner.h"

namespace tavrolin::forward {

// Which mesh-side ports the node may publish on.
struct PortPolicy {
  int start = 10000;  // the edge port range, both ends included
  int range = 1000;
  std::map<int, std::string> reserved;  // ports the node itself uses, and by what
};

// Ok, or why the port cannot be published: outside the range, or used by the node.
Status CheckSourcePort(int port, const PortPolicy& policy);

// The policy of this node: the configured range; SSH, the web site, WireGuard, the identity
// listeners and SOCKS reserved.
PortPolicy NodePortPolicy();

class Publisher {
 public:
  struct Deps {
    emodels::Store* store = nullptr;
    std::function<PortPolicy()> ports;
    std::shared_ptr<NatFirewall> firewall;
    sys::ProcessRunner* runner = nullptr;
    std::function<bool()> nft_installed;
    RelayOptions relay;
    // Where relays listen: the node's mesh address, so the LAN side never reaches them. Empty:
    // no relay listens (the node has no mesh address yet).
    std::function<std::string()> listen_ip;
    // Judges published targets (made once per application): only hosts of the node's LAN
    // networks. Empty: nothing may be published.
    std::function<TargetCheck()> targets;
    std::string tunnel = "twg0";  // the mesh tunnel's interface
  };
  explicit Publisher(Deps deps);

  // Prepares the "nat" table (once, at edge start-up).
  void CheckNFTSetup();
  // Applies every enabled forward from scratch: the rules chain in one transaction, and the
  // relays made to match (unchanged ones keep their connections, removed ones lose them).
  // One application at a time; a second caller waits.
  void SetupForwards();

  // Enabled forwards with a mesh-side port, in store order, Nodename from the owning node.
  std::vector<emodels::Forward> GetForwards() const;
  std::vector<RelayInfo> ListRelays() const;
  // The rules chain as nftables lists it.
  Result<std::string> ListRules() const;
  Status CheckSourcePort(int port) const;
  // Ok, or why the address cannot be published (CheckPublishTarget on the node's facts).
  Status CheckTarget(const std::string& ip) const;

  // Enables the forward of the node's port f.PortNum with f's name, protocol, method, mesh-side
  // port, "handle as" and command (adding it when the node has none for that port) and applies
  // the rules. Refused, with nothing stored, when the node is unknown, its address may not be
  // published, a word is not one of ours, the port is refused or another forward already
  // publishes it.
  Status Publish(const std::string& ip, const emodels::Forward& f);
  // Disables the forward of that port (mesh-side port 0) and applies the rules.
  Status Unpublish(const std::string& ip, int port_num);

  // Stops every relay (edge shut-down).
  void StopRelays();

 private:
  Deps deps_;
  std::mutex apply_mu_;  // one application at a time
  Relays relays_;
};

// The node's target policy: the store's networks, the interfaces' addresses and the agent's
// configuration.
TargetPolicy NodeTargetPolicy();

// The process's publisher on the device store, libnftables and the real runner.
Publisher& GetPublisher();

}  // namespace tavrolin::forward
