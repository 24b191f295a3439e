// The download answer written as text: each peer is serialised once into a fragment that every
// download of the account splices in, instead of building and dumping a JSON tree per request.
// The bytes are exactly those of nlohmann::json's compact dump (keys in byte order, UTF-8 kept,
// invalid UTF-8 replaced), which agents and stored answers rely on.
#pragma once

#include <cstddef>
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

// An account's peers joined once per version: the fragments in name order separated by ',',
// which every download of that version sends slices of instead of copying the fragments.
struct JoinedPeers {
  PeerList list;
  std::string text;
  std::vector<size_t> begins;  // where each fragment of list starts in text
  bool by_name = false;        // list is in name order: the caller's entry is found by its name
};
std::shared_ptr<const JoinedPeers> JoinPeers(PeerList list);

// One caller's answer as it is sent: its own head and tail around at most two slices of the
// shared peer text (the caller's own entry cut out), which peers keeps alive.
struct AnswerPieces {
  std::string head, tail;
  std::shared_ptr<const JoinedPeers> peers;
  std::string_view first, second;
  size_t size() const { return head.size() + first.size() + second.size() + tail.size(); }
  std::string Join() const;
};

// The answer for head.node_id; its own entry is left out of the peers.
AnswerPieces AnswerOf(const AnswerHead& head, std::shared_ptr<const JoinedPeers> peers);
// The whole answer as one string.
std::string BuildAnswer(const AnswerHead& head, const std::vector<PeerFragment>& peers);

// s as a JSON string literal, as nlohmann::json dumps it.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tavrolin::server
