// Mesh names: the map of full and short names to mesh addresses that the agent keeps in
// /run/tavrolin/names for the NSS module (libnss_tavrolin.so.2), and the publisher the daemon
// calls when the peers or the tunnel change.
//
// A file, not a query to the agent: the C library asks the module inside every program that
// resolves a name, and a program must never wait on an agent that is stopped, busy or gone. A
// stopped agent leaves no file, and a missing file answers nothing at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "models/config.h"
#include "names/name_map.h"

namespace tavrolin::names {

inline constexpr char kMapFile[] = TAV_NAMES_MAP_FILE;

struct Entry {
  std::string full;  // NAME.ACCOUNT.DOMAIN (a hub: NAME.DOMAIN), lower case
  std::string ip;    // dotted IPv4 mesh address
  bool operator==(const Entry&) const = default;
};

// The mesh domain of this node: its own private DNS name without the node and account labels;
// empty when that name has fewer than three labels.
std::string MeshDomain(const models::Config& conf);

// This node, its peers and its hub servers that have a full name under the domain and an IPv4
// mesh address; the rest is left out.
std::vector<Entry> EntriesFor(const models::Config& conf);

// The map file's bytes: every full name, and every short name (the first label) that belongs to
// one full name only.
std::string EncodeMap(const std::vector<Entry>& entries, std::string_view domain);

// Writes the map for conf (root-owned, 0644, renamed over the old one); removes it when conf
// has no domain. The directory is made when missing.
Status Publish(const models::Config& conf, const std::string& path = kMapFile);
// Removes the map: the node answers no mesh names (logged out, tunnel stopped).
Status Withdraw(const std::string& path = kMapFile);

}  // namespace tavrolin::names
