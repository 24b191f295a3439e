// The download answer's bytes: the spliced text form against the JSON tree the answer was
// built from before (kept here as the reference), on a fixed account with awkward values,
// and pinned literally for a small account.
#include "server/answer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/timetext.h"

namespace tavrolin::server {
namespace {

using nlohmann::json;

json ReferencePeer(const Node& n) {
  json p = {{"Name", n.name},
            {"Description", n.hostname},
            {"NodeID", n.id},
            {"GUID", n.guid},
            {"PrivateDNS", n.private_dns},
            {"MACs", n.macs},
            {"SecureIP", n.secure_ip},
            {"LocalIP", n.local_ip},
            {"LocalEndpoint", n.local_endpoint},
            {"PublicEndpoint", n.public_endpoint},
            {"Endpoint", n.public_endpoint},
            {"PublicKey", n.public_key},
            {"AllowedIPs", n.secure_ip + "/32"},
            {"Keepalive", "25"},
            {"NodeType", n.node_type},
            {"Relay", n.relay}};
  if (n.hub_handshake > 0) p["LastHandshake"] = LongTimeText(n.hub_handshake);
  return p;
}

std::string ReferenceAnswer(const AnswerHead& h, const std::vector<Node>& nodes) {
  json peers = json::array();
  for (const Node& n : nodes) {
    if (n.id != h.node_id) peers.push_back(ReferencePeer(n));
  }
  json out = {{"Error", ""},
              {"AccountID", h.account_id},
              {"AuthToken", h.auth_token},
              {"Plan", h.plan},
              {"NodeID", h.node_id},
              {"NodeName", h.node_name},
              {"Wireguard.SecureIP", h.secure_ip},
              {"Wireguard.DNS", h.dns},
              {"Wireguard.PrivateDNS", h.private_dns},
              {"Wireguard.PublicDNS", ""},
              {"Wireguard.PublicIP", h.public_ip},
              {"Wireguard.AllowedIPs", h.network},
              {"Wireguard.Network", h.network},
              {"Wireguard.Relay", h.relay},
              {"Wireguard.RemoteGateway", ""},
              {"Wireguard.Servers", json::parse(h.servers_json)},
              {"Wireguard.Peers", peers}};
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Node MakeNode(int i) {
  Node n;
  n.id = "id" + std::to_string(i);
  n.account_id = "acct";
  n.guid = "guid-" + std::to_string(i);
  n.name = "node-" + std::to_string(i);
  n.secure_ip = "100.127.128." + std::to_string(i + 1);
  n.private_dns = n.name + ".acme.tavrolin.internal";
  n.public_key = "pk" + std::to_string(i) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  n.hostname = "Box " + std::to_string(i);
  n.macs = "aa:bb:cc:dd:ee:0" + std::to_string(i % 10);
  n.local_ip = "192.168.1." + std::to_string(i + 10);
  n.local_endpoint = n.local_ip + ":51820";
  n.public_endpoint = "203.0.113.7:51820";
  n.node_type = "Client";
  return n;
}

AnswerHead Head(const Node& self, const std::string& servers) {
  AnswerHead h;
  h.account_id = self.account_id;
  h.auth_token = "tok\"en";
  h.plan = "Free";
  h.node_id = self.id;
  h.node_name = self.name;
  h.secure_ip = self.secure_ip;
  h.dns = "1.1.1.1";
  h.private_dns = self.private_dns;
  h.public_ip = "203.0.113.7";
  h.network = "100.127.128.0/18";
  h.relay = self.relay;
  h.servers_json = servers;
  return h;
}

std::vector<PeerFragment> Fragments(const std::vector<Node>& nodes) {
  std::vector<PeerFragment> out;
  for (const Node& n : nodes) out.push_back(MakePeerFragment(n));
  return out;
}

TEST(DownloadAnswer, BytesMatchTheJsonTreeForAwkwardValues) {
  std::vector<Node> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(MakeNode(i));
  nodes[1].hostname = "quote \" back\\slash\ttab\nline \x01 ctl \x7f del";
  nodes[2].hostname = "Ünïcødé 机器 🚀";
  nodes[3].hostname = std::string("bad \xff\xfe utf8 \xc3");  // replaced, as the library does
  nodes[4].relay = true;
  nodes[5].hub_handshake = 1'730'794'260'123'456'000;
  nodes[6].hub_handshake = 1'730'794'260'000'000'000;
  nodes[7].macs = "";
  nodes[7].local_endpoint = nodes[7].public_endpoint = "";
  nodes[8].public_endpoint = "[2001:db8::1]:51820";
  nodes[9].name = "";
  const std::string hub =
      json::array({{{"Name", "hub"}, {"Endpoint", "hub.example:51820"}, {"NodeType", "Hub"}}}).dump();
  for (const std::string& servers : {std::string("[]"), hub}) {
    for (size_t self : {size_t{0}, size_t{4}, size_t{11}}) {
      SCOPED_TRACE(servers + " self " + std::to_string(self));
      const AnswerHead head = Head(nodes[self], servers);
      EXPECT_EQ(BuildAnswer(head, Fragments(nodes)), ReferenceAnswer(head, nodes));
    }
  }
  // A node alone in its account, and a caller missing from the list.
  AnswerHead alone = Head(nodes[0], "[]");
  EXPECT_EQ(BuildAnswer(alone, Fragments({nodes[0]})), ReferenceAnswer(alone, {nodes[0]}));
  alone.node_id = "elsewhere";
  EXPECT_EQ(BuildAnswer(alone, Fragments(nodes)), ReferenceAnswer(alone, nodes));
}

// An account's peers in name order, as the server caches them: each answer is its own head and
// tail around slices of the one shared peer text, never a copy of it.
TEST(DownloadAnswer, PiecesCutTheCallerOutOfTheSharedPeerText) {
  auto joined_of = [](const std::vector<Node>& nodes) {
    PeerList list;
    for (const Node& n : nodes) list.push_back(std::make_shared<const PeerFragment>(MakePeerFragment(n)));
    return JoinPeers(std::move(list));
  };
  std::vector<Node> five;
  for (int i = 0; i < 5; ++i) five.push_back(MakeNode(i));
  Node stranger = MakeNode(7);
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    Node self;
  } cases[] = {
      {"first", five, five[0]},   {"inside", five, five[2]},     {"last", five, five[4]},
      {"absent", five, stranger}, {"alone", {five[1]}, five[1]}, {"no nodes at all", {}, stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto joined = joined_of(c.nodes);
    EXPECT_TRUE(joined->by_name);
    const AnswerHead head = Head(c.self, "[]");
    const AnswerPieces a = AnswerOf(head, joined);
    EXPECT_EQ(a.Join(), ReferenceAnswer(head, c.nodes));
    EXPECT_EQ(a.size(), a.Join().size());
    const char* begin = joined->text.data();
    for (std::string_view slice : {a.first, a.second}) {
      if (slice.empty()) continue;
      EXPECT_GE(slice.data(), begin);
      EXPECT_LE(slice.data() + slice.size(), begin + joined->text.size());
    }
  }
}

TEST(DownloadAnswer, PinnedBytesForASmallAccount) {
  std::vector<Node> nodes = {MakeNode(0), MakeNode(1)};
  nodes[1].hub_handshake = 1'730'794'260'123'456'000;
  EXPECT_EQ(
      BuildAnswer(Head(nodes[0], "[]"), Fragments(nodes)),
      R"({"AccountID":"acct","AuthToken":"tok\"en","Error":"","NodeID":"id0","NodeName":"node-0","Plan":"Free",)"
      R"("Wireguard.AllowedIPs":"100.127.128.0/18","Wireguard.DNS":"1.1.1.1","Wireguard.Network":"100.127.128.0/18",)"
      R"("Wireguard.Peers":[{"AllowedIPs":"100.127.128.2/32","Description":"Box 1","Endpoint":"203.0.113.7:51820",)"
      R"("GUID":"guid-1","Keepalive":"25","LastHandshake":"2024-11-05 08:11:00.123456 +0000 UTC",)"
      R"("LocalEndpoint":"192.168.1.11:51820","LocalIP":"192.168.1.11","MACs":"aa:bb:cc:dd:ee:01","Name":"node-1",)"
      R"("NodeID":"id1","NodeType":"Client","PrivateDNS":"node-1.acme.tavrolin.internal",)"
      R"("PublicEndpoint":"203.0.113.7:51820","PublicKey":"pk1AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("Relay":false,"SecureIP":"100.127.128.2"}],"Wireguard.PrivateDNS":"node-0.acme.tavrolin.internal",)"
      R"("Wireguard.PublicDNS":"","Wireguard.PublicIP":"203.0.113.7","Wireguard.Relay":false,)"
      R"("Wireguard.RemoteGateway":"","Wireguard.SecureIP":"100.127.128.1","Wireguard.Servers":[]})");
}

}  // namespace
}  // namespace tavrolin::server
