// JSON encoding and decoding of the configuration records.
#include <fmt/format.h>

#include "models/config.h"
#include "models/field_table.h"
#include "models/secrets.h"

namespace tavrolin::models {
namespace {

using fields::F;
using fields::kSecret;
using fields::Nested;
using fields::RecordList;
using fields::Table;

constexpr auto kAlerts = Table<Alerts>("Alerts", F("Enabled", &Alerts::Enabled), F("URL", &Alerts::URL),
                                       F("APIKey", &Alerts::APIKey, kSecret), F("Types", &Alerts::NodeTypes));

constexpr auto kRelay = Table<Relay>("Relay", F("Node", &Relay::Node), F("Dest", &Relay::Dest),
                                     F("Subnet", &Relay::Subnet), F("Active", &Relay::Active));

constexpr auto kPeer = Table<Peer>(
    "Peer", F("Name", &Peer::Name), F("Description", &Peer::Description), F("NodeID", &Peer::NodeID),
    F("GUID", &Peer::GUID), F("PrivateDNS", &Peer::PrivateDNS), F("Macaddress", &Peer::Macaddress),
    F("MACs", &Peer::MACs), F("PublicKey", &Peer::PublicKey), F("SecureIP", &Peer::SecureIP),
    F("LocalIP", &Peer::LocalIP), F("LocalEndpoint", &Peer::LocalEndpoint),
    F("PublicEndpoint", &Peer::PublicEndpoint), F("Endpoint", &Peer::Endpoint),
    F("AllowedIPs", &Peer::AllowedIPs), F("NodeType", &Peer::NodeType), F("RelayHost", &Peer::RelayHost),
    F("PersistentKeepalive", &Peer::PersistentKeepalive), F("LastHandshake", &Peer::LastHandshake),
    F("LastHandshakeHub", &Peer::LastHandshakeHub), F("IsAliveWG", &Peer::IsAliveWG),
    F("IsAliveWGHub", &Peer::IsAliveWGHub), F("IsLocal", &Peer::IsLocal), F("IsOnline", &Peer::IsOnline),
    F("LastContact", &Peer::LastContact));

constexpr auto kWireguard = Table<Wireguard>(
    "Wireguard", F("Name", &Wireguard::Name), F("Interface", &Wireguard::Interface),
    F("SecureIP", &Wireguard::SecureIP), F("LocalIP", &Wireguard::LocalIP),
    F("LocalEndpoint", &Wireguard::LocalEndpoint), F("ListenPort", &Wireguard::ListenPort),
    F("Macaddress", &Wireguard::Macaddress), F("MACs", &Wireguard::MACs),
    F("PrivateKey", &Wireguard::PrivateKey, kSecret), F("PublicKey", &Wireguard::PublicKey),
    F("DNS", &Wireguard::DNS), F("PrivateDNS", &Wireguard::PrivateDNS), F("PublicDNS", &Wireguard::PublicDNS),
    F("AllowedIPs", &Wireguard::AllowedIPs), F("Network", &Wireguard::Network),
    F("RelayHost", &Wireguard::RelayHost), F<RecordList>("Relays", &Wireguard::Relays),
    F("RemoteGateway", &Wireguard::RemoteGateway), F("PublicIP", &Wireguard::PublicIP),
    F<RecordList>("Servers", &Wireguard::Servers), F<RecordList>("Peers", &Wireguard::Peers));

constexpr auto kConfig = Table<Config>(
    "Config", F("NodeID", &Config::NodeID), F("NodeName", &Config::NodeName),
    F("Username", &Config::Username), F("AuthToken", &Config::AuthToken, kSecret),
    F("Authenticated", &Config::Authenticated), F("AccountID", &Config::AccountID), F("Plan", &Config::Plan),
    F("GUID", &Config::GUID), F("ConfigServer", &Config::ConfigServer), F("AutoStart", &Config::AutoStart),
    F("SyncInterval", &Config::SyncInterval), F<Nested>("Alerts", &Config::Alerts),
    F("LogLevel", &Config::LogLevel), F("Version", &Config::Version), F("Build", &Config::Build),
    F("Updated", &Config::Updated), F<Nested>("Wireguard", &Config::Wireguard));

constexpr auto kCredentials = Table<Credentials>("Credentials", F("Username", &Credentials::Username),
                                                 F("Password", &Credentials::Password, kSecret));

constexpr const auto& TableOf(const Alerts*) {
  return kAlerts;
}
constexpr const auto& TableOf(const Relay*) {
  return kRelay;
}
constexpr const auto& TableOf(const Peer*) {
  return kPeer;
}
constexpr const auto& TableOf(const Wireguard*) {
  return kWireguard;
}
constexpr const auto& TableOf(const Config*) {
  return kConfig;
}
constexpr const auto& TableOf(const Credentials*) {
  return kCredentials;
}

template <class J, class T>
void DecodeT(const J& j, T& x, Decoder& d) {
  fields::DecodeObject(j, x, d, TableOf(&x));
}

template <class J, class T>
J EncodeT(const T& x) {
  return fields::EncodeFields<J>(x, TableOf(&x));
}

}  // namespace

TAVROLIN_MODELS_JSON_DEFINE(Alerts)
TAVROLIN_MODELS_JSON_DEFINE(Relay)
TAVROLIN_MODELS_JSON_DEFINE(Peer)
TAVROLIN_MODELS_JSON_DEFINE(Wireguard)
TAVROLIN_MODELS_JSON_DEFINE(Config)
TAVROLIN_MODELS_JSON_DEFINE(Credentials)
TAVROLIN_MODELS_SECRETS_DEFINE(Alerts)
TAVROLIN_MODELS_SECRETS_DEFINE(Relay)
TAVROLIN_MODELS_SECRETS_DEFINE(Peer)
TAVROLIN_MODELS_SECRETS_DEFINE(Wireguard)
TAVROLIN_MODELS_SECRETS_DEFINE(Config)
TAVROLIN_MODELS_SECRETS_DEFINE(Credentials)

std::string EncodeConfigFile(const Config& c) {
  return DumpJSON(EncodeT<ojson>(c), 2);
}

Status DecodeConfigOver(std::string_view bytes, Config& c) {
  ojson j;
  try {
    j = ojson::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Error(JsonErrorText(e));
  }
  Decoder d;
  DecodeT(j, c, d);
  return d.status();
}

}  // namespace tavrolin::models
