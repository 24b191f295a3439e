#include "appbridge/app.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>

#include "core/identity.h"
#include "core/paths.h"
#include "logging/logging.h"
#include "models/json_codec.h"
#include "models/secrets.h"
#include "util/text.h"

namespace tavrolin::app {

using rpc::Map;
using rpc::Value;

std::string GroupNotice(const std::string& user) {
  return "Only root and members of the group \"tavrolin\" may sign in, start or stop the tunnel and "
         "change settings; every user of this computer can see the status. To join the group, run "
         "\"sudo tavrolin install\" as " +
         user + ", or have an administrator run \"usermod -aG tavrolin " + user +
         "\"; then log out and log in again.";
}

void to_json(nlohmann::json& j, const VersionInfo& v) {
  j = nlohmann::json{{"Version", v.Version}, {"Build", v.Build}};
}

App::App(AppOptions options)
    : opts_(std::move(options)),
      started_(std::chrono::steady_clock::now()),
      local_(std::string()),
      calls_(*opts_.rpc, local_) {
  if (opts_.user_name.empty()) {
    const struct passwd* pw = ::getpwuid(::geteuid());
    opts_.user_name = pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
  }
}

void App::Emit(const std::string& name, const nlohmann::json& arg) {
  if (opts_.emit) opts_.emit(name, arg);
}

void App::NoteRefusals(std::initializer_list<Status> outcomes) {
  for (const Status& s : outcomes) {
    if (!s.ok() && client::Refused(s.error())) {
      Emit("refused", GroupNotice(opts_.user_name));
      return;
    }
  }
}

bool App::PullAgentState() {
  if (std::chrono::steady_clock::now() - started_ < opts_.startup_grace) return false;
  auto result = opts_.rpc->ElevateCallAgent("Daemon.GetAgentState", {});
  Map reply;
  if (!result.ok()) {
    logging::Debugf("Error: could not get state data");
  } else {
    reply = std::move(*result);
  }

  std::lock_guard lock(mu_);
  // Each key in turn replaces its cached field; the first one missing (or of another type)
  // clears its field and ends the poll without an event.
  auto read = [&reply](const char* key, auto& field, const char* message) {
    using T = std::decay_t<decltype(field)>;
    auto v = rpc::Get<T>(reply, key);
    if (!v.ok()) {
      field = T{};
      logging::Debugf("%s", message);
      return false;
    }
    field = std::move(*v);
    return true;
  };
  if (!read("Authenticated", authenticated_, "Error: could not get state data")) return false;
  if (!read("AuthToken", auth_token_, "Error: could not get state data")) return false;
  if (!read("AppState", appstate_, "Error: could not get state data")) return false;
  if (!read("Peers", peers_, "Error: could not get peers")) return false;
  if (!read("WgPeers", wgpeers_, "Error: could not get wgpeers")) return false;
  if (!read("Config", config_, "Error: could not get config")) return false;
  // The in-memory document follows the agent, so the pages' login check agrees with its state.
  {
    std::unique_lock config_lock(local_.ConfigLock);
    *local_.GetConfigInstance() = config_;
  }
  have_state_ = true;
  Emit("dataUpdated", nullptr);
  return true;
}

void App::PollAgentState(std::stop_token stop) {
  logging::Debugf("Starting PollAgentState()...");
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    PullAgentState();
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, opts_.poll_interval, [] { return false; });
  }
}

bool App::HasAgentState() {
  std::lock_guard lock(mu_);
  return have_state_;
}

bool App::Authenticated() {
  std::lock_guard lock(mu_);
  return authenticated_;
}

