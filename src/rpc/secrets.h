// Replies to callers that may not see secrets carry the configuration with its keys and tokens
// blanked (see CallContext::MaySeeSecrets).
#pragma once

#include "models/agent_state.h"
#include "models/config.h"

namespace tavrolin::rpc {

// Empties the WireGuard private key, the login token and the alert web hook's API key.
void BlankSecrets(models::Config& config);
// The same for the configuration inside an agent state, and its own token.
void BlankSecrets(models::AgentState& state);

}  // namespace tavrolin::rpc
