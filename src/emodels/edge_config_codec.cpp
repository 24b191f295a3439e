// JSON form of config-edge.json.
#include <nlohmann/json.hpp>

#include "emodels/edge_config.h"
#include "models/field_table.h"
#include "models/json_codec.h"

namespace tavrolin::emodels {
namespace {

using models::Decoder;
using models::ojson;

using models::fields::F;
using models::fields::Object;
using models::fields::UndottedTable;

// Sections name their fields by the bare key in error texts.
constexpr auto kLocalNet = UndottedTable<LocalNetSettings>(
    "LocalNet", F("Hostname", &LocalNetSettings::Hostname), F("IsStatic", &LocalNetSettings::IsStatic),
    F("LocalIPn", &LocalNetSettings::LocalIPn), F("Gateway", &LocalNetSettings::Gateway),
    F("DNS", &LocalNetSettings::DNS));
constexpr auto kServer =
    UndottedTable<ServerSettings>("Server", F("IP", &ServerSettings::IP), F("Port", &ServerSettings::Port),
                                  F("Username", &ServerSettings::Username),
                                  F("Password", &ServerSettings::Password), F("TLS", &ServerSettings::TLS));
constexpr auto kProxy = UndottedTable<ProxySettings>(
    "Proxy", F("IP", &ProxySettings::IP), F("ServeIP", &ProxySettings::ServeIP),
    F("PortStart", &ProxySettings::PortStart), F("PortRange", &ProxySettings::PortRange));
constexpr auto kSocks =
    UndottedTable<SocksSettings>("Socks", F("IP", &SocksSettings::IP), F("Port", &SocksSettings::Port));
constexpr auto kScan = UndottedTable<ScanSettings>(
    "Scan", F("Auto", &ScanSettings::Auto), F("Interval", &ScanSettings::Interval),
    F("Workers", &ScanSettings::Workers), F("Continuous", &ScanSettings::Continuous),
    F("NoScanSubnets", &ScanSettings::NoDiscoverSubnets), F("OnvifScan", &ScanSettings::OnvifScan));
constexpr auto kMonitor = UndottedTable<MonitorSettings>("Monitor", F("Auto", &MonitorSettings::Auto),
                                                         F("Target", &MonitorSettings::Target));

constexpr auto kEdgeConfig = UndottedTable<EdgeConfig>(
    "EdgeConfig", F<Object<kLocalNet>>("LocalNet", &EdgeConfig::LocalNet),
    F<Object<kServer>>("Server", &EdgeConfig::Server), F<Object<kProxy>>("Proxy", &EdgeConfig::Proxy),
    F<Object<kSocks>>("Socks", &EdgeConfig::Socks), F<Object<kScan>>("Scan", &EdgeConfig::Scan),
    F<Object<kMonitor>>("Monitor", &EdgeConfig::Monitor));

}  // namespace

std::string EncodeEdgeConfig(const EdgeConfig& c) {
  ojson j = models::fields::EncodeFields<ojson>(c, kEdgeConfig);
  // Plain HTTP is the file as it always was: the key appears only when HTTPS is chosen.
  if (!c.Server.TLS) j["Server"].erase("TLS");
  return models::DumpJSON(j, 2);
}

Status DecodeEdgeConfig(const std::string& text, EdgeConfig& c) {
  ojson j;
  try {
    j = ojson::parse(text);
  } catch (const std::exception& e) {
    return Error(models::JsonErrorText(e));
  }
  if (j.is_null()) return Ok();
  Decoder d;
  if (!j.is_object()) {
    d.Fail(models::JsonKind(j), "", "EdgeConfig");
    return d.status();
  }
  models::fields::DecodeFields(j, c, d, kEdgeConfig);
  return d.status();
}

}  // namespace tavrolin::emodels
