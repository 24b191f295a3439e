// The agent's configuration document (config.json) and its in-process owner, ConfigManager.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"
#include "models/json_codec.h"

namespace tavrolin::models {

using timefmt::Time;

// Alert web-hook settings (JSON key of NodeTypes is "Types").
struct Alerts {
  bool Enabled = false;
  std::string URL;
  std::string APIKey;
  std::string NodeTypes;
  bool operator==(const Alerts&) const = default;
};

// A relay assignment chosen on this node.
struct Relay {
  std::string Node;    // relay host, matched against a peer's PrivateDNS
  std::string Dest;    // destination name the assignment was made for
  std::string Subnet;  // CIDR routed through the relay host
  bool Active = false;
  bool operator==(const Relay&) const = default;
};

// One hub server or mesh peer.
struct Peer {
  std::string Name;
  std::string Description;
  std::string NodeID;
  std::string GUID;
  std::string PrivateDNS;
  std::string Macaddress;
  std::string MACs;
  std::string PublicKey;
  std::string SecureIP;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string PublicEndpoint;
  std::string Endpoint;
  std::string AllowedIPs;
  std::string NodeType;
  bool RelayHost = false;
  std::string PersistentKeepalive;
  Time LastHandshake{};
  Time LastHandshakeHub{};
  bool IsAliveWG = false;
  bool IsAliveWGHub = false;
  bool IsLocal = false;
  bool IsOnline = false;
  Time LastContact{};
  bool operator==(const Peer&) const = default;
};

struct Wireguard {
  std::string Name;
  std::string Interface;
  std::string SecureIP;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string ListenPort;
  std::string Macaddress;
  std::string MACs;
  std::string PrivateKey;
  std::string PublicKey;
  std::string DNS;
  std::string PrivateDNS;
  std::string PublicDNS;
  std::string AllowedIPs;
  std::string Network;
  bool RelayHost = false;
  std::vector<Relay> Relays;
  std::string RemoteGateway;
  std::string PublicIP;
  std::vector<Peer> Servers;
  std::vector<Peer> Peers;
  bool operator==(const Wireguard&) const = default;
};

struct Config {
  std::string NodeID;
  std::string NodeName;
  std::string Username;
  std::string AuthToken;
  bool Authenticated = false;
  std::string AccountID;
  std::string Plan;
  std::string GUID;
  std::string ConfigServer;
  bool AutoStart = false;
  int SyncInterval = 0;
  models::Alerts Alerts;
  std::string LogLevel;
  std::string Version;
  std::string Build;
  std::string Updated;
  models::Wireguard Wireguard;
  bool operator==(const Config&) const = default;
};

// User name and password, carried by the local RPC only.
struct Credentials {
  std::string Username;
  std::string Password;
  bool operator==(const Credentials&) const = default;
};

// Keys and order as in config.json; empty lists are null. from_json decodes over the target's
// current values and throws nlohmann::json::type_error on the first value of the wrong type.
TAVROLIN_MODELS_JSON(Alerts)
TAVROLIN_MODELS_JSON(Relay)
TAVROLIN_MODELS_JSON(Peer)
TAVROLIN_MODELS_JSON(Wireguard)
TAVROLIN_MODELS_JSON(Config)
TAVROLIN_MODELS_JSON(Credentials)

// config.json's exact text: two-space indent, no trailing newline.
std::string EncodeConfigFile(const Config& c);
// Decodes the bytes over c; fields of the wrong type leave their value and give the error.
// Bytes that are not JSON change nothing.
Status DecodeConfigOver(std::string_view bytes, Config& c);

// Rewrites an older document whose "LogLevel" is not text (a number) to "info".
// Returns the possibly rewritten bytes and whether they were rewritten.
std::pair<std::string, bool> CheckConfigFile(std::string_view bytes);

// A new document with defaults, a fresh key pair and a random 169.254.a.b mesh address.
Config NewConfig();
// The same with the device identity given (no look-up of GetUUID).
Config NewConfigWithGUID(std::string guid);

// Owner of the live document (`instance`) and its snapshot (`instanceCopy`).
// Lock order: ConfigLock before CopyLock, never the reverse.
class ConfigManager {
 public:
  // path: the document's file; guid_source: identity for new documents (GetUUID by default).
  explicit ConfigManager(std::string path, std::function<std::string()> guid_source = {});
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // The live document and the file. Public: agent operations that change the document take it.
  mutable std::shared_mutex ConfigLock;

  // First use: defaults, load over them, write the file when it was missing or broken (a broken
  // file is first kept beside it as "<file>.broken"). Caller holds ConfigLock exclusively.
  void InitializeWhileLocked();

  // The live document; read or write it only while holding ConfigLock.
  Config* GetConfigInstance() { return &instance_; }
  // Deep copy of the snapshot (agent readers). Takes CopyLock shared.
  Config GetConfigCopy() const;
  // Deep copy of the live document (front-end readers). Takes ConfigLock shared.
  Config GetConfigCopyClient() const;

  Status Load();  // takes ConfigLock
  Status LoadWhileLocked();
  Status Save();  // takes ConfigLock
  Status SaveWhileLocked();
  // After a failed save: agent readers see the live document all the same, so a full disk
  // never keeps a good download or a login from the running agent. Caller holds ConfigLock.
  void PublishUnsavedWhileLocked();

  const std::string& path() const { return path_; }
  // How many times the file was written. Caller holds ConfigLock (shared is enough).
  size_t WritesWhileLocked() const { return writes_; }
  // Why the file was set aside as broken at initialisation (empty when it was not), so that a
  // process whose log file opens later can still log it there.
  const std::string& broken_reason() const { return broken_reason_; }

 private:
  enum class LoadOutcome { kLoaded, kMissing, kUnreadable, kBroken };
  LoadOutcome LoadDetailed(Status& status, std::string* raw);
  void RefreshCopy();
  // True when the file is still the one this manager last wrote (same inode, size and times).
  bool FileIsAsSavedWhileLocked() const;

  // Identity of a file version: an atomic rewrite gives a new inode, an in-place one new times;
  // owner and mode are kept so that a save still repairs them.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> StampOf(const std::string& path);

  std::string path_;
  std::function<std::string()> guid_source_;
  Config instance_;  // guarded by ConfigLock
  // The last save failed: the live document is newer than the file, and a load retries the
  // save instead of going back to the file. Guarded by ConfigLock.
  bool unsaved_ = false;
  // What the last successful save put in the file and the file's stamp right after it; the
  // snapshot is then that document. A save of the same bytes over that file writes nothing, and a
  // load of that file takes the snapshot instead of decoding again. Guarded by ConfigLock.
  std::string saved_bytes_;
  std::optional<FileStamp> saved_stamp_;
  size_t writes_ = 0;                    // files written, for tests and figures; guarded by ConfigLock
  std::string broken_reason_;            // set once by InitializeWhileLocked
  mutable std::shared_mutex copy_lock_;  // CopyLock
  Config instance_copy_;                 // guarded by CopyLock
};

// The process-wide manager on config::ConfigFile, initialised once on first use.
ConfigManager& GetConfigManager();
// The same object; the name marks front-end callers.
ConfigManager& GetConfigManagerClient();
// Shorthands on the process-wide manager.
Config* GetConfigInstance();
Config* GetConfigInstanceClient();
Config GetConfigCopy();
Config GetConfigCopyClient();

}  // namespace tavrolin::models
