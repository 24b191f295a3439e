// The bridge methods that ask the agent to act.
#include <iostream>
#include <sstream>

#include "appbridge/app.h"
#include "logging/logging.h"
#include "models/json_codec.h"
#include "util/text.h"

namespace tavrolin::app {

using rpc::Map;
using rpc::Value;

namespace {

// Keys from the pages are matched without regard to case.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::ToLower(it.key()) == util::ToLower(name)) return &it.value();
  }
  return nullptr;
}

Result<models::Alerts> AlertsFromJSON(const nlohmann::json& values) {
  models::Alerts a;
  if (!values.is_object())
    return Error("json: cannot unmarshal " + std::string(values.type_name()) + " into Alerts");
  auto text = [&](const char* key, std::string& out) -> Status {
    const nlohmann::json* v = FindKey(values, key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Errorf("json: cannot unmarshal %s into Alerts.%s", v->type_name(), key);
    out = v->get<std::string>();
    return Ok();
  };
  if (const nlohmann::json* v = FindKey(values, "Enabled"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Errorf("json: cannot unmarshal %s into Alerts.Enabled", v->type_name());
    a.Enabled = v->get<bool>();
  }
  if (Status s = text("URL", a.URL); !s) return s.error();
  if (Status s = text("APIKey", a.APIKey); !s) return s.error();
  if (Status s = text("Types", a.NodeTypes); !s) return s.error();
  return a;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

models::Config App::AgentConfig() {
  auto reply = opts_.rpc->ElevateCallAgent("Daemon.GetConfig", {});
  if (reply.ok()) {
    if (auto text = rpc::Get<std::string>(*reply, "config"); text.ok()) {
      models::Config conf;
      if (models::DecodeConfigOver(*text, conf).ok()) return conf;
    }
  }
  std::lock_guard lock(mu_);
  return config_;
}

void App::UpdateAlerts(const nlohmann::json& values) {
  auto alerts = AlertsFromJSON(values);
  if (!alerts.ok()) {
    std::cout << "Error unmarshalling JSON into Alerts struct: " << alerts.error().message() << "\n"
              << std::flush;
    return;
  }
  auto reply = opts_.rpc->ElevateCallAgent("Daemon.UpdateAlerts", {{"Alerts", Value::Of(*alerts)}});
  if (!reply.ok()) {
    std::cout << "calling Agent.RunUpdateAlerts " << reply.error().message() << "\n" << std::flush;
    NoteRefusals({reply.error()});
  }
}

void App::UpdateRelays(const RelayFormData& form) {
  logging::Debugf("Updating relays: %s", form.relayHost);
  models::Config conf = AgentConfig();
  Status sent = Ok();
  auto send = [this, &sent](const std::vector<models::Relay>& relays) {
    Status s = calls_.UpdateRelaysOnAgent(relays);
    if (!s.ok()) sent = s;
    return s;
  };
  std::ostringstream out;
  relay::AddRelay(conf, "none", {}, send, out, opts_.resolve);
  relay::AddRelay(conf, form.relayHost, SplitCommas(form.relayDestNames), send, out, opts_.resolve);
  logging::Debugf("%s", out.str());
  NoteRefusals({sent, calls_.RunAgentSync()});
}

void App::RelayHostEnable(bool enable, const std::string& name) {
  models::Config conf = AgentConfig();
  Status sent = Ok();
  relay::RelayHostEnableClient(conf, enable, name, [this, &sent](const std::vector<models::Relay>& relays) {
    Status s = calls_.UpdateRelaysOnAgent(relays);
    if (!s.ok()) sent = s;
    return s;
  });
  NoteRefusals({sent, calls_.RunAgentSync()});
}

nlohmann::json App::GoLogin(const models::Credentials& credentials) {
  const std::string name = util::ToLower(credentials.Username);
  auto result = calls_.LoginAgent(name, credentials.Password);
  std::string error;
  bool authenticated = false;
  if (!result.ok() && client::Refused(result.error())) {
    // The agent runs and answers; this user may only read its state.
    logging::Debugf("login refused: %s", result.error().message());
    return nlohmann::json{
        {"Authenticated", false}, {"Error", "not permitted"}, {"Message", GroupNotice(opts_.user_name)}};
  } else if (!result.ok()) {
    std::lock_guard lock(mu_);
    authenticated_ = false;
    auth_token_.clear();
    logging::Debugf("connection failed... %s", result.error().message());
    error = "agent unavailable";
  } else if (*result) {
    authenticated = true;
    logging::Debugf("%s is authenticated...", name);
    std::lock_guard lock(mu_);
    authenticated_ = true;
  } else {
    std::lock_guard lock(mu_);
    auth_token_.clear();
    logging::Debugf("login failed...");
    error = "login failed";
  }
  return nlohmann::json{{"Authenticated", authenticated}, {"Error", error}};
}

bool App::GoLogout() {
  calls_.Logout();
  return false;
}

std::string App::GoAction(const std::string& action) {
  logging::Debugf("handling: %s", action);
  auto tunnel = [this](const char* command) {
    logging::Debugf("Sending Tunnel: %s", command);
    auto r = opts_.rpc->ElevateCallAgent("Daemon.TunnelControl", {{"Command", Value(command)}});
    if (!r.ok()) NoteRefusals({r.error()});
  };
  auto autostart = [this](bool on) {
    logging::Debugf(on ? "Sending AutoStart: on" : "Sending AutoStart: off");
    auto r = opts_.rpc->ElevateCallAgent("Daemon.TunnelAutoStart", {{"Value", Value(on)}});
    if (!r.ok()) {
      logging::Debugf("Error: could not set autostart %v", r.error());
      NoteRefusals({r.error()});
    }
  };
  if (action == "logout") {
    Status out = calls_.LogoutAgent();
    if (!out.ok()) std::cout << out.error().message() << "\n" << std::flush;
    NoteRefusals({out});
    std::lock_guard lock(mu_);
    authenticated_ = false;
    auth_token_.clear();
  } else if (action == "tunnelstop") {
    tunnel("stop");
  } else if (action == "tunnelstart") {
    tunnel("start");
  } else if (action == "autostarton") {
    autostart(true);
  } else if (action == "autostartoff") {
    autostart(false);
  } else {
    logging::Debugf("Settings: unknown action: %s", action);
  }
  return action;
}

}  // namespace tavrolin::app
