// The front ends' calls to the running agent: one argument map, one Daemon call over the agent
// socket, and the reply read back into the in-memory configuration where a login changes it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"
#include "models/config.h"
#include "rpc/rpcclient.h"

namespace tavrolin::client {

// A front end's view of the configuration and where it came from.
struct ConfigView {
  models::Config config;
  bool from_agent = false;
  std::string note;  // read from the file: why the agent was not asked (AgentNotRunning)
};

// The call failed because no agent answers on the socket (not running, or not reachable).
bool AgentUnreachable(const Error& err);
// The agent refused the call: only root and the operator group may change its state.
bool Refused(const Error& err);
// "Tavrolin Agent is not running" with the cause and how to start it.
Error AgentNotRunning(const Error& cause);

class AgentCalls {
 public:
  // `now` is the clock read when the agent cannot tell a time; screens pass their own.
  AgentCalls(rpcclient::ClientInterface& rpc, models::ConfigManager& config,
             std::function<timefmt::Time()> now = timefmt::Now)
      : rpc_(rpc), config_(config), now_(std::move(now)) {}

  // (authenticated, error). An empty password makes no call.
  Result<bool> LoginAgent(const std::string& username, const std::string& password);
  // Why the agent could not store the last login it accepted (empty when it stored it).
  const std::string& login_store_error() const { return login_store_error_; }
  // Checks credentials through the agent without changing this device's login.
  Result<bool> LoginEdgeUI(const std::string& username, const std::string& password);
  // The authenticated flag after the call: always false.
  bool Logout();
  // Last handshake of the peer; the current time when the agent cannot tell.
  timefmt::Time CheckLastContact(const std::string& public_key);
  // Success means the agent accepted the request, not that the sync finished.
  Status RunAgentSync();
  Status UpdateRelaysOnAgent(const std::vector<models::Relay>& relays);
  Status UpdateRelayOnAgent(bool enable);
  // Failures are logged; the error is returned too for callers that want it.
  Status TunnelControl(const std::string& command);
  Status TunnelAutoStart(bool value);
  // Logout with the outcome; only the success line is printed.
  Status LogoutAgent();

  // The tunnel's status word as the agent sees it (Daemon.GetAppState, open to every local
  // user): only root may open the device itself.
  Result<std::string> TunnelState();

  // The configuration as the running agent holds it (Daemon.GetConfig), with keys and tokens
  // blanked when this caller may not see them.
  Result<models::Config> GetConfig();
  // What a front end shows: the agent's configuration; config.json only when the agent is not
  // running and the file is readable; otherwise AgentNotRunning.
  Result<ConfigView> GetConfigView();

 private:
  rpcclient::ClientInterface& rpc_;
  models::ConfigManager& config_;
  std::function<timefmt::Time()> now_;
  std::string login_store_error_;
};

// The calls on the process's RPC client and configuration.
AgentCalls& Default();

}  // namespace tavrolin::client
