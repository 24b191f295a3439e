#include "forward/publisher.h"

#include <algorithm>

#include "core/error.h"
#include "core/identity.h"
#include "core/paths.h"
#include "emodels/edge_config.h"
#include "forward/rules.h"
#include "logging/logging.h"
#include "models/config.h"

namespace tavrolin::forward {

namespace log = logging;

Status CheckSourcePort(int port, const PortPolicy& policy) {
  if (port < policy.start || port > policy.start + policy.range || port < 1 || port > 65535) {
    return Errorf("port %d is outside the edge port range %d-%d", port, policy.start,
                  policy.start + policy.range);
  }
  if (auto it = policy.reserved.find(port); it != policy.reserved.end()) {
    return Errorf("port %d is used by %s", port, it->second);
  }
  return Ok();
}

PortPolicy NodePortPolicy() {
  const emodels::EdgeConfig edge = emodels::GetEdgeConfigManager().Copy();
  const models::Config conf = models::GetConfigCopy();
  PortPolicy p;
  p.start = edge.Proxy.PortStart;
  p.range = edge.Proxy.PortRange;
  auto reserve = [&](const std::string& text, const char* what) {
    try {
      size_t used = 0;
      int port = std::stoi(text, &used);
      if (used == text.size() && port > 0) p.reserved.emplace(port, what);
    } catch (...) {
    }
  };
  reserve("22", "SSH");
  reserve(edge.Server.Port, "the web site");
  reserve(conf.Wireguard.ListenPort, "WireGuard");
  reserve("51820", "the identity service");
  reserve("3997", "the identity service");
  reserve("1080", "the SOCKS server");
  return p;
}

Publisher::Publisher(Deps deps) : deps_(std::move(deps)), relays_(deps_.relay) {}

void Publisher::CheckNFTSetup() {
  FirewallEnv env{*deps_.firewall, *deps_.runner, deps_.nft_installed};
  env.tunnel = deps_.tunnel;
  forward::CheckNFTSetup(env);
}

Status Publisher::CheckTarget(const std::string& ip) const {
  return deps_.targets ? deps_.targets()(ip) : CheckPublishTarget(ip, TargetPolicy{});
}

std::vector<emodels::Forward> Publisher::GetForwards() const {
  std::vector<emodels::Forward> out;
  for (const auto& node : deps_.store->GetNodes()) {
    for (const auto& f : node.Forwards) {
      if (!f.Enabled || f.SourcePort <= 0) continue;
      out.push_back(f);
      out.back().Nodename = node.Name;
    }
  }
  return out;
}

void Publisher::SetupForwards() {
  std::lock_guard lock(apply_mu_);
  const PortPolicy policy = deps_.ports ? deps_.ports() : PortPolicy{};
  const TargetCheck targets = deps_.targets ? deps_.targets() : CheckAgainst({});
  const std::string listen_ip = deps_.listen_ip ? deps_.listen_ip() : std::string();
  std::vector<std::string> rules;
  std::vector<Opening> openings;
  std::vector<RelayPlan> relays;
  for (const auto& f : GetForwards()) {
    const Method method = ParseMethod(f.Method);
    const auto protocols = Protocols(f.Protocol);
    if (method == Method::kNone || protocols.empty()) continue;
    const std::string name = SafeRuleName(f.Name);
    if (Status s = forward::CheckSourcePort(f.SourcePort, policy); !s) {
      log::Warnf("Forward %s of %s not published: %v", name, f.IP, s.error());
      continue;
    }
    if (!ValidTarget(f.IP, f.PortNum)) {
      log::Warnf("Forward %s not published: target %s:%d is not an IPv4 address and port", name, f.IP,
                 f.PortNum);
      continue;
    }
    if (Status s = targets(f.IP); !s) {
      log::Warnf("Forward %s not published: %v", name, s.error());
      continue;
    }
    if (method == Method::kProxy && listen_ip.empty()) {
      log::Warnf("Forward %s not published: the node has no mesh address for the relay to listen on", name);
      continue;
    }
    for (const auto& p : protocols) {
      if (method == Method::kForward) {
        log::Debugf("*** Adding Forward: %6s = %s %s:%v %s:%v", name, p, "0.0.0.0", f.SourcePort, f.IP,
                    f.PortNum);
        rules.push_back(PublishRule(p, f.SourcePort, name, f.IP, f.PortNum));
        openings.push_back({p, f.IP, f.PortNum});
      } else {
        relays.push_back(
            {listen_ip + ":" + std::to_string(f.SourcePort), f.IP + ":" + std::to_string(f.PortNum), p});
      }
    }
  }
  // Failures are logged there.
  (void)ApplyRules(*deps_.firewall, rules, FilterCommands(deps_.tunnel, openings));
  relays_.Reconcile(relays);
}

std::vector<RelayInfo> Publisher::ListRelays() const {
  return relays_.List();
}

Result<std::string> Publisher::ListRules() const {
  return deps_.firewall->Run(Sprintf("list chain ip %s %s", kNatTable, kRulesChain));
}

Status Publisher::CheckSourcePort(int port) const {
  return forward::CheckSourcePort(port, deps_.ports ? deps_.ports() : PortPolicy{});
}

Status Publisher::Publish(const std::string& ip, const emodels::Forward& f) {
  const Method method = ParseMethod(f.Method);
  const auto protocols = Protocols(f.Protocol);
  if (method == Method::kNone) return Errorf("method %q is not forward or proxy", f.Method);
  if (protocols.empty()) return Errorf("protocol %q is not tcp, udp or both", f.Protocol);
  if (!ValidTarget(ip, f.PortNum))
    return Errorf("target %s:%d is not an IPv4 address and port", ip, f.PortNum);
  if (Status s = CheckTarget(ip); !s) {
    log::Warnf("Forward %s refused: %v", SafeRuleName(f.Name), s.error());
    return s;
  }
  if (Status s = CheckSourcePort(f.SourcePort); !s) return s;
  for (const auto& other : GetForwards()) {
    if (other.SourcePort != f.SourcePort || (other.IP == ip && other.PortNum == f.PortNum)) continue;
    const auto theirs = Protocols(other.Protocol);
    for (const auto& p : protocols) {
      if (std::find(theirs.begin(), theirs.end(), p) != theirs.end()) {
        return Errorf("port %d is already published for %s:%d", f.SourcePort, other.IP, other.PortNum);
      }
    }
  }
  bool found = false;
  deps_.store->UpdateNode(ip, [&](emodels::Node& node) {
    if (node.IP.empty()) return false;
    found = true;
    auto it = std::find_if(node.Forwards.begin(), node.Forwards.end(),
                           [&](const emodels::Forward& x) { return x.PortNum == f.PortNum; });
    if (it == node.Forwards.end()) {
      emodels::Forward added = f;
      added.IP = ip;
      added.IPint = emodels::IPv4ToInt(ip);
      added.SourceIP = "0.0.0.0";
      added.Nodename = node.Name;
      added.Updated = timefmt::Now();
      node.Forwards.push_back(added);
      it = std::prev(node.Forwards.end());
    }
    it->Name = f.Name;
    it->Protocol = f.Protocol;
    it->Method = f.Method;
    it->SourcePort = f.SourcePort;
    it->OpenAs = f.OpenAs;
    it->Command = f.Command;
    it->Enabled = true;
    return true;
  });
  if (!found) return Errorf("no device %s", ip);
  SetupForwards();
  return Ok();
}

Status Publisher::Unpublish(const std::string& ip, int port_num) {
  bool found = false;
  deps_.store->UpdateNode(ip, [&](emodels::Node& node) {
    for (auto& f : node.Forwards) {
      if (f.PortNum != port_num) continue;
      found = true;
      f.Enabled = false;
      f.SourcePort = 0;
    }
    return found;
  });
  if (!found) return Errorf("device %s has no forward of port %d", ip, port_num);
  SetupForwards();
  return Ok();
}

void Publisher::StopRelays() {
  relays_.RemoveAll();
}

TargetPolicy NodeTargetPolicy() {
  return MakeTargetPolicy(emodels::GetStore().GetNetworks(), InterfaceAddresses(), models::GetConfigCopy());
}

Publisher& GetPublisher() {
  static Publisher* p = [] {
    Publisher::Deps d;
    d.store = &emodels::GetStore();
    d.ports = NodePortPolicy;
    d.firewall = std::make_shared<KernelNatFirewall>();
    d.runner = &sys::DefaultRunner();
    d.nft_installed = [] { return !sys::LookPath("nft").empty(); };
    d.listen_ip = [] { return MeshAddress(models::GetConfigCopy()); };
    d.targets = [] { return CheckAgainst(NodeTargetPolicy()); };
    d.tunnel = PlainInterfaceName(config::WgInterface()) ? config::WgInterface() : config::DefaultWgInterface;
    return new Publisher(std::move(d));
  }();
  return *p;
}

}  // namespace tavrolin::forward
