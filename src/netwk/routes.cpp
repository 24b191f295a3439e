// Routes through a link: the per-destination `ip` commands, and the batched netlink form that
// large peer lists use.
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "netwk/text.h"
#include "sys/netlink_route.h"

namespace tavrolin::netwk {

std::string IPRouteListForm(const sys::IpPrefix& dst) {
  if (dst.bits == 0) return "default";
  std::string text = dst.ToString();
  if (dst.bits == dst.AddrLen() * 8) return text.substr(0, text.find('/'));
  return text;
}

Result<std::vector<std::string>> IPRoutesByIface(const std::string& iface) {
  auto idx = sys::LinkIndexByName(iface);
  if (!idx.ok()) return idx.error();
  auto routes = sys::ListRoutes(AF_INET, idx.value());
  if (!routes.ok()) return routes.error();
  std::vector<std::string> out;
  for (const auto& r : routes.value()) out.push_back(r.dst && r.dst->bits > 0 ? r.dst->ToString() : "<nil>");
  return out;
}

bool IPRouteExists(const std::string& iface, const std::string& dest, sys::ProcessRunner& runner) {
  auto out = runner.Output({"ip", "route", "list", "dev", iface});
  if (!out.ok()) return false;
  for (const auto& line : SplitExact(out.value(), "\n")) {
    auto f = Fields(line);
    if (!f.empty() && f[0] == dest) return true;
  }
  return false;
}

void IPRouteAdd(const std::string& iface, const std::string& dest, sys::ProcessRunner& runner) {
  runner.Run({"ip", "route", "add", dest, "dev", iface});
}

void IPRouteDelete(const std::string& iface, const std::string& dest, sys::ProcessRunner& runner) {
  if (runner.Run({"ip", "route", "delete", dest, "dev", iface}).ok())
    logging::Debugf("Route deleted for %s", dest);
}

namespace {

// A destination as the `ip` tool would read it; nullopt where the tool would refuse it.
std::optional<sys::IpPrefix> ParseDestination(const std::string& dest) {
  if (dest == "default") return sys::IpPrefix::Parse("0.0.0.0/0");
  return sys::IpPrefix::Parse(dest);
}

}  // namespace

Result<RouteReport> ApplyRoutePlan(const std::string& iface, const RoutePlan& plan) {
  auto idx = sys::LinkIndexByName(iface);
  if (!idx.ok()) return idx.error();
  auto routes = sys::ListRoutes(AF_INET, idx.value());
  if (!routes.ok()) return routes.error();

  std::set<std::string> listed;  // as `ip route list dev` prints them
  std::set<sys::IpPrefix> present;
  for (const auto& r : routes.value()) {
    listed.insert(r.dst ? IPRouteListForm(*r.dst) : "default");
    if (r.dst) present.insert(*r.dst);
  }
  std::vector<sys::RouteChange> changes;
  std::vector<std::string> texts;
  std::set<std::string> queued;
  auto queue = [&](bool add, const std::string& text, const sys::IpPrefix& dst) {
    std::string key = (add ? "+" : "-") + dst.ToString();
    if (!queued.insert(key).second) return;  // a repeat would only fail
    changes.push_back({add, dst});
    texts.push_back(text);
  };
  if (plan.wanted) {
    for (const auto& r : routes.value()) {
      if (!r.dst || r.dst->bits == 0) continue;  // "<nil>" never matches and cannot be deleted by name
      std::string text = r.dst->ToString();
      if (plan.wanted->count(text) == 0) queue(false, text, *r.dst);
    }
  }
  for (const auto& d : plan.remove) {
    if (listed.count(d) == 0) continue;
    if (auto dst = ParseDestination(d)) queue(false, d, *dst);
  }
  for (const auto& d : plan.ensure) {
    if (listed.count(d) != 0) continue;
    auto dst = ParseDestination(d);
    // A route the link has already ("a.b.c.d/32" is listed as "a.b.c.d") would only be refused.
    if (!dst || present.count(*dst) != 0) continue;
    // The listing that follows the adds would delete a route outside the wanted set again.
    if (plan.wanted && dst->family == AF_INET && dst->bits > 0 && plan.wanted->count(dst->ToString()) == 0)
      continue;
    queue(true, d, *dst);
  }
  RouteReport report;
  if (changes.empty()) return report;
  auto results = sys::ApplyRoutes(idx.value(), changes);
  if (!results.ok()) return results.error();
  for (size_t i = 0; i < changes.size(); ++i) {
    if (results.value()[i] != 0) continue;
    if (changes[i].add) {
      report.added.push_back(texts[i]);
    } else {
      logging::Debugf("Route deleted for %s", texts[i]);
      report.deleted.push_back(texts[i]);
    }
  }
  return report;
}

}  // namespace tavrolin::netwk
