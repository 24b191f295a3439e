// The alert list and the alert hook settings.
#include <algorithm>
#include <ostream>

#include "logging/logging.h"
#include "models/alert.h"
#include "screens/screens.h"
#include "util/text.h"

namespace tavrolin::screens {

void Alerts(Env& env, const std::string& search) {
  auto reply = env.rpc->ElevateCallAgent("Daemon.GetAlerts", {});
  if (!reply.ok()) {
    logging::Debugf("Error: could not get alerts");
    return;
  }
  auto list = rpc::Get<std::vector<models::Alert>>(*reply, "Alerts");
  if (!list.ok()) {
    logging::Debugf("Error: could not get alerts");
    return;
  }
  std::vector<models::Alert> alerts = *list;
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const models::Alert& a, const models::Alert& b) { return a.Created > b.Created; });
  for (const auto& a : alerts) {
    if (!search.empty() && a.Short.find(search) == std::string::npos) continue;
    *env.out << Sprintf("%-60s %s\n", a.Short, timefmt::FormatDateTime(a.Created));
  }
}

void UpdateAlertsConfig(Env& env, bool enabled, const std::string& url, const std::string& apikey,
                        const std::string& types) {
  models::Alerts a;
  a.Enabled = enabled;
  a.URL = url;
  a.APIKey = apikey;
  a.NodeTypes = types;
  auto reply = env.rpc->ElevateCallAgent("Daemon.UpdateAlerts", {{"Alerts", rpc::Value::Of(a)}});
  if (!reply.ok()) *env.out << "calling Agent.RunUpdateAlerts: " << reply.error().message() << "\n";
}

void AlertsWebhook(Env& env, const std::vector<std::string>& args) {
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
    return;
  }
  models::Alerts cur = env.ConfigCopy().Alerts;
  if (sub == "enable" || sub == "disable") {
    UpdateAlertsConfig(env, sub == "enable", cur.URL, cur.APIKey, cur.NodeTypes);
  } else if (sub == "url" && has_value) {
    UpdateAlertsConfig(env, cur.Enabled, value, cur.APIKey, cur.NodeTypes);
  } else if (sub == "apikey" && has_value) {
    UpdateAlertsConfig(env, cur.Enabled, cur.URL, value, cur.NodeTypes);
  } else if (sub.rfind("type", 0) == 0 && has_value) {
    UpdateAlertsConfig(env, cur.Enabled, cur.URL, cur.APIKey, value);
  } else {
    std::ostream& out = *env.out;
    out << "Alerts Webhook Config\n";
    out << Sprintf("  %-8s: %v\n", "Enabled", cur.Enabled);
    out << Sprintf("  %-8s: %s\n", "URL", cur.URL);
    // The key is a secret: show only whether one is set.
    out << Sprintf("  %-8s: %s\n", "API Key", cur.APIKey.empty() ? "" : "(hidden)");
    out << Sprintf("  %-8s: %s\n", "Type(s)", cur.NodeTypes);
  }
}

}  // namespace tavrolin::screens
