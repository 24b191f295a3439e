// Kernel routes implied by the configuration.
#include <map>
#include <set>

#include "core/identity.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "relay/relay.h"

namespace tavrolin::relay {

std::vector<std::string> GetAllAllowedIPs(const models::Config& conf) {
  std::vector<std::string> out;
  if (conf.Wireguard.Servers.empty()) return out;
  out.push_back(conf.Wireguard.Servers.front().AllowedIPs);
  for (const auto& p : conf.Wireguard.Peers) {
    const std::string& s = p.AllowedIPs;
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

RelayRouteChanges PlanRelayRoutes(const std::vector<models::Relay>& relays) {
  // Done one by one, a later assignment of the same subnet undoes an earlier one.
  std::map<std::string, bool> last;
  std::vector<std::string> order;
  for (const auto& r : relays) {
    if (last.emplace(r.Subnet, r.Active).second) {
      order.push_back(r.Subnet);
    } else {
      last[r.Subnet] = r.Active;
    }
  }
  RelayRouteChanges c;
  for (const auto& s : order) (last[s] ? c.ensure : c.remove).push_back(s);
  return c;
}

void UpdateRelayRoutes(const models::Config& conf) {
  RelayRouteChanges c = PlanRelayRoutes(conf.Wireguard.Relays);
  if (c.ensure.empty() && c.remove.empty()) return;
  netwk::RoutePlan plan;
  plan.ensure = c.ensure;
  plan.remove = c.remove;
  auto r = netwk::ApplyRoutePlan(config::WgInterface(), plan);
  // Route commands never report failure; the next sync tries again.
  if (!r.ok()) logging::Debugf("relay routes: %v", r.error());
}

void UpdateRoutingTable(const models::Config& conf, std::ostream& out, sys::ProcessRunner& runner) {
  if (conf.Wireguard.Servers.empty()) return;
  const std::string iface = config::WgInterface();
  const std::string& hub = conf.Wireguard.Servers.front().AllowedIPs;
  if (!netwk::IPRouteExists(iface, hub, runner)) netwk::IPRouteAdd(iface, hub, runner);

  std::vector<std::string> wanted = GetAllAllowedIPs(conf);
  out << "OtherIPs:\n";
  for (const auto& w : wanted) out << w << '\n';
  std::vector<std::string> routes;
  if (auto listed = netwk::IPRoutesByIface(iface); listed.ok()) {
    routes = listed.value();
  } else {
    logging::Debugf("Could not get routes: %s", listed.error());
  }
  out << "All Routes:\n";
  for (const auto& r : routes) out << r << '\n';
  std::set<std::string> want(wanted.begin(), wanted.end());
  for (const auto& r : routes) {
    bool ok = want.count(r) != 0;
    out << Sprintf("route: %s = %v\n", r, ok);
    if (!ok) {
      out << "deleting route: " << r << "\n";  // a route is plain text: %+v prints it as is
      netwk::IPRouteDelete(iface, r, runner);
    }
  }
}

}  // namespace tavrolin::relay
