#include "emodels/monitor_files.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/fileutil.h"
#include "core/paths.h"
#include "logging/logging.h"
#include "models/field_table.h"
#include "models/json_codec.h"

namespace tavrolin::emodels {

namespace log = logging;
using models::Decoder;
using models::ojson;

MonitorConfig NewMonitor() {
  MonitorConfig c;
  c.Updated = timefmt::Now();
  return c;
}

MonitorLog NewMonitorLog() {
  MonitorLog l;
  l.LastScan = l.Updated = timefmt::Now();
  return l;
}

namespace {

std::optional<uint32_t> IPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  char back[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, back, sizeof back);
  if (text != back) return std::nullopt;  // the usual form only
  return ntohl(a.s_addr);
}

bool InPrefix(uint32_t ip, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  return (ip & mask) == (net & mask);
}

}  // namespace

Status CheckPlugAddress(const std::string& address, const std::string& mesh_network) {
  if (address.empty()) return Ok();
  std::string host = address;
  if (size_t colon = address.find(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    const bool digits =
        !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
      return Errorf("Smart-plug address %q: the port must be 1 to 65535.", address);
  }
  auto ip = IPv4(host);
  const bool private_lan = ip && (InPrefix(*ip, 0x0a000000u, 8) || InPrefix(*ip, 0xac100000u, 12) ||
                                  InPrefix(*ip, 0xc0a80000u, 16));
  if (!private_lan) {
    return Errorf(
        "Smart-plug address %q: must be a private LAN IPv4 address (10.x.x.x, 172.16-31.x.x or "
        "192.168.x.x).",
        address);
  }
  if (size_t slash = mesh_network.find('/'); slash != std::string::npos) {
    auto net = IPv4(mesh_network.substr(0, slash));
    const std::string b = mesh_network.substr(slash + 1);
    const bool bits_ok = !b.empty() && b.size() <= 2 &&
                         b.find_first_not_of("0123456789") == std::string::npos && std::stoi(b) <= 32;
    if (net && bits_ok && InPrefix(*ip, *net, std::stoi(b)))
      return Errorf("Smart-plug address %q: inside the mesh network %s, not on the LAN.", address,
                    mesh_network);
  }
  return Ok();
}

std::vector<SettingError> CheckMonitorConfig(const MonitorConfig& c, const std::string& mesh_network) {
  std::vector<SettingError> out;
  if (Status s = CheckPlugAddress(c.PlugIP, mesh_network); !s) out.push_back({"plugip", s.error().message()});
  for (const auto& b : kMonitorBounds) {
    const int v = c.*b.member;
    if (v < b.min || v > b.max) out.push_back({b.field, Sprintf(b.message, b.min, b.max)});
  }
  return out;
}

MonitorConfig BoundedMonitor(MonitorConfig c) {
  for (const auto& b : kMonitorBounds) c.*b.member = std::clamp(c.*b.member, b.min, b.max);
  return c;
}

namespace {

using models::fields::F;

constexpr auto kMonitorConfig = models::fields::Table<MonitorConfig>(
    "MonitorConfig", F("Name", &MonitorConfig::Name), F("TargetIP", &MonitorConfig::TargetIP),
    F("PlugIP", &MonitorConfig::PlugIP), F("ErrorLimit", &MonitorConfig::ErrorLimit),
    F("PollTime", &MonitorConfig::PollTime), F("OffTime", &MonitorConfig::OffTime),
    F("BootTime", &MonitorConfig::BootTime), F("Updated", &MonitorConfig::Updated));

constexpr auto kMonitorLog = models::fields::Table<MonitorLog>(
    "MonitorLog", F("Status", &MonitorLog::Status), F("ErrorCount", &MonitorLog::ErrorCount),
    F<models::fields::TextList<models::fields::kStringSlice>>("Log", &MonitorLog::Log),
    F("LastScan", &MonitorLog::LastScan), F("Updated", &MonitorLog::Updated));

}  // namespace

std::string EncodeMonitorConfig(const MonitorConfig& c) {
  return models::DumpJSON(models::fields::EncodeFields<ojson>(c, kMonitorConfig), 2);
}

std::string EncodeMonitorLog(const MonitorLog& l) {
  return models::DumpJSON(models::fields::EncodeFields<ojson>(l, kMonitorLog), 2);
}

namespace {

Status ParseObject(const std::string& text, ojson& j) {
  try {
    j = ojson::parse(text);
  } catch (const std::exception& e) {
    return Error(models::JsonErrorText(e));
  }
  if (!j.is_object() && !j.is_null())
    return Errorf("json: cannot unmarshal %s into a record", models::JsonKind(j));
  return Ok();
}

}  // namespace

Status DecodeMonitorConfig(const std::string& text, MonitorConfig& c) {
  ojson j;
  if (Status s = ParseObject(text, j); !s) return s;
  Decoder d;
  if (j.is_null()) return Ok();
  models::fields::DecodeFields(j, c, d, kMonitorConfig);
  return d.status();
}

Status DecodeMonitorLog(const std::string& text, MonitorLog& l) {
  ojson j;
  if (Status s = ParseObject(text, j); !s) return s;
  Decoder d;
  if (j.is_null()) return Ok();
  models::fields::DecodeFields(j, l, d, kMonitorLog);
  return d.status();
}

MonitorFiles::MonitorFiles(std::string config_path, std::string log_path)
    : config_path_(std::move(config_path)), log_path_(std::move(log_path)) {}

void MonitorFiles::Write(const std::string& path, const std::string& text) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  Status s = dir.empty() ? Ok() : fileutil::MkdirAll(dir, 0755);
  if (s) s = fileutil::WriteFileAtomic(path, text, 0644);
  if (!s) log::Errorf("%s", s.error().message());
}

