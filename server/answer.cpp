#include "server/answer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "server/timetext.h"

namespace tavrolin::server {
namespace {

using Field = std::pair<std::string_view, std::string>;  // key, serialised value

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// {"k":v,...} with the keys in byte order, as nlohmann's std::map-backed objects come out.
void AppendObject(std::string& out, std::vector<Field>& fields) {
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, fields[i].first);
    out += ':';
    out += fields[i].second;
  }
  out += '}';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and UTF-8 checks: leave them to the library so that the bytes cannot drift.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PeerFragment MakePeerFragment(const Node& n) {
  std::vector<Field> f = {{"Name", Quoted(n.name)},
                          {"Description", Quoted(n.hostname)},
                          {"NodeID", Quoted(n.id)},
                          {"GUID", Quoted(n.guid)},
                          {"PrivateDNS", Quoted(n.private_dns)},
                          {"MACs", Quoted(n.macs)},
                          {"SecureIP", Quoted(n.secure_ip)},
                          {"LocalIP", Quoted(n.local_ip)},
                          {"LocalEndpoint", Quoted(n.local_endpoint)},
                          {"PublicEndpoint", Quoted(n.public_endpoint)},
                          {"Endpoint", Quoted(n.public_endpoint)},
                          {"PublicKey", Quoted(n.public_key)},
                          {"AllowedIPs", Quoted(n.secure_ip + "/32")},
                          {"Keepalive", "\"25\""},
                          {"NodeType", Quoted(n.node_type)},
                          {"Relay", n.relay ? "true" : "false"}};
  if (n.hub_handshake > 0) f.emplace_back("LastHandshake", Quoted(LongTimeText(n.hub_handshake)));
  PeerFragment out{n.id, {}, n.name};
  out.json.reserve(512);
  AppendObject(out.json, f);
  return out;
}

namespace {

const PeerFragment& Deref(const PeerFragment& p) {
  return p;
}
const PeerFragment& Deref(const std::shared_ptr<const PeerFragment>& p) {
  return *p;
}

// The peers go straight into the answer: at thousands of nodes they are nearly all of its bytes.
template <typename Peers>
std::string BuildAnswerOf(const AnswerHead& h, const Peers& peers) {
  size_t size = 1024 + h.servers_json.size();
  for (const auto& p : peers) size += Deref(p).json.size() + 1;
  constexpr std::string_view kPeersKey = "Wireguard.Peers";
  std::vector<Field> f = {{"Error", "\"\""},
                          {"AccountID", Quoted(h.account_id)},
                          {"AuthToken", Quoted(h.auth_token)},
                          {"Plan", Quoted(h.plan)},
                          {"NodeID", Quoted(h.node_id)},
                          {"NodeName", Quoted(h.node_name)},
                          {"Wireguard.SecureIP", Quoted(h.secure_ip)},
                          {"Wireguard.DNS", Quoted(h.dns)},
                          {"Wireguard.PrivateDNS", Quoted(h.private_dns)},
                          {"Wireguard.PublicDNS", "\"\""},
                          {"Wireguard.PublicIP", Quoted(h.public_ip)},
                          {"Wireguard.AllowedIPs", Quoted(h.network)},
                          {"Wireguard.Network", Quoted(h.network)},
                          {"Wireguard.Relay", h.relay ? "true" : "false"},
                          {"Wireguard.RemoteGateway", "\"\""},
                          {"Wireguard.Servers", h.servers_json},
                          {kPeersKey, ""}};
  std::sort(f.begin(), f.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, f[i].first);
    out += ':';
    if (f[i].first != kPeersKey) {
      out += f[i].second;
      continue;
    }
    out += '[';
    bool first = true;
    for (const auto& p : peers) {
      const PeerFragment& peer = Deref(p);
      if (peer.node_id == h.node_id) continue;
      if (!first) out += ',';
      first = false;
      out += peer.json;
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace

std::string BuildAnswer(const AnswerHead& h, const std::vector<PeerFragment>& peers) {
  return BuildAnswerOf(h, peers);
}

std::string BuildAnswer(const AnswerHead& h, const PeerList& peers) {
  return BuildAnswerOf(h, peers);
}

}  // namespace tavrolin::server
