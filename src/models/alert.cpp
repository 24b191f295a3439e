#include "models/alert.h"

#include "models/field_table.h"
#include "models/secrets.h"

#include <mutex>

#include "core/fileutil.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "logging/logging.h"
#include "models/state_file.h"

namespace tavrolin::models {
namespace {

using fields::F;

constexpr auto kAlert = fields::Table<Alert>(
    "Alert", F("ID", &Alert::ID), F("Event", &Alert::Event), F("Short", &Alert::Short),
    F("Message", &Alert::Message), F("SourceID", &Alert::SourceID), F("SourceName", &Alert::SourceName),
    F("RemoteID", &Alert::RemoteID), F("RemoteName", &Alert::RemoteName), F("Created", &Alert::Created));

template <class J>
J EncodeT(const Alert& x) {
  return fields::EncodeFields<J>(x, kAlert);
}
template <class J>
void DecodeT(const J& j, Alert& x, Decoder& d) {
  fields::DecodeObject(j, x, d, kAlert);
}

constexpr const auto& TableOf(const Alert*) {
  return kAlert;
}

}  // namespace

TAVROLIN_MODELS_JSON_DEFINE(Alert)
TAVROLIN_MODELS_SECRETS_DEFINE(Alert)

std::string EncodeAlertsFile(const std::vector<Alert>& alerts) {
  ojson list = ojson::array();
  for (const Alert& a : alerts) list.push_back(EncodeT<ojson>(a));
  ojson doc = ojson::object();
  doc["Alerts"] = std::move(list);
  return DumpJSON(doc, 2) + "\n";
}

AlertStatus::AlertStatus(std::string path)
    : path_(std::move(path)), saver_(std::make_unique<AsyncSaver>([this] { WriteNow(); })) {}

AlertStatus::~AlertStatus() {
  saver_.reset();
}

void AlertStatus::Load() {
  std::optional<ojson> doc = ReadStateFile(path_, [this] {
    {
      std::unique_lock lock(Mu);
      Alerts.clear();
    }
    Save();
  });
  if (!doc) return;
  std::unique_lock lock(Mu);
  Decoder d;
  if (!doc->is_object()) {
    d.Fail(JsonKind(*doc), "AlertStatus", "object");
  } else {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (!KeyMatches(it.key(), "Alerts")) continue;
      const ojson& v = it.value();
      if (v.is_null()) {
        Alerts.clear();
      } else if (!v.is_array()) {
        d.Fail(JsonKind(v), "AlertStatus.Alerts", "list");
      } else {
        std::vector<Alert> list;
        for (const ojson& e : v) {
          Alert a;
          DecodeT(e, a, d);
          list.push_back(std::move(a));
        }
        // A hand-edited file may hold more than the list keeps.
        if (list.size() > kMaxAlerts) list.erase(list.begin(), list.end() - kMaxAlerts);
        Alerts = std::move(list);
      }
    }
  }
  if (!d.ok()) logging::Infof("%s", *d.error());
}

void AlertStatus::Save() {
  saver_->Request();
}

void AlertStatus::Flush() {
  saver_->Flush();
}

void AlertStatus::AddAlert(Alert alert) {
  std::unique_lock lock(Mu);
  Alerts.push_back(std::move(alert));
  if (Alerts.size() > kMaxAlerts) Alerts.erase(Alerts.begin(), Alerts.end() - kMaxAlerts);
  Save();
}

std::vector<Alert> AlertStatus::Copy() const {
  std::shared_lock lock(Mu);
  return Alerts;
}

void AlertStatus::WriteNow() {
  std::unique_lock lock(Mu);
  const std::string text = EncodeAlertsFile(Alerts);
  if (Status s = fileutil::WriteFileAtomic(path_, text, 0644); !s.ok()) logging::Infof("%v", s.error());
}

AlertStatus& GetAlerts() {
  static AlertStatus* const list = [] {
    auto* l = new AlertStatus(config::AlertsFile);
    l->Load();
    return l;
  }();
  return *list;
}

Alert NewAlert() {
  Alert a;
  a.ID = uuid::NewV4();
  a.Created = timefmt::Now();
  return a;
}

void AddAlert(Alert alert) {
  GetAlerts().AddAlert(std::move(alert));
}

}  // namespace tavrolin::models
