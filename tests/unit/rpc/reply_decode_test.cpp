// Answers read from parser events against the same bytes read through a document tree: the two
// readings must give the same call result, value for value, for answers as the agent writes
// them and for anything odd.
#include <gtest/gtest.h>

#include <random>

#include "rpc/auth.h"
#include "rpc/codec.h"
#include "rpc/registry.h"
#include "rpc/reply_events.h"
#include "rpc_fixtures.h"

namespace tavrolin::rpc {
namespace {

using rpctest::At;
using rpctest::SampleConfig;
using rpctest::SamplePeer;
using rpctest::SampleWgPeer;

class ReplyDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTypes(); }
};

std::string Describe(const Result<Response>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string s = "id " + std::to_string(r->id);
  if (r->error) s += " error \"" + *r->error + "\"";
  return s + " reply " + EncodeResponse(Response{0, std::nullopt, r->reply});
}

// Both readings agree; returns whether the events reading took the answer itself.
bool ExpectSameReading(const std::string& payload, const std::string& name) {
  const Result<Response> tree = DecodeResponseTree(payload);
  const Result<Response> used = DecodeResponse(payload);
  EXPECT_EQ(Describe(used), Describe(tree)) << name << ": " << payload;
  if (tree.ok() && used.ok()) {
    EXPECT_EQ(used->reply.kind(), tree->reply.kind()) << name;
    EXPECT_TRUE(used->reply == tree->reply) << name;
  }
  const std::optional<Response> events = DecodeResponseEvents(payload);
  if (events) {
    EXPECT_TRUE(tree.ok()) << name << ": the events reading took an answer the tree refuses";
    if (tree.ok()) {
      EXPECT_EQ(events->id, tree->id) << name;
      EXPECT_EQ(events->error, tree->error) << name;
      EXPECT_TRUE(events->reply == tree->reply) << name;
    }
  }
  return events.has_value();
}

models::AgentState BigState(int peers) {
  models::AgentState s;
  s.Authenticated = true;
  s.AuthToken = "tok";
  s.AppState = models::AppState{"Online", "Running", "Running", "Running", "Synced"};
  s.Config = SampleConfig();
  for (int i = 0; i < peers; ++i) {
    models::Peer p = SamplePeer("peer-" + std::to_string(i));
    p.LastContact = At(1730794000 + i, i);
    s.Peers.push_back(p);
    s.Config.Wireguard.Peers.push_back(p);
    models::WgPeerState w = SampleWgPeer();
    w.ReceiveBytes = INT64_MAX - i;
    s.WgPeers["key-" + std::to_string(i)] = w;
    s.PeersStatus[p.NodeID] = models::PeerInfo{p.NodeID, p.GUID, i % 2 == 0, At(i)};
  }
  s.Servers = {SamplePeer("hub")};
  return s;
}

TEST_F(ReplyDecodeTest, AnswersAsTheAgentWritesThemAreReadFromEventsAlike) {
  const models::AgentState state = BigState(40);
  const std::vector<std::pair<std::string, Value>> cases = {
      {"nil", Value()},
      {"scalars",
       Value(List{Value(true), Value(0), Value(static_cast<long long>(INT64_MIN)),
                  Value(static_cast<long long>(INT64_MAX)), Value(2.5), Value(-0.0), Value(1e300)})},
      {"texts", Value(List{Value(""), Value("quote \" back \\ nl \n ctl \x01"),
                           Value("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"), Value("bad \xff byte")})},
      {"times", Value(List{Value(At(1730794260, 123456789)), Value(timefmt::ZeroTime()), Value(At(-5, 1))})},
      {"maps", Value(Map{{"", Value(1)}, {"b\"q", Value(Map{})}, {"l", Value(List{})}})},
      {"map that looks typed",
       Value(Map{{"$type", Value("Peer")}, {"value", Value(Map{{"$type", Value(1)}})}})},
      {"agent state", Value::Of(state)},
      {"empty agent state", Value::Of(models::AgentState{})},
      {"records in a map", Value(Map{{"c", Value::Of(SampleConfig())},
                                     {"p", Value::Of(state.Peers)},
                                     {"none", Value::Of(std::vector<models::Peer>{})},
                                     {"wg", Value::Of(state.WgPeers)},
                                     {"st", Value::Of(state.PeersStatus)},
                                     {"alerts", Value::Of(std::vector<models::Alert>{models::Alert{}})}})},
      {"records in a list", Value(List{Value::Of(SamplePeer("x")), Value(), Value::Of(SampleWgPeer())})},
  };
  for (const auto& [name, v] : cases) {
    const std::string payload = EncodeResponse(Response{9, std::nullopt, v});
    EXPECT_TRUE(ExpectSameReading(payload, name)) << name << " went through the tree";
  }
  // The typed record comes out whole, not only its wire form.
  auto r = DecodeResponse(EncodeResponse(Response{1, std::nullopt, Value::Of(state)}));
  ASSERT_TRUE(r.ok());
  auto back = r->reply.As<models::AgentState>();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == state);
  EXPECT_TRUE(
      ExpectSameReading(EncodeResponse(Response{4, std::string("no such method"), Value()}), "error"));
}

