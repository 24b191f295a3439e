// Pieces shared by the screens' source files.
#pragma once

#include "models/app_state.h"
#include "screens/screens.h"

namespace tavrolin::screens::internal {

struct AppStateReply {
  models::AppState state;
  bool agent_up = false;
};
// Daemon.GetAppState; prints a call error on its own line.
AppStateReply GetAppState(Env& env);

}  // namespace tavrolin::screens::internal
