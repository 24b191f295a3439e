// The edge node's settings document (config-edge.json) and its single owner.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"

namespace tavrolin::emodels {

struct LocalNetSettings {
  std::string Hostname;
  bool IsStatic = false;
  std::string LocalIPn;
  std::string Gateway;
  std::string DNS;
  bool operator==(const LocalNetSettings&) const = default;
};

struct ServerSettings {
  std::string IP = "0.0.0.0";
  std::string Port;
  std::string Username = "admin";
  std::string Password;  // Argon2id hash text ("$argon2id$..."), or empty
  bool TLS = false;      // HTTPS with the site's own certificate; the key is written only when true
  bool operator==(const ServerSettings&) const = default;
};

struct ProxySettings {
  std::string IP = "0.0.0.0";
  std::string ServeIP;
  int PortStart = 10000;
  int PortRange = 1000;
  bool operator==(const ProxySettings&) const = default;
};

struct SocksSettings {
  std::string IP = "0.0.0.0";
  int Port = 1080;
  bool operator==(const SocksSettings&) const = default;
};

struct ScanSettings {
  bool Auto = true;
  int Interval = 60;
  int Workers = 0;
  bool Continuous = false;
  std::string NoDiscoverSubnets;  // stored under the key "NoScanSubnets"
  bool OnvifScan = true;
  bool operator==(const ScanSettings&) const = default;
};

struct MonitorSettings {
  bool Auto = false;
  std::string Target;
  bool operator==(const MonitorSettings&) const = default;
};

struct EdgeConfig {
  LocalNetSettings LocalNet;
  ServerSettings Server;
  ProxySettings Proxy;
  SocksSettings Socks;
  ScanSettings Scan;
  MonitorSettings Monitor;
  bool operator==(const EdgeConfig&) const = default;
};

// "88", or the HTTPPORT environment variable when it was set (non-empty) at program start.
std::string DefaultHTTPPort();
// The same from a given HTTPPORT value (nullptr: unset).
std::string DefaultHTTPPortFrom(const char* httpport);

// A document with the defaults; serve_ip is the host's default IPv4 address at creation.
EdgeConfig NewConfig(const std::string& http_port, const std::string& serve_ip);

// Two-space indented JSON, keys in the document's order.
std::string EncodeEdgeConfig(const EdgeConfig& c);
// Decodes over c: keys present replace fields, absent keys keep them, unknown keys are ignored.
// Fields decoded before an error keep their new values.
Status DecodeEdgeConfig(const std::string& text, EdgeConfig& c);

// Argon2id hash of a password in the usual "$argon2id$..." text form.
Result<std::string> HashPassword(const std::string& password);
bool IsPasswordHash(const std::string& text);
bool VerifyPassword(const std::string& hash, const std::string& password);

// Owner of the one EdgeConfig of the process. Readers get copies; writers change the document
// through Update, which saves it. The file is 0600: it holds the administrator's password hash.
class EdgeConfigManager {
 public:
  struct Options {
    std::string path;  // config-edge.json
    std::string http_port;
    std::function<std::string()> serve_ip;  // default IPv4 address of the host
  };
  explicit EdgeConfigManager(Options opts);

  // Creating load: a missing file is written with the defaults; a file that does not parse is
  // kept as "<path>.bad-<time>" before the defaults are written; an unreadable file is never
  // overwritten. A clear password from an older file is replaced by its hash.
  void Init();

  // Reads the file again over the document (absent keys keep their values).
  Status Load();
  Status Save();

  EdgeConfig Copy() const;
  // Changes the document under the lock, then saves it; returns the save's result.
  Status Update(const std::function<void(EdgeConfig&)>& change);

  const std::string& path() const { return opts_.path; }

 private:
  Status LoadFile(bool creating);
  Status Write(const EdgeConfig& snapshot, uint64_t generation);
  Status SaveCurrent();

  Options opts_;
  // mu_ guards doc_ and generation_; file_mu_ orders the writes and guards written_, blocked_.
  mutable std::mutex mu_;
  EdgeConfig doc_;
  uint64_t generation_ = 0;
  std::mutex file_mu_;
  uint64_t written_ = 0;
  bool blocked_ = false;  // the file existed but could not be read at start
};

// The process's manager on /etc/tavrolin/config-edge.json, created and loaded on first use.
EdgeConfigManager& GetEdgeConfigManager();

}  // namespace tavrolin::emodels