std::string App::Config() {
  if (!HasAgentState()) {
    // The first page asks before the first poll: ask the agent now rather than send a
    // logged-in user to the sign-in page.
    auto reply = opts_.rpc->ElevateCallAgent("Daemon.GetAgentState", {});
    if (reply.ok()) {
      auto conf = rpc::Get<models::Config>(*reply, "Config");
      auto auth = rpc::Get<bool>(*reply, "Authenticated");
      if (conf.ok() && auth.ok()) {
        std::lock_guard lock(mu_);
        if (!have_state_) {
          config_ = *conf;
          authenticated_ = *auth;
        }
      }
    }
  }
  models::Config conf;
  {
    std::lock_guard lock(mu_);
    conf = config_;
    conf.Authenticated = authenticated_;
  }
  // Page script never sees a secret, whoever runs the program.
  models::BlankSecrets(conf);
  try {
    nlohmann::json j = conf;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n" << std::flush;
    return "{}";
  }
}

models::AgentState App::GetAgentState() {
  models::AgentState s;
  {
    std::lock_guard lock(mu_);
    s.Authenticated = authenticated_;
    s.AuthToken = auth_token_;
    s.AppState = appstate_;
    s.Peers = peers_;
    s.WgPeers = wgpeers_;
    s.PeersStatus = peers_status_;
    s.Config = config_;
    s.Servers = config_.Wireguard.Servers;
  }
  models::BlankSecrets(s);
  return s;
}

timefmt::Time App::GetPeerLastContact(const std::string& public_key) {
  std::lock_guard lock(mu_);
  auto it = wgpeers_.find(public_key);
  return it == wgpeers_.end() ? timefmt::ZeroTime() : it->second.LastHandshakeTime;
}

std::vector<models::Alert> App::GetAlerts() {
  auto reply = opts_.rpc->ElevateCallAgent("Daemon.GetAlerts", {});
  if (!reply.ok()) std::cout << reply.error().message() << "\n" << std::flush;
  auto alerts = reply.ok() ? rpc::Get<std::vector<models::Alert>>(*reply, "Alerts")
                           : Result<std::vector<models::Alert>>(Error("no reply"));
  if (!alerts.ok()) {
    logging::Debugf("Error: could not get alerts");
    return {};
  }
  std::vector<models::Alert> out = std::move(*alerts);
  std::stable_sort(out.begin(), out.end(),
                   [](const models::Alert& a, const models::Alert& b) { return a.Created > b.Created; });
  return out;
}

std::string App::LogSource() {
  return opts_.log_source;
}

std::vector<std::string> App::LoadLog() {
  return opts_.load_log ? opts_.load_log() : std::vector<std::string>{};
}

std::map<std::string, models::PeerInfo> App::GetPeersStatus() {
  auto reply = opts_.rpc->ElevateCallAgent("Daemon.GetPeersStatus", {});
  std::map<std::string, models::PeerInfo> status;
  if (reply.ok()) {
    if (auto v = rpc::Get<std::map<std::string, models::PeerInfo>>(*reply, "Peers"); v.ok())
      status = *v;
    else
      logging::Debugf("Error: could not get peers status");
  } else {
    logging::Debugf("Error: could not get peers status");
  }
  std::lock_guard lock(mu_);
  peers_status_ = status;
  return status;
}

std::vector<models::Peer> App::GetPeersList() {
  std::vector<models::Peer> peers;
  if (auto reply = opts_.rpc->ElevateCallAgent("Daemon.GetCurrentPeers", {}); reply.ok()) {
    peers = rpc::Get<std::vector<models::Peer>>(*reply, "Peers").value_or(std::vector<models::Peer>{});
  }
  std::map<std::string, models::PeerInfo> status;
  if (auto reply = opts_.rpc->ElevateCallAgent("Daemon.GetPeersStatus", {}); reply.ok()) {
    status = rpc::Get<std::map<std::string, models::PeerInfo>>(*reply, "Peers")
                 .value_or(std::map<std::string, models::PeerInfo>{});
  }
  for (auto& p : peers) {
    auto it = status.find(p.NodeID);
    if (it != status.end() && it->second.IsOnline) p.IsOnline = true;
  }
  return peers;
}

VersionInfo App::GetVersionInfo() {
  return VersionInfo{config::Version(), config::Build()};
}

void App::Quit() {
  if (opts_.quit) opts_.quit();
}

}  // namespace tavrolin::app
