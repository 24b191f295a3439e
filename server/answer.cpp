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

bool NameBefore(const std::shared_ptr<const PeerFragment>& a, const std::shared_ptr<const PeerFragment>& b) {
  return a->name < b->name;
}

// The index of the caller's own fragment, or list.size() when it is not among them.
size_t OwnIndex(const JoinedPeers& peers, const AnswerHead& h) {
  const PeerList& list = peers.list;
  if (peers.by_name) {
    auto it = std::lower_bound(list.begin(), list.end(), h.node_name,
                               [](const auto& p, const std::string& name) { return p->name < name; });
    for (; it != list.end() && (*it)->name == h.node_name; ++it) {
      if ((*it)->node_id == h.node_id) return static_cast<size_t>(it - list.begin());
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->node_id == h.node_id) return i;
  }
  return list.size();
}

}  // namespace

std::shared_ptr<const JoinedPeers> JoinPeers(PeerList list) {
  auto out = std::make_shared<JoinedPeers>();
  size_t size = 0;
  for (const auto& p : list) size += p->json.size() + 1;
  out->text.reserve(size);
  out->begins.reserve(list.size());
  for (const auto& p : list) {
    if (!out->text.empty()) out->text += ',';
    out->begins.push_back(out->text.size());
    out->text += p->json;
  }
  out->by_name = std::is_sorted(list.begin(), list.end(), NameBefore);
  out->list = std::move(list);
  return out;
}

AnswerPieces AnswerOf(const AnswerHead& h, std::shared_ptr<const JoinedPeers> peers) {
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
  AnswerPieces out;
  out.head.reserve(1024);
  out.tail.reserve(1024 + h.servers_json.size());
  std::string* text = &out.head;
  *text += '{';
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) *text += ',';
    AppendJsonString(*text, f[i].first);
    *text += ':';
    if (f[i].first != kPeersKey) {
      *text += f[i].second;
      continue;
    }
    out.head += '[';
    text = &out.tail;
    *text += ']';
  }
  *text += '}';

  // The peers without the caller's own entry and the comma that joined it to a neighbour.
  const std::string_view all = peers->text;
  const auto& begins = peers->begins;
  const size_t n = begins.size(), own = OwnIndex(*peers, h);
  if (own == n) {
    out.first = all;
  } else if (n > 1 && own == 0) {
    out.first = all.substr(begins[1]);
  } else if (n > 1 && own == n - 1) {
    out.first = all.substr(0, begins[own] - 1);
  } else if (n > 1) {
    out.first = all.substr(0, begins[own]);
    out.second = all.substr(begins[own + 1]);
  }
  out.peers = std::move(peers);
  return out;
}

std::string AnswerPieces::Join() const {
  std::string out;
  out.reserve(size());
  out += head;
  out += first;
  out += second;
  out += tail;
  return out;
}

std::string BuildAnswer(const AnswerHead& h, const std::vector<PeerFragment>& peers) {
  PeerList list;
  list.reserve(peers.size());
  for (const PeerFragment& p : peers) list.push_back(std::make_shared<const PeerFragment>(p));
  return AnswerOf(h, JoinPeers(std::move(list))).Join();
}

}  // namespace tavrolin::server
