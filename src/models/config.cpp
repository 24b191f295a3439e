#include "models/config.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "core/fileutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/uuid.h"
#include "core/wgkey.h"
#include "logging/logging.h"

namespace tavrolin::models {
namespace {

// The plain (non-leveled) logger: local date and time, a space, the text, on standard error.
void PlainLog(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

// Uniform in 1..254 from the system's random generator.
int RandomOctet() {
  for (;;) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) {
      std::random_device rd;
      b = static_cast<unsigned char>(rd());
    }
    if (b >= 1 && b <= 254) return b;
  }
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::pair<std::string, bool> CheckConfigFile(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    PlainLog("Unmarshalling error" + JsonErrorText(e));
    return {std::string(bytes), false};
  }
  if (!doc.is_object()) {
    PlainLog(std::string("Unmarshalling error") + "json: cannot unmarshal " + std::string(JsonKind(doc)) +
             " into a key/value map");
    return {std::string(bytes), false};
  }
  auto it = doc.find("LogLevel");
  if (it == doc.end() || it->is_string()) return {std::string(bytes), false};
  *it = "info";
  // nlohmann::json keeps keys sorted, as the rewrite requires.
  return {DumpJSON(doc, 2), true};
}

Config NewConfigWithGUID(std::string guid) {
  Config c;
  c.GUID = std::move(guid);
  c.AccountID = "";
  c.ConfigServer = settings::Get().default_config_server;
  c.AutoStart = true;
  c.LogLevel = "info";
  c.SyncInterval = 60;
  c.Wireguard.Interface = config::WgInterface();
  c.Wireguard.SecureIP = Sprintf("169.254.%d.%d", RandomOctet(), RandomOctet());
  if (Result<wgkey::KeyPair> keys = wgkey::GenerateKeyPair(); keys.ok()) {
    c.Wireguard.PrivateKey = keys->PrivateKey;
    c.Wireguard.PublicKey = keys->PublicKey;
  } else {
    logging::Errorf("can't generate WireGuard keys: %v", keys.error());
  }
  c.Wireguard.ListenPort = "51820";
  return c;
}

namespace {
std::string DeviceIdentity() {
  return uuid::GetUUID([](const std::string& note) { logging::Debugf("%s", note); });
}
}  // namespace

Config NewConfig() {
  return NewConfigWithGUID(DeviceIdentity());
}

ConfigManager::ConfigManager(std::string path, std::function<std::string()> guid_source)
    : path_(std::move(path)), guid_source_(std::move(guid_source)) {
  if (!guid_source_) guid_source_ = DeviceIdentity;
}

void ConfigManager::InitializeWhileLocked() {
  logging::Debugf("Initializing ConfigManager instance");
  instance_ = NewConfigWithGUID(guid_source_());
  Status status;
  std::string raw;
  switch (LoadDetailed(status, &raw)) {
    case LoadOutcome::kLoaded:
      break;
    case LoadOutcome::kUnreadable:
      // The file is there but this process may not read it (a front end without the right):
      // keep the defaults in memory and leave the file alone.
      logging::Debugf("conf.Load: %v", status.error());
      break;
    case LoadOutcome::kBroken: {
      // Keep the undecodable document so that nothing in it is lost.
      const std::string keep = path_ + ".broken";
      if (Status s = fileutil::WriteFileAtomic(keep, raw, 0600); s.ok()) {
        broken_reason_ = Sprintf("config file %s could not be decoded (%v); kept a copy at %s", path_,
                                 status.error(), keep);
      } else {
        broken_reason_ = Sprintf("config file %s could not be decoded (%v); keeping a copy failed: %v", path_,
                                 status.error(), s.error());
      }
      logging::Errorf("%s", broken_reason_);
      [[fallthrough]];
    }
    case LoadOutcome::kMissing:
      logging::Debugf("Creating new config file:%s", path_);
      (void)SaveWhileLocked();
      // Defaults that could not be written are no change worth keeping over a later file.
      unsaved_ = false;
      break;
  }
  RefreshCopy();
}

ConfigManager::LoadOutcome ConfigManager::LoadDetailed(Status& status, std::string* raw) {
  int err_no = 0;
  Result<std::string> bytes = fileutil::ReadFile(path_, &err_no);
  if (!bytes.ok()) {
    status = bytes.error();
    return err_no == ENOENT ? LoadOutcome::kMissing : LoadOutcome::kUnreadable;
  }
  if (raw != nullptr) *raw = *bytes;
  Status decoded = DecodeConfigOver(*bytes, instance_);
  if (!decoded.ok()) {
    logging::Debugf("Unmarshalling error, attempt migration: %v", decoded.error());
    auto [rewritten, changed] = CheckConfigFile(*bytes);
    Status again = DecodeConfigOver(changed ? rewritten : *bytes, instance_);
    if (!again.ok()) {
      logging::Debugf("Unmarshalling error after migration: %v", again.error());
      status = again;
      return LoadOutcome::kBroken;
    }
    if (!changed) {
      status = decoded;
      return LoadOutcome::kBroken;
    }
    (void)SaveWhileLocked();
  }
  RefreshCopy();
  status = Ok();
  return LoadOutcome::kLoaded;
}

Status ConfigManager::LoadWhileLocked() {
  if (unsaved_) {
    // The file is older than the live document; reading it would undo changes in force.
    if (Status s = SaveWhileLocked(); !s) return Errorf("unsaved changes kept: %v", s.error());
  }
  if (FileIsAsSavedWhileLocked()) {
    // Nobody touched the file since our save: decoding it would give the snapshot back.
    std::shared_lock lock(copy_lock_);
    instance_ = instance_copy_;
    return Ok();
  }
  saved_stamp_.reset();
  Status status;
  LoadDetailed(status, nullptr);
  return status;
}

Status ConfigManager::Load() {
  std::unique_lock lock(ConfigLock);
  return LoadWhileLocked();
}

Status ConfigManager::SaveWhileLocked() {
  if (saved_stamp_) {
    // While the stamp is kept the snapshot is the saved document: comparing with it is much
    // cheaper than encoding, and a save that changes nothing writes nothing.
    bool unchanged;
    {
      std::shared_lock lock(copy_lock_);
      unchanged = instance_ == instance_copy_;
    }
    if (unchanged && FileIsAsSavedWhileLocked()) {
      unsaved_ = false;
      return Ok();
    }
  }
  std::string bytes = EncodeConfigFile(instance_);
  if (bytes == saved_bytes_ && FileIsAsSavedWhileLocked()) {
    unsaved_ = false;
    RefreshCopy();
    return Ok();
  }
  Status s = fileutil::MkdirAll(DirOf(path_), 0755);
  if (s.ok()) {
    // Mode 0600: the document holds the WireGuard private key and the account token.
    s = fileutil::WriteFileAtomic(path_, bytes, 0600);
  }
  if (!s.ok()) {
    logging::Debugf("conf.Save: %v", s.error());
    unsaved_ = true;
    saved_stamp_.reset();
    return s;
  }
  ++writes_;
  unsaved_ = false;
  saved_bytes_ = std::move(bytes);
  saved_stamp_ = StampOf(path_);
  RefreshCopy();
  return Ok();
}

std::optional<ConfigManager::FileStamp> ConfigManager::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino,  st.st_mode,     st.st_uid,
                   st.st_gid, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

bool ConfigManager::FileIsAsSavedWhileLocked() const {
  // Only the times tell an in-place rewrite of the same size apart, and they move in clock
  // ticks: our own writers replace the file (new inode), so that blind spot is left to outside
  // editors writing within a tick of a save.
  return saved_stamp_.has_value() && StampOf(path_) == saved_stamp_;
}

void ConfigManager::PublishUnsavedWhileLocked() {
  // The snapshot is no longer what the file holds.
  saved_stamp_.reset();
  RefreshCopy();
}

Status ConfigManager::Save() {
  std::unique_lock lock(ConfigLock);
  return SaveWhileLocked();
}

void ConfigManager::RefreshCopy() {
  std::unique_lock lock(copy_lock_);
  instance_copy_ = instance_;
}

Config ConfigManager::GetConfigCopy() const {
  std::shared_lock lock(copy_lock_);
  return instance_copy_;
}

Config ConfigManager::GetConfigCopyClient() const {
  std::shared_lock lock(ConfigLock);
  return instance_;
}

ConfigManager& GetConfigManager() {
  // Created once and never destroyed: tasks may still use it while the process exits.
  static ConfigManager* const manager = [] {
    auto* m = new ConfigManager(config::ConfigFile);
    std::unique_lock lock(m->ConfigLock);
    m->InitializeWhileLocked();
    return m;
  }();
  return *manager;
}

ConfigManager& GetConfigManagerClient() {
  return GetConfigManager();
}
Config* GetConfigInstance() {
  return GetConfigManager().GetConfigInstance();
}
Config* GetConfigInstanceClient() {
  return GetConfigInstance();
}
Config GetConfigCopy() {
  return GetConfigManager().GetConfigCopy();
}
Config GetConfigCopyClient() {
  return GetConfigManager().GetConfigCopyClient();
}

}  // namespace tavrolin::models
