// The alert list and the alert hook settings.
#include <algorithm>
#include <ostream>

#include "logging/logging.h"
#include "models/alert.h"
#include "models/secrets.h"
#include "screens/screens.h"
#include "util/text.h"

namespace tavrolin::screens {

int Alerts(Env& env, const std::string& search) {
  auto reply = env.rpc->ElevateCallAgent("Daemon.GetAlerts", {});
  if (!reply.ok()) {
    logging::Debugf("Error: could not get alerts");
    // An empty list would read as "no alerts"; say why there is none.
    const Error& err = reply.error();
    *env.out << (client::AgentUnreachable(err) ? client::AgentNotRunning(err) : err).message() << "\n";
    return kExitFailed;
  }
  auto list = rpc::Get<std::vector<models::Alert>>(*reply, "Alerts");
  if (!list.ok()) {
    logging::Debugf("Error: could not get alerts");
    return kExitOk;
  }
  std::vector<models::Alert> alerts = *list;
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const models::Alert& a, const models::Alert& b) { return a.Created > b.Created; });
  for (const auto& a : alerts) {
    if (!search.empty() && a.Short.find(search) == std::string::npos) continue;
    *env.out << Sprintf("%-60s %s\n", a.Short, timefmt::FormatDateTime(a.Created));
  }
  return kExitOk;
}

tavrolin::Status UpdateAlertsConfig(Env& env, bool enabled, const std::string& url, const std::string& apikey,
                                    const std::string& types) {
  models::Alerts a;
  a.Enabled = enabled;
  a.URL = url;
  a.APIKey = apikey;
  a.NodeTypes = types;
  auto reply = env.rpc->ElevateCallAgent("Daemon.UpdateAlerts", {{"Alerts", rpc::Value::Of(a)}});
  if (reply.ok()) return Ok();
  const Error& err = reply.error();
  if (!client::Refused(err)) *env.out << "calling Agent.RunUpdateAlerts: " << err.message() << "\n";
  if (client::AgentUnreachable(err)) *env.out << client::AgentNotRunning(err).message() << "\n";
  return reply.error();
}

tavrolin::Status AlertsWebhook(Env& env, const std::vector<std::string>& args) {
  std::string sub = args.size() > 1 ? util::ToLower(args[1]) : "";
  bool has_value = args.size() > 2;
  std::string value = has_value ? args[2] : "";
  if (sub == "help") {
    *env.err << "Alerts Webhook Config\n"
                "usage: tavrolin <commands> ... where <commands> are:\n"
                "  alerts-webhook enable,disable        Enable/Disable the feature ...\n"
                "  alerts-webhook url <url>             Set the webhook URL\n"
                "  alerts-webhook apikey <apikey>       Set the webhook API Key (optional)\n"
                "  alerts-webhook type <type>           Set the device type(s) to send. e.g. Client\n"
                "  alerts-webhook help                  This help\n"
             << "\n";
    return Ok();
  }
  // Every change starts from the agent's stored settings and replaces only the one asked for.
  auto view = env.View();
  if (!view.ok()) {
    *env.out << view.error().message() << "\n";
    return view.error();
  }
  const models::Alerts& cur = view->config.Alerts;
  if (sub == "enable" || sub == "disable") {
    return UpdateAlertsConfig(env, sub == "enable", cur.URL, cur.APIKey, cur.NodeTypes);
  }
  if (sub == "url" && has_value)
    return UpdateAlertsConfig(env, cur.Enabled, value, cur.APIKey, cur.NodeTypes);
  if (sub == "apikey" && has_value)
    return UpdateAlertsConfig(env, cur.Enabled, cur.URL, value, cur.NodeTypes);
  if (sub.rfind("type", 0) == 0 && has_value) {
    return UpdateAlertsConfig(env, cur.Enabled, cur.URL, cur.APIKey, value);
  }
  // Secrets show only whether one is set.
  models::Alerts shown = cur;
  models::BlankSecrets(shown, "(hidden)");
  std::ostream& out = *env.out;
  out << "Alerts Webhook Config\n";
  out << Sprintf("  %-8s: %v\n", "Enabled", shown.Enabled);
  out << Sprintf("  %-8s: %s\n", "URL", shown.URL);
  out << Sprintf("  %-8s: %s\n", "API Key", shown.APIKey);
  out << Sprintf("  %-8s: %s\n", "Type(s)", shown.NodeTypes);
  if (!view->from_agent) {
    out << view->note << "\n";
    return Error(view->note);
  }
  return Ok();
}

}  // namespace tavrolin::screens
