#include "models/agent_state.h"
#include "models/alert.h"
#include "models/app_state.h"
#include "models/config.h"
#include "models/peer_status.h"
#include "rpc/auth.h"
#include "rpc/registry.h"

namespace tavrolin::rpc {

void to_json(nlohmann::json& j, const Auth& v) {
  j = nlohmann::json{{"Username", v.Username}, {"IsAuth", v.IsAuth}, {"IsAdmin", v.IsAdmin}};
}

void from_json(const nlohmann::json& j, Auth& v) {
  if (!j.is_object()) throw std::invalid_argument("Auth is not an object");
  if (auto it = j.find("Username"); it != j.end() && !it->is_null()) v.Username = it->get<std::string>();
  if (auto it = j.find("IsAuth"); it != j.end() && !it->is_null()) v.IsAuth = it->get<bool>();
  if (auto it = j.find("IsAdmin"); it != j.end() && !it->is_null()) v.IsAdmin = it->get<bool>();
}

void RegisterTypes() {
  RegisterType<models::AgentState>("AgentState");
  RegisterType<models::AppState>("AppState");
  RegisterType<models::Config>("Config");
  RegisterType<models::Credentials>("Credentials");
  RegisterType<models::Peer>("Peer");
  RegisterType<models::Relay>("Relay");
  RegisterType<models::Wireguard>("Wireguard");
  RegisterType<models::Alert>("Alert");
  RegisterType<models::Alerts>("Alerts");
  RegisterList<models::Peer>("Peer");
  RegisterList<models::Relay>("Relay");
  RegisterList<models::Alert>("Alert");
  RegisterType<models::WgPeerState>("WgPeerState");
  RegisterMap<models::WgPeerState>("WgPeerState");
  RegisterMap<models::PeerInfo>("PeerInfo");
  RegisterType<Auth>("Auth");
}

}  // namespace tavrolin::rpc
