// The one list of secrets: the fields flagged kSecret in the records' field tables
// (models/field_table.h). Every front end blanks them with BlankSecrets: the agent for callers
// outside root and the operator group, the desktop bridge always, the command line with a mask.
#pragma once

#include <string>
#include <string_view>

#include "models/agent_state.h"
#include "models/alert.h"
#include "models/app_state.h"
#include "models/config.h"
#include "models/peer_status.h"
#include "models/text_visitor.h"

namespace tavrolin::models {

// BlankSecrets replaces each secret of the record that is not empty by mask (an empty mask
// blanks it), through nested records, lists and maps; an empty one stays empty, so "none set"
// still shows. HasSecrets tells whether a record of the type can hold any; VisitTexts walks
// every text field. Defined beside each record's table (TAVROLIN_MODELS_SECRETS_DEFINE).
#define TAVROLIN_MODELS_SECRETS(T)                     \
  bool HasSecrets(const T*);                           \
  void BlankSecrets(T& v, std::string_view mask = {}); \
  void VisitTexts(T& v, TextVisitor& visitor, const std::string& path = std::string());

TAVROLIN_MODELS_SECRETS(Alerts)
TAVROLIN_MODELS_SECRETS(Relay)
TAVROLIN_MODELS_SECRETS(Peer)
TAVROLIN_MODELS_SECRETS(Wireguard)
TAVROLIN_MODELS_SECRETS(Config)
TAVROLIN_MODELS_SECRETS(Credentials)
TAVROLIN_MODELS_SECRETS(WgPeerState)
TAVROLIN_MODELS_SECRETS(AgentState)
TAVROLIN_MODELS_SECRETS(AppState)
TAVROLIN_MODELS_SECRETS(Alert)
TAVROLIN_MODELS_SECRETS(PeerInfo)

#undef TAVROLIN_MODELS_SECRETS

}  // namespace tavrolin::models
