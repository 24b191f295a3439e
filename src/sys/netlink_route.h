// rtnetlink: links by name or kind, the routes of a link, and route changes in one batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sys/wg_device.h"

namespace tavrolin::sys {

struct Route {
  int family = 0;
  std::optional<IpPrefix> dst;  // none for a default route
  int oif = 0;
  uint32_t table = 0;
  uint8_t type = 0;
  uint8_t scope = 0;
  uint8_t protocol = 0;
};

// The index of a link; "Link not found" when there is none of that name.
Result<int> LinkIndexByName(const std::string& name);
// Names of links whose kind (IFLA_INFO_KIND) is kind, such as "wireguard".
Result<std::vector<std::string>> LinksOfKind(const std::string& kind);
// Routes of the main table of one family through the link (every link when ifindex is 0).
Result<std::vector<Route>> ListRoutes(int family, int ifindex);

struct RouteChange {
  bool add = true;  // add like `ip route add DST dev LINK`, else delete like `ip route delete`
  IpPrefix dst;
};
// Applies all changes in one batch; the errno of each change in order (0 when it worked).
Result<std::vector<int>> ApplyRoutes(int ifindex, const std::vector<RouteChange>& changes);

}  // namespace tavrolin::sys
