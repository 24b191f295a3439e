// The "hosts" line of /etc/nsswitch.conf: the packages' maintainer scripts and "tavrolin install"
// put the module's word after "files" (before "dns") and take it out again on removal.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrolin::names {

inline constexpr char kNsswitchFile[] = "/etc/nsswitch.conf";
inline constexpr char kNssWord[] = "tavrolin";

// The text with "tavrolin" added to the hosts line: after "files" and its [action] when there is
// one, otherwise before "dns", otherwise at the end. Unchanged when the word is present or there
// is no hosts line. Every other byte stays as it was.
std::string AddToHostsLine(std::string_view text);
// The text with the word (and the one blank before it) taken out of the hosts line, so that
// adding and removing gives back the original bytes.
std::string RemoveFromHostsLine(std::string_view text);
// Whether the hosts line names the module.
bool HostsLineHasModule(std::string_view text);

// Rewrites the file in place when the edit changes it (it may be a bind mount or a symlink's
// target, so no rename); "changed" tells whether it did.
Result<bool> EditNsswitch(bool add, const std::string& path = kNsswitchFile);

}  // namespace tavrolin::names