// Record members: what the tree reading takes (unknown keys, nulls, other spellings, numbers in
// other forms) the events reading takes alike; what it refuses goes back to it for the error.
TEST_F(ReplyDecodeTest, OddRecordMembersAreReadAlikeOrLeftToTheTree) {
  const std::string head = R"({"id":3,"reply":{"$type":"WgPeerState","value":)";
  const struct {
    const char* name;
    std::string value;
    bool events;  // the events reading takes it
  } cases[] = {
      {"no members", "{}", true},
      {"null record", "null", true},
      {"unknown keys, nested", R"({"A":{"x":[1,{"y":null}]},"Endpoint":"e","Zz":[[]]})", true},
      {"other spelling", R"({"endpoint":"e","publickey":"k"})", true},
      {"both spellings", R"({"Endpoint":"first","endpoint":"second"})", true},
      {"escapes", R"({"PublicKey":"a\u00e9\"\\\n\ud83d\ude00\u0000"})", true},
      {"nulls", R"({"AllowedIPs":null,"Endpoint":null,"LastHandshakeTime":null,"ReceiveBytes":null})", true},
      {"null list element", R"({"AllowedIPs":["a",null,"b"]})", true},
      {"whole float as integer", R"({"PersistentKeepaliveInterval":2.5e10,"ProtocolVersion":1e0})", true},
      {"largest int64", R"({"ReceiveBytes":9223372036854775807,"TransmitBytes":-9223372036854775808})", true},
      {"time with offset", R"({"LastHandshakeTime":"2024-11-05T10:11:00.5+02:00"})", true},
      {"keys out of order", R"({"ReceiveBytes":1,"Endpoint":"e"})", false},
      {"key twice", R"({"Endpoint":"a","Endpoint":"b"})", false},
      {"text as number", R"({"Endpoint":5})", false},
      {"number as text", R"({"ReceiveBytes":"5"})", false},
      {"above int64", R"({"ReceiveBytes":9223372036854775808})", false},
      {"above int", R"({"ProtocolVersion":2147483648})", false},
      {"fraction as integer", R"({"ProtocolVersion":1.5})", false},
      {"bad time", R"({"LastHandshakeTime":"yesterday"})", false},
      {"list element of another type", R"({"AllowedIPs":["a",7]})", false},
      {"list as object", R"({"AllowedIPs":{"a":"b"}})", false},
      {"text as object", R"({"Endpoint":{}})", false},
      {"record as list", "[]", false},
      {"record as text", R"("x")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpectSameReading(head + c.value + "}}", c.name), c.events) << c.name;
  }
  // Members that hold records, lists and maps of records.
  const std::string agent = R"({"id":3,"reply":{"$type":"AgentState","value":)";
  const struct {
    const char* name;
    std::string value;
    bool events;
  } nested[] = {
      {"nulls", R"({"AppState":null,"Config":null,"Peers":null,"PeersStatus":null,"WgPeers":null})", true},
      {"null entries", R"({"Peers":[null,{"Name":"a"}],"WgPeers":{"k":null}})", true},
      {"nested unknowns", R"({"Config":{"Q":1,"Wireguard":{"Peers":[{"IsOnline":true,"Zeta":[]}]}}})", true},
      {"empty containers", R"({"Peers":[],"WgPeers":{}})", true},
      {"entries keyed differently",
       R"({"Peers":[{"GUID":"g","Name":"a"},{"Name":"b"},{"NAME":"c","Name":"d"},{"name":"e","zz":1},)"
       R"({"Name":"f","NodeID":"n"},{"NodeID":"m"},{"Name":"g","nodeid":"o"}]})",
       true},
      {"entry of another type", R"({"Peers":[1]})", false},
      {"map as list", R"({"WgPeers":[]})", false},
      {"list as map", R"({"Peers":{}})", false},
      {"record as list", R"({"AppState":[]})", false},
      {"record as text", R"({"Config":"x"})", false},
      {"map keys twice", R"({"WgPeers":{"k":{},"k":{"Endpoint":"e"}}})", false},
      {"wrong member deep down", R"({"Config":{"Wireguard":{"Peers":[{"IsOnline":"yes"}]}}})", false},
  };
  for (const auto& c : nested) {
    EXPECT_EQ(ExpectSameReading(agent + c.value + "}}", c.name), c.events) << c.name;
  }
}

