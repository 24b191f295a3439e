#include "models/app_state.h"

#include "models/field_table.h"
#include "models/secrets.h"

#include <mutex>

namespace tavrolin::models {
namespace {

using fields::F;

// Lower-case keys: the pages read this record as it is.
constexpr auto kAppState = fields::Table<AppState>(
    "AppState", F("internet", &AppState::Internet), F("service", &AppState::Service),
    F("agent", &AppState::Agent), F("tunnel", &AppState::Tunnel), F("sync", &AppState::Sync));

template <class J>
J EncodeT(const AppState& x) {
  return fields::EncodeFields<J>(x, kAppState);
}
template <class J>
void DecodeT(const J& j, AppState& x, Decoder& d) {
  fields::DecodeObject(j, x, d, kAppState);
}

constexpr const auto& TableOf(const AppState*) {
  return kAppState;
}

}  // namespace

TAVROLIN_MODELS_JSON_DEFINE(AppState)
TAVROLIN_MODELS_SECRETS_DEFINE(AppState)

AppState AppStateManager::GetState() const {
  std::shared_lock lock(asMu);
  return instance;
}

#define TAV_WORD(Name)                                \
  std::string AppStateManager::Get##Name() const {    \
    std::shared_lock lock(asMu);                      \
    return instance.Name;                             \
  }                                                   \
  void AppStateManager::Set##Name(std::string word) { \
    std::unique_lock lock(asMu);                      \
    instance.Name = std::move(word);                  \
  }
TAV_WORD(Sync)
TAV_WORD(Tunnel)
TAV_WORD(Agent)
TAV_WORD(Internet)
TAV_WORD(Service)
#undef TAV_WORD

AppStateManager& GetAppStateManager() {
  static AppStateManager* const manager = new AppStateManager();
  return *manager;
}

}  // namespace tavrolin::models
