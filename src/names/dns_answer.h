// Answers to DNS queries for mesh names, from the name map: A records of full and short names,
// PTR records of mesh addresses, NXDOMAIN for everything else. Authoritative, never recursive:
// systemd-resolved sends only the mesh domain here.
#pragma once

#include <string>
#include <string_view>

#include "names/name_map.h"

namespace tavrolin::names {

// Seconds a resolver may keep an answer: short, as peers come and go with each sync.
inline constexpr uint32_t kDnsTtl = 5;

// The response datagram to one query datagram; empty when it must be dropped (too short, itself a
// response). A malformed question gets FORMERR, another opcode NOTIMP.
std::string AnswerQuery(std::string_view query, const tav_names_map& map);

}  // namespace tavrolin::names
