// The agent's RPC service "Daemon": its method catalogue on the RPC server's method table.
#pragma once

#include "daemon/agent.h"
#include "models/config.h"
#include "rpc/server.h"

namespace tavrolin::daemon {

// Registers every Daemon.* method for agent on table.
void RegisterDaemonMethods(rpc::MethodTable& table, Agent& agent);

// Peers of the snapshot with handshakes from the tunnel cache and presence from the table.
std::vector<models::Peer> CurrentPeers(const models::Config& conf,
                                       const std::map<std::string, models::WgPeerState>& wg,
                                       const std::map<std::string, models::PeerInfo>& presence, Time now);

}  // namespace tavrolin::daemon
