// Which Host values the site answers: a page loaded under another name (DNS rebinding: a name
// the visitor's browser resolved to this node) must not reach the site with the visitor's
// cookies and address. Only the node's own addresses and names count, with or without a port.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrolin::web {

// Asked for only when the Host value needs them: the names take the agent's configuration.
struct SiteNames {
  std::function<std::vector<std::string>()> names;      // host names, any case
  std::function<std::vector<std::string>()> addresses;  // IPv4 or IPv6 literals
};

// True when the Host header value names this node: "localhost", a loopback address, one of the
// addresses or names given; a port may follow (":88", "[::1]:88").
bool HostAllowed(const std::string& host, const SiteNames& own);

// The addresses of every local interface, as text.
std::vector<std::string> LocalAddresses();

}  // namespace tavrolin::web
