#include "rpc/secrets.h"

namespace tavrolin::rpc {

void BlankSecrets(models::Config& config) {
  config.Wireguard.PrivateKey.clear();
  config.AuthToken.clear();
  config.Alerts.APIKey.clear();
}

void BlankSecrets(models::AgentState& state) {
  BlankSecrets(state.Config);
  state.AuthToken.clear();
}

}  // namespace tavrolin::rpc
