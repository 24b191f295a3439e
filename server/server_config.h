// The server's own settings file (JSON). It holds the hub's private key and maybe a database
// password, so it is written readable by root only.
#pragma once

#include <map>
#include <string>

#include "core/result.h"
#include "server/store.h"
#include "sys/service_manager.h"

namespace tavrolin::server {

inline constexpr const char* kDefaultConfigPath = "/etc/tavrolin-server/server.json";

struct ServerConfig {
  std::string listen = "0.0.0.0:8080";  // host:port of the API
  std::string database = "sqlite:/var/lib/tavrolin-server/tavrolin.db";
  std::string network = "100.127.128.0/18";
  std::string private_domain = "tavrolin.internal";
  std::string dns;
  std::string tls_cert, tls_key;
  int threads = 0;  // HTTP workers; 0: two per core
  // The hub: off while hub_endpoint is empty.
  std::string hub_endpoint;  // host:port nodes dial
  std::string hub_interface = "tvhub0";
  int hub_listen_port = 51820;
  std::string hub_private_key;
  // Prometheus metrics: host:port of their own listener; off while empty.
  std::string metrics_listen;
  // Nodes an account may register, by plan, and for plans not listed; 0: no limit. An account's
  // own quota (`account quota`) goes before both.
  int node_quota = 0;
  std::map<std::string, int> plan_node_quotas;
};

// What `init` writes for plans not listed: enough for any one site, and one account alone cannot
// take the mesh network's addresses.
inline constexpr int kInitNodeQuota = 1000;

Result<ServerConfig> LoadServerConfig(const std::string& path);
NodeQuotas NodeQuotasOf(const ServerConfig& cfg);
Status SaveServerConfig(const std::string& path, const ServerConfig& cfg);
// The metrics address from `init --metrics`: a bare port means loopback.
std::string MetricsAddress(const std::string& value);
// The systemd service that runs `serve`; it waits for `init` to have written the settings.
sys::ServiceConfig ServerServiceConfig(const std::string& executable);
// Splits "host:port" ("[v6]:port" too).
bool SplitHostPort(const std::string& text, std::string& host, int& port);

}  // namespace tavrolin::server
