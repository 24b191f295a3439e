// Registration of the mesh DNS responder with systemd-resolved over its D-Bus interface
// (org.freedesktop.resolve1): the tunnel link gets the responder as its DNS server and the mesh
// domain as a routing-only domain, so only mesh names are sent there. Nothing when resolved does
// not run.
#pragma once

#include <string>

#include "core/result.h"

namespace tavrolin::names {

// Whether org.freedesktop.resolve1 has an owner on the system bus.
bool ResolvedRunning();
// SetLinkDNS (ip), SetLinkDomains (~domain) and SetLinkDefaultRoute (false) for the link.
Status RegisterLink(int ifindex, const std::string& dns_ip, const std::string& domain);
// RevertLink: the link's DNS settings back to resolved's own.
Status RevertLink(int ifindex);

}  // namespace tavrolin::names
