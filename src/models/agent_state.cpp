#include "models/agent_state.h"

#include "models/field_table.h"
#include "models/secrets.h"

namespace tavrolin::models {
namespace {

using fields::F;

constexpr auto kWgPeerState = fields::Table<WgPeerState>(
    "WgPeerState", F("PublicKey", &WgPeerState::PublicKey),
    F("PresharedKey", &WgPeerState::PresharedKey, fields::kSecret),
    F<fields::TextOrNull>("Endpoint", &WgPeerState::Endpoint),
    F<fields::Nanoseconds>("PersistentKeepaliveInterval", &WgPeerState::PersistentKeepaliveInterval),
    F("LastHandshakeTime", &WgPeerState::LastHandshakeTime), F("ReceiveBytes", &WgPeerState::ReceiveBytes),
    F("TransmitBytes", &WgPeerState::TransmitBytes),
    F<fields::TextList<>>("AllowedIPs", &WgPeerState::AllowedIPs),
    F("ProtocolVersion", &WgPeerState::ProtocolVersion));

constexpr auto kAgentState = fields::Table<AgentState>(
    "AgentState", F("Authenticated", &AgentState::Authenticated),
    F("AuthToken", &AgentState::AuthToken, fields::kSecret),
    F<fields::Nested>("AppState", &AgentState::AppState), F<fields::RecordList>("Peers", &AgentState::Peers),
    F<fields::RecordMap>("WgPeers", &AgentState::WgPeers),
    F<fields::RecordMap>("PeersStatus", &AgentState::PeersStatus),
    F<fields::RecordList>("Servers", &AgentState::Servers), F<fields::Nested>("Config", &AgentState::Config),
    F("Test", &AgentState::Test));

template <class J>
J EncodeT(const WgPeerState& x) {
  return fields::EncodeFields<J>(x, kWgPeerState);
}
template <class J>
void DecodeT(const J& j, WgPeerState& x, Decoder& d) {
  fields::DecodeObject(j, x, d, kWgPeerState);
}
template <class J>
J EncodeT(const AgentState& x) {
  return fields::EncodeFields<J>(x, kAgentState);
}
template <class J>
void DecodeT(const J& j, AgentState& x, Decoder& d) {
  fields::DecodeObject(j, x, d, kAgentState);
}

constexpr const auto& TableOf(const WgPeerState*) {
  return kWgPeerState;
}
constexpr const auto& TableOf(const AgentState*) {
  return kAgentState;
}

}  // namespace

TAVROLIN_MODELS_JSON_DEFINE(WgPeerState)
TAVROLIN_MODELS_JSON_DEFINE(AgentState)
TAVROLIN_MODELS_SECRETS_DEFINE(WgPeerState)
TAVROLIN_MODELS_SECRETS_DEFINE(AgentState)

}  // namespace tavrolin::models
