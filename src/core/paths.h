// Fixed file and socket locations of the agent and the desktop program.
#pragma once

#include <string>

#include "core/identity.h"

namespace tavrolin::config {

inline constexpr char ConfigDir[] = "/etc/tavrolin";
inline constexpr char LogDir[] = "/var/log/tavrolin";
inline constexpr char TmpDir[] = "/tmp";
inline constexpr char AgentLogFile[] = "/var/log/tavrolin/tavrolin.log";
inline constexpr char ConfigFile[] = "/etc/tavrolin/config.json";
inline constexpr char PeerStatusFile[] = "/etc/tavrolin/peer-status.json";
inline constexpr char AlertsFile[] = "/etc/tavrolin/alerts.json";
inline constexpr char AgentSocket[] = "/tmp/tavrolin-agent.sock";
inline constexpr char ClientSocket[] = "/tmp/tavrolin-client.sock";
inline constexpr char DefaultWgInterface[] = "twg0";
inline constexpr char WgStubFile[] = "/etc/tavrolin/twg0.conf";

// The desktop program's log: $HOME (read once) + "/tavrolin-ui.log".
const std::string& UILogFile();
// The same rule for a given HOME value (nullptr when unset).
std::string UILogFileFor(const char* home);

}  // namespace tavrolin::config
