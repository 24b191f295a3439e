// Pieces shared by the screens' source files.
#pragma once

#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "models/app_state.h"
#include "screens/screens.h"

namespace tavrolin::screens::internal {

struct AppStateReply {
  models::AppState state;
  bool agent_up = false;
};
// Daemon.GetAppState; prints a call error on its own line.
AppStateReply GetAppState(Env& env);

// The internet check (HEAD requests, each with its time-out) on a thread of its own, so that it
// waits on the network while the screen waits on the agent. Up() waits for its answer; destroyed
// unasked, it stops the check and waits for its end.
class InternetCheck {
 public:
  explicit InternetCheck(const std::function<bool(std::stop_token)>& check);
  bool Up();

 private:
  std::future<bool> answer_;
  std::jthread thread_;  // last: stopped and joined before the future goes
};

// Daemon.GetCurrentPeers; empty when the agent cannot tell.
std::vector<models::Peer> CurrentPeers(Env& env);
// The search text occurs in the peer's address, DNS name, name or description.
bool Matches(const models::Peer& p, const std::string& search);
// The status screen's name and status columns for a peer ("ok", "loc ok", "rly ok", "-").
struct PeerRow {
  std::string name;
  std::string status;
};
PeerRow RowOf(const models::Peer& p);

}  // namespace tavrolin::screens::internal
