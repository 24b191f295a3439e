#include <algorithm>
#include <map>
#include <ostream>

#include "core/labels.h"
#include "logging/logging.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "util/text.h"

namespace tavrolin::screens {
namespace {
constexpr char kRow[] = "%-32s%41s%7s\n";

void PeerRows(Env& env, const std::string& search) {
  for (const auto& p : internal::CurrentPeers(env)) {
    if (!internal::Matches(p, search)) continue;
    internal::PeerRow row = internal::RowOf(p);
    *env.out << Sprintf(kRow, util::Ellipsis(row.name, 35), p.PrivateDNS, row.status);
  }
  *env.out << "\n";
}

void RelaySummary(Env& env, const std::vector<models::Relay>& relays) {
  std::vector<std::string> nodes;
  std::map<std::string, std::vector<std::string>> dests;
  bool any_active = false;
  for (const auto& r : relays) {
    any_active = any_active || r.Active;
    auto& list = dests[r.Node];
    if (list.empty() && std::find(nodes.begin(), nodes.end(), r.Node) == nodes.end()) nodes.push_back(r.Node);
    if (std::find(list.begin(), list.end(), r.Dest) == list.end()) list.push_back(r.Dest);
  }
  for (const auto& node : nodes) {
    *env.out << Sprintf(kRow, "Relay destinations via", node, any_active ? "on" : "off");
    std::string joined;
    for (const auto& d : dests[node]) joined += (joined.empty() ? "" : ", ") + d;
    *env.out << Sprintf("  %s\n", joined);
  }
}
}  // namespace

namespace internal {

bool Matches(const models::Peer& p, const std::string& search) {
  if (search.empty()) return true;
  for (const std::string* field : {&p.SecureIP, &p.PrivateDNS, &p.Name, &p.Description}) {
    if (field->find(search) != std::string::npos) return true;
  }
  return false;
}

std::vector<models::Peer> CurrentPeers(Env& env) {
  auto reply = env.rpc->ElevateCallAgent("Daemon.GetCurrentPeers", {});
  if (!reply.ok()) return {};
  auto peers = rpc::Get<std::vector<models::Peer>>(*reply, "Peers");
  return peers.ok() ? *peers : std::vector<models::Peer>{};
}

PeerRow RowOf(const models::Peer& p) {
  PeerRow row{p.Description.empty() ? p.Name : p.Description, "-"};
  if (!p.IsOnline) return row;
  if (p.IsLocal) {
    row.status = "loc ok";
  } else if (p.RelayHost) {
    row.status = "ok";
    row.name += " (relay host)";
  } else if (p.AllowedIPs.empty()) {
    row.status = "rly ok";
  } else {
    row.status = "ok";
  }
  return row;
}

}  // namespace internal

int Status(Env& env, const std::string& search) {
  internal::InternetCheck internet_check(env.internet_up);
  auto view = env.View();
  if (!view.ok()) {
    *env.out << view.error().message() << "\n";
    return kExitFailed;
  }
  const models::Config& conf = view->config;
  bool internet = internet_check.Up();
  bool logged_in = !conf.Username.empty() && conf.Authenticated;
  auto [state, agent_up] = internal::GetAppState(env);
  std::ostream& out = *env.out;

  std::string title = Sprintf("Tavrolin %s Status v%s  b%s", env.node_type, env.version, env.build);
  std::string account = logged_in ? Sprintf("Account: %s", conf.Username) : "not authenticated";
  out << Sprintf("%-45s%35s\n\n", title, account);
  bool tunnel_running = state.Tunnel == labels::StatusRunning;
  out << Sprintf(" %13s%-13v%13s%-13v%13s%-13v\n\n", "Agent: ", labels::RunningLabels[agent_up],
                 "Tunnels: ", labels::RunningLabels[tunnel_running],
                 "Internet: ", labels::OnlineLabels[internet]);

  if (state.Service == labels::StatusUnknown) {
    out << "*** The Tavrolin service is not installed\n\n";
  } else if (agent_up && !conf.Authenticated) {
    out << "*** No account information provided\n"
        << Sprintf("    usage: %s login [username]\n\n", env.program);
  } else if (agent_up && !internet) {
    out << "*** Internet connection lost\n\n";
  } else if (!agent_up) {
    out << "*** Tavrolin Agent is not running\n\n";
  }

  std::string hub = !tunnel_running ? "-" : (conf.Wireguard.Servers.empty() ? "off" : "on");
  out << Sprintf(kRow, conf.NodeName + " (this computer)", conf.Wireguard.PrivateDNS, hub);

  if (agent_up && tunnel_running) {
    PeerRows(env, search);
    RelaySummary(env, conf.Wireguard.Relays);
  }
  return agent_up && view->from_agent ? kExitOk : kExitFailed;
}

}  // namespace tavrolin::screens
