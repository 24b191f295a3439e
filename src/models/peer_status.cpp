#include "models/peer_status.h"

#include "models/field_table.h"
#include "models/secrets.h"

#include <mutex>

#include "core/fileutil.h"
#include "core/paths.h"
#include "logging/logging.h"
#include "models/state_file.h"

namespace tavrolin::models {
namespace {

using fields::F;

constexpr auto kPeerInfo =
    fields::Table<PeerInfo>("PeerInfo", F("NodeID", &PeerInfo::NodeID), F("GUID", &PeerInfo::GUID),
                            F("IsOnline", &PeerInfo::IsOnline), F("LastContact", &PeerInfo::LastContact));

template <class J>
J EncodeT(const PeerInfo& x) {
  return fields::EncodeFields<J>(x, kPeerInfo);
}
template <class J>
void DecodeT(const J& j, PeerInfo& x, Decoder& d) {
  fields::DecodeObject(j, x, d, kPeerInfo);
}

constexpr const auto& TableOf(const PeerInfo*) {
  return kPeerInfo;
}

}  // namespace

TAVROLIN_MODELS_JSON_DEFINE(PeerInfo)
TAVROLIN_MODELS_SECRETS_DEFINE(PeerInfo)

std::string EncodePeerStatusFile(const std::map<std::string, PeerInfo>& peers) {
  ojson map = ojson::object();
  for (const auto& [id, info] : peers) map[id] = EncodeT<ojson>(info);  // std::map: sorted keys
  ojson doc = ojson::object();
  doc["Peers"] = std::move(map);
  return DumpJSON(doc, 2) + "\n";
}

PeerStatus::PeerStatus(std::string path)
    : path_(std::move(path)), saver_(std::make_unique<AsyncSaver>([this] { WriteNow(); })) {}

PeerStatus::~PeerStatus() {
  saver_.reset();  // finishes a pending save while the fields still exist
}

void PeerStatus::Load() {
  std::optional<ojson> doc = ReadStateFile(path_, [this] {
    {
      std::unique_lock lock(Mu);
      Peers.clear();
    }
    Save();
  });
  if (!doc) return;
  std::unique_lock lock(Mu);
  Decoder d;
  if (!doc->is_object()) {
    d.Fail(JsonKind(*doc), "PeerStatus", "object");
  } else {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (!KeyMatches(it.key(), "Peers")) continue;
      const ojson& v = it.value();
      if (v.is_null()) {
        Peers.clear();
      } else if (!v.is_object()) {
        d.Fail(JsonKind(v), "PeerStatus.Peers", "map");
      } else {
        for (auto p = v.begin(); p != v.end(); ++p) {
          PeerInfo info;
          DecodeT(p.value(), info, d);
          Peers[p.key()] = std::move(info);
        }
      }
    }
  }
  if (!d.ok()) logging::Infof("%s", *d.error());
}

void PeerStatus::Save() {
  saver_->Request();
}

void PeerStatus::Flush() {
  saver_->Flush();
}

std::map<std::string, PeerInfo> PeerStatus::Copy() const {
  std::shared_lock lock(Mu);
  return Peers;
}

void PeerStatus::WriteNow() {
  std::unique_lock lock(Mu);
  const std::string text = EncodePeerStatusFile(Peers);
  if (Status s = fileutil::WriteFileAtomic(path_, text, 0644); !s.ok()) logging::Infof("%v", s.error());
}

PeerStatus& GetPeerStatus() {
  static PeerStatus* const table = [] {
    auto* t = new PeerStatus(config::PeerStatusFile);
    t->Load();
    return t;
  }();
  return *table;
}

}  // namespace tavrolin::models