template <class T>
T MonitorFiles::Read(const std::string& path, T (*fresh)(), Status (*decode)(const std::string&, T&),
                     std::string (*encode)(const T&)) {
  std::lock_guard lock(mu_);
  int err_no = 0;
  auto text = fileutil::ReadFile(path, &err_no);
  if (!text && err_no == ENOENT) {
    T rec = fresh();
    Write(path, encode(rec));
    return rec;
  }
  std::string content;
  if (!text) {
    log::Errorf("%s", text.error().message());
  } else {
    content = *text;
  }
  if (!nlohmann::json::accept(content)) log::Debugf("invalid json");
  T rec = fresh();
  if (Status s = decode(content, rec); !s) log::Errorf("%s", s.error().message());
  return rec;
}

MonitorConfig MonitorFiles::GetMonitor() {
  return Read<MonitorConfig>(config_path_, NewMonitor, DecodeMonitorConfig, EncodeMonitorConfig);
}

MonitorLog MonitorFiles::GetMonitorLog() {
  return Read<MonitorLog>(log_path_, NewMonitorLog, DecodeMonitorLog, EncodeMonitorLog);
}

void MonitorFiles::SaveMonitor(const MonitorConfig& c) {
  std::lock_guard lock(mu_);
  Write(config_path_, EncodeMonitorConfig(c));
}

void MonitorFiles::SaveMonitorLog(const MonitorLog& l) {
  std::lock_guard lock(mu_);
  Write(log_path_, EncodeMonitorLog(l));
}

MonitorLog MonitorFiles::ChangeLog(const std::function<void(MonitorLog&)>& change) {
  std::lock_guard lock(mu_);
  MonitorLog l = GetMonitorLog();
  change(l);
  Write(log_path_, EncodeMonitorLog(l));
  return l;
}

MonitorFiles& GetMonitorFiles() {
  static MonitorFiles* files = new MonitorFiles(std::string(config::ConfigDir) + "/monitor-cfg.json",
                                                std::string(config::ConfigDir) + "/monitor-log.json");
  return *files;
}

}  // namespace tavrolin::emodels
