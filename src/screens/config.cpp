// The settings overview ("about").
#include <ostream>

#include "client/client.h"
#include "core/labels.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "util/text.h"

namespace tavrolin::screens {

int Config(Env& env) {
  auto view = env.View();
  if (!view.ok()) {
    *env.out << view.error().message() << "\n";
    return kExitFailed;
  }
  const models::Config& conf = view->config;
  bool internet = env.internet_up({});
  // The agent blanks the token for callers that may not see it; the login is still there.
  bool has_token = !conf.AuthToken.empty() || view->from_agent;
  std::string user =
      conf.Authenticated && has_token && !conf.Username.empty() ? conf.Username : "not authenticated";
  auto [state, agent_up] = internal::GetAppState(env);

  std::string last_contact = "never";
  std::string broker;
  if (!conf.Wireguard.Servers.empty()) {
    client::AgentCalls calls(*env.rpc, *env.config, env.now);
    last_contact = util::Timeago(calls.CheckLastContact(conf.Wireguard.Servers[0].PublicKey), env.now());
    broker = conf.Wireguard.Servers[0].PrivateDNS;
  }

  std::ostream& out = *env.out;
  constexpr char kRow[] = "%15s: %v\n";
  out << Sprintf("Tavrolin Network Control v%s\n", env.version);
  out << Sprintf(kRow, "Username", user);
  out << Sprintf(kRow, "Tunnel Name", conf.Wireguard.PrivateDNS);
  out << Sprintf(kRow, "Secure IP", conf.Wireguard.SecureIP);
  out << Sprintf(kRow, "Config Broker", broker);
  out << Sprintf(kRow, "Last Contact", last_contact);
  out << Sprintf(kRow, "Account Server", conf.ConfigServer);
  out << Sprintf(kRow, "Public Key", conf.Wireguard.PublicKey);
  out << Sprintf(kRow, "Local Endpoint", conf.Wireguard.LocalEndpoint);
  out << Sprintf(kRow, "Node Type", env.node_type);
  out << Sprintf(kRow, "Relay Hosting", labels::EnabledLabels[conf.Wireguard.RelayHost]);
  if (conf.Wireguard.Relays.empty()) {
    out << Sprintf(kRow, "Relay Routes", "none");
  }
  for (size_t i = 0; i < conf.Wireguard.Relays.size(); ++i) {
    const auto& r = conf.Wireguard.Relays[i];
    out << Sprintf(kRow, i == 0 ? "Relay Routes" : "", Sprintf("%s -> %s", r.Dest, r.Node));
  }
  out << Sprintf(kRow, "Tunnel", state.Tunnel);
  out << Sprintf(kRow, "Internet", labels::ConnectedLabels[internet]);
  out << Sprintf(kRow, "AutoStart", labels::EnabledLabels[conf.AutoStart]);
  out << Sprintf("%15s: %s\n", "Version", env.version);
  out << Sprintf("%15s: %s\n", "Build", env.build);
  if (!view->from_agent) out << view->note << "\n";
  return agent_up && view->from_agent ? kExitOk : kExitFailed;
}

}  // namespace tavrolin::screens
