#include "client/client.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

#include "core/text.h"
#include "logging/logging.h"
#include "models/app_state.h"

namespace tavrolin::client {
namespace {

using rpc::Map;
using rpc::Value;

// A server that answers with an HTML page instead of JSON shows up as a JSON syntax error.
Error LoginError(const Error& err, const std::string& server) {
  if (err.Contains("invalid character")) return Errorf("failed to contact server %s", server);
  return err;
}

bool ReadAuthenticated(const Map& reply) {
  return rpc::Get<bool>(reply, "Authenticated").value_or(false);
}

}  // namespace

Result<bool> AgentCalls::LoginAgent(const std::string& username, const std::string& password) {
  const models::Config cfg = config_.GetConfigCopyClient();
  if (password.empty()) {
    logging::Debugf("User is not authenticated.");
    return false;
  }
  auto reply = rpc_.ElevateCallAgent("Daemon.LoginCentral",
                                     {{"Username", Value(username)}, {"Password", Value(password)}});
  if (!reply.ok()) {
    Error err = LoginError(reply.error(), cfg.ConfigServer);
    logging::Debugf("login failed: %v", err);
    return err;
  }
  const bool authenticated = ReadAuthenticated(*reply);
  login_store_error_ = rpc::Get<std::string>(*reply, "StoreError").value_or("");
  if (authenticated) {
    {
      std::unique_lock lock(config_.ConfigLock);
      models::Config* live = config_.GetConfigInstance();
      live->Username = username;
      live->AuthToken = rpc::Get<std::string>(*reply, "AuthToken").value_or("");
      live->Authenticated = true;
    }
    logging::Debugf("login successful for: %s", username);
  } else {
    logging::Debugf("login failed for: %s", username);
  }
  return authenticated;
}

Result<bool> AgentCalls::LoginEdgeUI(const std::string& username, const std::string& password) {
  if (password.empty()) return Error("password required");
  const models::Config cfg = config_.GetConfigCopyClient();
  auto reply = rpc_.ElevateCallAgent("Daemon.LoginCentral", {{"Username", Value(username)},
                                                             {"Password", Value(password)},
                                                             {"Account", Value(cfg.AccountID)},
                                                             {"Role", Value("Tech")},
                                                             {"AuthOnly", Value(true)}});
  if (!reply.ok()) {
    Error err = LoginError(reply.error(), cfg.ConfigServer);
    logging::Debugf("login failed: %v", err);
    return err;
  }
  const bool authenticated = ReadAuthenticated(*reply);
  logging::Debugf(authenticated ? "login successful" : "login failed");
  return authenticated;
}

bool AgentCalls::Logout() {
  Status s = LogoutAgent();
  if (!s.ok()) std::cout << s.error().message() << "\n" << std::flush;
  return false;
}

timefmt::Time AgentCalls::CheckLastContact(const std::string& public_key) {
  auto reply = rpc_.ElevateCallAgent("Daemon.GetPeerLastContact", {{"PublicKey", Value(public_key)}});
  if (!reply.ok()) {
    std::cout << reply.error().message() << "\n" << std::flush;
    return now_();
  }
  auto last = rpc::Get<timefmt::Time>(*reply, "LastContact");
  if (!last.ok()) {
    logging::Debugf("Error: could not get last contact time");
    return now_();
  }
  return *last;
}

Status AgentCalls::RunAgentSync() {
  auto reply = rpc_.ElevateCallAgent("Daemon.RunAgentTask", {{"Task", Value("sync")}});
  if (!reply.ok()) return reply.error();
  return Ok();
}

Status AgentCalls::UpdateRelaysOnAgent(const std::vector<models::Relay>& relays) {
  auto reply = rpc_.ElevateCallAgent("Daemon.SetRelays", {{"Relays", Value::Of(relays)}});
  if (!reply.ok()) {
    logging::Debugf("Daemon.SetRelays failed, trying to send data");
    return reply.error();
  }
  return Ok();
}

Status AgentCalls::UpdateRelayOnAgent(bool enable) {
  auto reply = rpc_.ElevateCallAgent("Daemon.SetRelay", {{"Relay", Value(enable)}});
  if (!reply.ok()) {
    logging::Debugf("Daemon.SetRelay failed, trying to send data");
    return reply.error();
  }
  return Ok();
}

Status AgentCalls::TunnelControl(const std::string& command) {
  const std::string lower = text::ToLower(command);
  auto reply = rpc_.ElevateCallAgent("Daemon.TunnelControl", {{"Command", Value(lower)}});
  if (!reply.ok()) {
    logging::Debugf("tunnel stop: %v", reply.error());
    return reply.error();
  }
  return Ok();
}

Status AgentCalls::TunnelAutoStart(bool value) {
  auto reply = rpc_.ElevateCallAgent("Daemon.TunnelAutoStart", {{"Value", Value(value)}});
  if (!reply.ok()) {
    logging::Debugf("autostart: %v", reply.error());
    return reply.error();
  }
  return Ok();
}

Result<std::string> AgentCalls::TunnelState() {
  auto reply = rpc_.ElevateCallAgent("Daemon.GetAppState", {});
  if (!reply.ok()) return reply.error();
  auto state = rpc::Get<models::AppState>(*reply, "AppState");
  if (!state.ok()) return Error("Daemon.GetAppState: reply without state");
  return state->Tunnel;
}

AgentCalls& Default() {
  static AgentCalls calls(rpcclient::DefaultClient(), models::GetConfigManagerClient());
  return calls;
}

}  // namespace tavrolin::client
