// idserver_peer_agent --node-id ID --name NAME --peer NODEID,GUID,LANIP,TUNNELIP,TYPE [...]
// Writes the node's config.json (own GUID from the device identity), serves the identity
// listener on its fixed port and, once a second, probes its peers and recalculates presence the
// way each sync does. Prints "reach KEY REACHABLE LOCAL" after every round; runs until killed.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "idserver/id_server.h"
#include "idserver/presence.h"
#include "idserver/probes.h"
#include "logging/logging.h"
#include "models/config.h"

using namespace tavrolin;

int main(int argc, char** argv) {
  std::string node_id, name;
  std::vector<models::Peer> peers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--node-id") node_id = value;
    if (flag == "--name") name = value;
    if (flag == "--peer") {
      std::vector<std::string> f;
      std::stringstream in(value);
      for (std::string part; std::getline(in, part, ',');) f.push_back(part);
      f.resize(5);
      models::Peer p;
      p.NodeID = f[0];
      p.GUID = f[1];
      p.LocalIP = f[2];
      p.SecureIP = f[3];
      p.NodeType = f[4];
      p.PublicKey = "key-" + f[0];
      peers.push_back(p);
    }
  }
  logging::SetLevel(logging::Level::Debug);

  models::ConfigManager& manager = models::GetConfigManager();
  {
    std::unique_lock lock(manager.ConfigLock);
    models::Config* c = manager.GetConfigInstance();
    c->NodeID = node_id;
    c->NodeName = name;
    c->Wireguard.Peers = peers;
    c->Alerts.NodeTypes = "Client,EdgeNode";
    if (Status s = manager.SaveWhileLocked(); !s.ok()) {
      std::fprintf(stderr, "saving config: %s\n", s.error().what());
      return 1;
    }
  }
  std::thread([] { idserver::HostIDServer(); }).detach();

  for (;;) {
    const models::Config conf = models::GetConfigCopy();
    std::vector<idserver::ProbeTarget> targets;
    for (const models::Peer& p : conf.Wireguard.Peers) {
      targets.push_back({p.PublicKey, p.LocalIP, p.SecureIP, p.GUID, p.MACs});
    }
    const auto maps = idserver::ReachableHostMap(targets, {conf.GUID, conf.NodeID});
    idserver::CalcPeersOnlineStatus();
    models::GetPeerStatus().Flush();
    models::GetAlerts().Flush();
    for (const auto& [key, ok] : maps.first) {
      std::printf("reach %s %s %s\n", key.c_str(), ok ? "true" : "false",
                  maps.second.at(key) ? "true" : "false");
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