TEST_F(ReplyDecodeTest, OddEnvelopesAndValuesAreLeftToTheTree) {
  const struct {
    const char* name;
    std::string payload;
    bool events;
  } cases[] = {
      {"unknown envelope keys", R"({"aa":[1,{"b":2}],"id":1,"reply":1,"zz":null})", true},
      {"no reply", R"({"id":1})", true},
      {"error with a reply", R"({"error":"boom","id":1,"reply":{"$type":"nope","value":1}})", false},
      {"error and a clean reply", R"({"error":"boom","id":1,"reply":[1]})", true},
      {"tagged list and map",
       R"({"id":1,"reply":[{"$type":"list","value":[1]},{"$type":"map","value":{"$type":2}}]})", true},
      {"keys beyond ASCII in byte order", "{\"id\":1,\"reply\":{\"z\":1,\"\xc3\xa9\":2}}", true},
      {"keys beyond ASCII out of order", "{\"id\":1,\"reply\":{\"\xc3\xa9\":2,\"z\":1}}", false},
      {"error not text", R"({"error":null,"id":1})", false},
      {"no id", R"({"reply":1})", false},
      {"negative id", R"({"id":-1,"reply":1})", false},
      {"fractional id", R"({"id":1.0,"reply":1})", false},
      {"not an object", "[1]", false},
      {"not JSON", R"({"id":1,"reply":)", false},
      {"trailing bytes", R"({"id":1} x)", false},
      {"id twice", R"({"id":1,"id":2})", false},
      {"integer above int64", R"({"id":1,"reply":18446744073709551615})", false},
      {"unknown type", R"({"id":1,"reply":{"$type":"Nope","value":{}}})", false},
      {"type not text", R"({"id":1,"reply":{"$type":1,"value":{}}})", false},
      {"tag without value", R"({"id":1,"reply":{"$type":"time"}})", false},
      {"tag with another key", R"({"id":1,"reply":{"$type":"time","other":1,"value":"x"}})", false},
      {"tag after other keys", R"({"id":1,"reply":{"!":1,"$type":"time","value":"x"}})", false},
      {"bad time", R"({"id":1,"reply":{"$type":"time","value":"soon"}})", false},
      {"time not text", R"({"id":1,"reply":{"$type":"time","value":5}})", false},
      {"tagged list not a list", R"({"id":1,"reply":{"$type":"list","value":{}}})", false},
      {"type read from a tree only", R"({"id":1,"reply":{"$type":"Auth","value":{"IsAuth":true}}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpectSameReading(c.payload, c.name), c.events) << c.name;

  // Nesting: the deepest plain value the tree takes, and one level more.
  auto nested = [](int levels) {
    return R"({"id":1,"reply":)" + std::string(levels, '[') + "1" + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(ExpectSameReading(nested(kMaxDepth), "deepest"));
  EXPECT_FALSE(ExpectSameReading(nested(kMaxDepth + 1), "too deep"));
}

// Random damage to a real answer: whatever the bytes, both readings agree.
TEST_F(ReplyDecodeTest, DamagedAnswersAreReadAlike) {
  const std::string clean = EncodeResponse(Response{5, std::nullopt, Value::Of(BigState(3))});
  const std::string alphabet = "{}[]\",:0123456789.-eE \\nulltruefalse$aZ";
  std::mt19937 rng(22);
  int taken = 0;
  for (int round = 0; round < 250; ++round) {
    std::string p = clean;
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const size_t at = rng() % p.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          p[at] = c;
          break;
        case 1:
          p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          p.erase(at, 1 + rng() % 8);
      }
    }
    taken += ExpectSameReading(p, "round " + std::to_string(round)) ? 1 : 0;
    if (HasFailure()) break;
  }
  // Damage inside texts leaves a valid answer: some rounds must have gone through events.
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace tavrolin::rpc
