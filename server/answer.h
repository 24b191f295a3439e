// The download answer written as text: each peer is serialised once into a fragment that every
// download of the account splices in, instead of building and dumping a JSON tree per request.
// The bytes are exactly those of nlohmann::json's compact dump (keys in byte order, UTF-8 kept,
// invalid UTF-8 replaced), which agents and stored answers rely on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.h"

namespace tavrolin::server {

// One peer as it appears in "Wireguard.Peers".
struct PeerFragment {
  std::string node_id;
  std::string json;
  std::string name;  // the order of the peers in an answer
};

// An account's peers in name order, shared between the cached lists of successive versions.
using PeerList = std::vector<std::shared_ptr<const PeerFragment>>;

PeerFragment MakePeerFragment(const Node& n);

// The fields of one caller's answer besides the peers.
struct AnswerHead {
  std::string account_id, auth_token, plan, node_id, node_name, secure_ip, dns, private_dns, public_ip,
      network;
  bool relay = false;
  std::string servers_json;  // the "Wireguard.Servers" array, already serialised
};

// The whole answer; the caller's own entry (head.node_id) is left out of the peers.
std::string BuildAnswer(const AnswerHead& head, const std::vector<PeerFragment>& peers);
std::string BuildAnswer(const AnswerHead& head, const PeerList& peers);

// s as a JSON string literal, as nlohmann::json dumps it.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tavrolin::server
