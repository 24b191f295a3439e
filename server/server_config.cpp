#include "server/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "core/fileutil.h"

namespace tavrolin::server {

using nlohmann::ordered_json;

namespace {

// The settings file's keys and members, in the order the file lists them; loading and saving
// both walk this one table.
struct Field {
  const char* key;
  std::variant<std::string ServerConfig::*, int ServerConfig::*, std::map<std::string, int> ServerConfig::*>
      member;
};
const Field kFields[] = {
    {"Listen", &ServerConfig::listen},
    {"Database", &ServerConfig::database},
    {"Network", &ServerConfig::network},
    {"PrivateDomain", &ServerConfig::private_domain},
    {"DNS", &ServerConfig::dns},
    {"TLSCert", &ServerConfig::tls_cert},
    {"TLSKey", &ServerConfig::tls_key},
    {"Threads", &ServerConfig::threads},
    {"HubEndpoint", &ServerConfig::hub_endpoint},
    {"HubInterface", &ServerConfig::hub_interface},
    {"HubListenPort", &ServerConfig::hub_listen_port},
    {"HubPrivateKey", &ServerConfig::hub_private_key},
    {"MetricsListen", &ServerConfig::metrics_listen},
    {"NodeQuota", &ServerConfig::node_quota},
    {"PlanNodeQuotas", &ServerConfig::plan_node_quotas},
};

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1) return false;
  } catch (...) {
    return false;
  }
  return port >= 0 && port < 65536;
}

Result<ServerConfig> LoadServerConfig(const std::string& path) {
  Result<std::string> text = fileutil::ReadFile(path);
  if (!text) return Errorf("cannot read %s (run \"tavrolin-server init\" first)", path);
  ordered_json j = ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("%s is not a JSON object", path);
  ServerConfig c;
  try {
    for (const Field& f : kFields) {
      if (!j.contains(f.key)) continue;
      std::visit([&](auto member) { j.at(f.key).get_to(c.*member); }, f.member);
    }
  } catch (const std::exception& e) {
    return Errorf("%s: %s", path, e.what());
  }
  if (c.threads != 0 && (c.threads < 2 || c.threads > 1024))
    return Errorf("%s: Threads must be 0 (two per core) or 2 to 1024", path);
  if (c.node_quota < 0) return Errorf("%s: NodeQuota must be 0 (no limit) or more", path);
  for (const auto& [plan, quota] : c.plan_node_quotas) {
    if (quota < 0) return Errorf("%s: PlanNodeQuotas %q must be 0 (no limit) or more", path, plan);
  }
  return c;
}

NodeQuotas NodeQuotasOf(const ServerConfig& cfg) {
  NodeQuotas q;
  q.fallback = cfg.node_quota;
  for (const auto& [plan, quota] : cfg.plan_node_quotas) q.plans[plan] = quota;
  return q;
}

Status SaveServerConfig(const std::string& path, const ServerConfig& c) {
  ordered_json j = ordered_json::object();
  for (const Field& f : kFields) {
    std::visit([&](auto member) { j[f.key] = c.*member; }, f.member);
  }
  // The file holds the hub's private key: owner only, written through an unpredictable
  // temporary file so nobody can plant a link where it is written.
  auto dir = std::filesystem::path(path).parent_path().string();
  if (Status st = fileutil::MkdirAll(dir, 0755); !st.ok())
    return Errorf("cannot write %s: %w", path, st.error());
  if (Status st = fileutil::WriteFileAtomic(path, j.dump(2) + "\n", 0600); !st.ok())
    return Errorf("cannot write %s: %w", path, st.error());
  return Ok();
}

std::string MetricsAddress(const std::string& value) {
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
    return "127.0.0.1:" + value;
  return value;
}

sys::ServiceConfig ServerServiceConfig(const std::string& executable) {
  sys::ServiceConfig c;
  c.name = "tavrolin-server";
  c.display_name = "Tavrolin configuration server and hub";
  c.dependencies = {"Wants=network-online.target", "After=network-online.target",
                    std::string("ConditionPathExists=") + kDefaultConfigPath};
  // Type=notify: active once the API listens and the hub is up.
  c.options = {{"Type", "notify"}, {"Restart", "on-failure"}, {"RestartSec", "5"}};
  c.executable = executable;
  c.arguments = {"serve"};
  return c;
}

}  // namespace tavrolin::server
