// The desktop program's bridge between its pages and the agent: a cache of the agent's state
// refreshed by a once-a-second poll, the methods the pages call, and the events sent to them.
// No GTK here: the shell hands in how events reach the pages and how the program quits.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "core/paths.h"
#include "core/result.h"
#include "models/agent_state.h"
#include "models/alert.h"
#include "models/config.h"
#include "relay/relay.h"
#include "rpc/rpcclient.h"

namespace tavrolin::app {

struct RelayFormData {
  std::string relayHost;
  std::string relayDestNames;  // destinations separated by commas
};

struct VersionInfo {
  std::string Version;
  std::string Build;
};

// Sends one event with its argument to the pages.
using EventSink = std::function<void(const std::string& name, const nlohmann::json& arg)>;

struct AppOptions {
  rpcclient::ClientInterface* rpc = nullptr;  // required
  EventSink emit;
  std::function<std::vector<std::string>()> load_log;
  std::function<void()> quit;
  // Opens a web address in the system browser (never inside the window).
  std::function<void(const std::string& url)> open_url;
  std::string log_source = config::AgentLogFile;
  relay::Resolver resolve = relay::SystemResolve;
  // The desktop user, named in the notice on a refused call; empty: this process's user.
  std::string user_name;
  // Polls in this first while after start are skipped (the program is still setting up).
  std::chrono::milliseconds startup_grace{100};
  std::chrono::milliseconds poll_interval{1000};
};

class App {
 public:
  explicit App(AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The configuration as the agent last reported it, as JSON, without keys or tokens.
  std::string Config();
  // The cache, without keys or tokens.
  models::AgentState GetAgentState();
  // Last handshake from the cached WireGuard peers; the zero time when unknown.
  timefmt::Time GetPeerLastContact(const std::string& public_key);
  std::vector<models::Alert> GetAlerts();  // newest first
  std::string LogSource();
  std::vector<std::string> LoadLog();
  void UpdateAlerts(const nlohmann::json& values);
  void UpdateRelays(const RelayFormData& form);
  void RelayHostEnable(bool enable, const std::string& name);
  // {"Authenticated": bool, "Error": "" | "login failed" | "agent unavailable"}, or
  // {"Authenticated": false, "Error": "not permitted", "Message": GroupNotice(user)} when the
  // agent refuses this user.
  nlohmann::json GoLogin(const models::Credentials& credentials);
  std::string GoAction(const std::string& action);
  bool GoLogout();
  VersionInfo GetVersionInfo();
  std::map<std::string, models::PeerInfo> GetPeersStatus();
  std::vector<models::Peer> GetPeersList();
  // One poll of Daemon.GetAgentState; true when the cache was refreshed and "dataUpdated" sent.
  bool PullAgentState();
  // Polls until stop is requested.
  void PollAgentState(std::stop_token stop);
  void Quit();

  // True once a poll has brought the agent's state (the shell's start-up visibility uses it).
  bool HasAgentState();
  bool Authenticated();

  // A page's call: method name and its arguments (a JSON array) to the JSON result.
  Result<nlohmann::json> Invoke(const std::string& method, const nlohmann::json& args);

 private:
  void Emit(const std::string& name, const nlohmann::json& arg);
  // Tells the pages (event "refused", the notice as its argument) when one of the agent's
  // answers was a refusal of this user; other failures stay in the log.
  void NoteRefusals(std::initializer_list<Status> outcomes);
  // The agent's current configuration (the base of every relay edit); the cache when the agent
  // does not answer.
  models::Config AgentConfig();

  AppOptions opts_;
  std::chrono::steady_clock::time_point started_;
  models::ConfigManager local_;  // in memory only: the program cannot read config.json
  client::AgentCalls calls_;

  std::mutex mu_;  // guards the cache below
  bool have_state_ = false;
  bool authenticated_ = false;
  std::string auth_token_;
  models::Config config_;
  std::vector<models::Peer> peers_;
  std::map<std::string, models::WgPeerState> wgpeers_;
  std::map<std::string, models::PeerInfo> peers_status_;
  models::AppState appstate_;
};

// What a user outside the operator group is told when the agent refuses a call: what they can
// see, what needs the group and how to join it.
std::string GroupNotice(const std::string& user);

void to_json(nlohmann::json& j, const VersionInfo& v);

}  // namespace tavrolin::app
