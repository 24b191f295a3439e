// "status --json": the status screen's state as one document for scripts. Keys are fixed and
// only listed fields go in, so no key or token can slip into it.
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "core/labels.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"

namespace tavrolin::screens {
namespace {
using Doc = nlohmann::ordered_json;

Doc TimeOrNull(timefmt::Time t) {
  return timefmt::IsZero(t) ? Doc(nullptr) : Doc(timefmt::FormatRFC3339(t, timefmt::Zone::UTC));
}

Doc PeerDoc(const models::Peer& p) {
  internal::PeerRow row = internal::RowOf(p);
  return Doc{{"name", p.Name},
             {"description", p.Description},
             {"private_dns", p.PrivateDNS},
             {"secure_ip", p.SecureIP},
             {"allowed_ips", p.AllowedIPs},
             {"node_type", p.NodeType},
             {"online", p.IsOnline},
             {"local", p.IsLocal},
             {"relay_host", p.RelayHost},
             {"status", row.status},
             {"last_handshake", TimeOrNull(p.LastHandshake)},
             {"last_contact", TimeOrNull(p.LastContact)}};
}

Doc Identity(const Env& env) {
  return Doc{{"version", env.version}, {"build", env.build}, {"node_type", env.node_type}};
}

int Print(Env& env, const Doc& doc, int status) {
  *env.out << doc.dump(2) << "\n";
  return status;
}
}  // namespace

int StatusJSON(Env& env, const std::string& search) {
  Doc doc = Identity(env);
  internal::InternetCheck internet_check(env.internet_up);
  auto view = env.View();
  if (!view.ok()) {
    doc["agent"] = labels::StatusStopped;
    doc["error"] = view.error().message();
    return Print(env, doc, kExitFailed);
  }
  const models::Config& conf = view->config;
  bool internet = internet_check.Up();
  // Call errors go into the document, not in front of it.
  std::ostream* screen_out = env.out;
  std::ostringstream discard;
  env.out = &discard;
  auto [state, agent_up] = internal::GetAppState(env);
  std::vector<models::Peer> peers;
  bool tunnel_running = state.Tunnel == labels::StatusRunning;
  if (agent_up && tunnel_running) peers = internal::CurrentPeers(env);
  env.out = screen_out;

  doc["agent"] = labels::RunningLabels[agent_up];
  doc["service"] = state.Service;
  doc["tunnel"] = labels::RunningLabels[tunnel_running];
  doc["internet"] = labels::OnlineLabels[internet];
  doc["source"] = view->from_agent ? "agent" : "file";
  doc["account"] = {{"username", conf.Authenticated ? conf.Username : ""},
                    {"authenticated", conf.Authenticated}};
  doc["node"] = {{"name", conf.NodeName},
                 {"private_dns", conf.Wireguard.PrivateDNS},
                 {"secure_ip", conf.Wireguard.SecureIP},
                 {"public_key", conf.Wireguard.PublicKey},
                 {"local_endpoint", conf.Wireguard.LocalEndpoint},
                 {"hub", !tunnel_running ? "-" : (conf.Wireguard.Servers.empty() ? "off" : "on")},
                 {"relay_host", conf.Wireguard.RelayHost},
                 {"auto_start", conf.AutoStart}};
  doc["peers"] = Doc::array();
  for (const auto& p : peers) {
    if (internal::Matches(p, search)) doc["peers"].push_back(PeerDoc(p));
  }
  doc["relays"] = Doc::array();
  for (const auto& r : conf.Wireguard.Relays) {
    doc["relays"].push_back({{"node", r.Node}, {"dest", r.Dest}, {"subnet", r.Subnet}, {"active", r.Active}});
  }
  int status = agent_up && view->from_agent ? kExitOk : kExitFailed;
  if (status != kExitOk) {
    doc["error"] = view->from_agent ? std::string("Tavrolin Agent is not running") : view->note;
  }
  return Print(env, doc, status);
}

}  // namespace tavrolin::screens
