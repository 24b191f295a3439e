#include "rpc/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "rpc/auth.h"
#include "rpc/registry.h"
#include "rpc_fixtures.h"

namespace tavrolin::rpc {
namespace {

using rpctest::At;
using rpctest::SampleConfig;
using rpctest::SamplePeer;
using rpctest::SampleWgPeer;

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTypes(); }

  // Encodes to text and back, as the value crosses a socket.
  static Value RoundTrip(const Value& v) {
    const std::string payload = EncodeRequest(Request{7, "Daemon.X", Map{{"v", v}}, std::nullopt});
    auto req = DecodeRequest(payload);
    EXPECT_TRUE(req.ok()) << (req.ok() ? "" : req.error().message()) << " in " << payload;
    if (!req.ok()) return {};
    EXPECT_FALSE(req->args_error.has_value()) << req->args_error->message() << " in " << payload;
    return req->args.MapPtr()->at("v");
  }

  template <class T>
  static void ExpectRecordRoundTrip(const T& original, const std::string& type_name) {
    Value v = Value::Of(original);
    EXPECT_EQ(v.TypeName(), type_name);
    Value back = RoundTrip(v);
    EXPECT_EQ(back.TypeName(), type_name);
    auto typed = back.As<T>();
    ASSERT_TRUE(typed.ok()) << typed.error().message();
    EXPECT_TRUE(*typed == original) << type_name << " changed on the way: " << EncodeValue(back).dump();
    EXPECT_TRUE(back == v);
  }
};

TEST_F(CodecTest, EveryRegisteredTypeSurvivesTheWire) {
  models::AppState app;
  app.Internet = "Online";
  app.Tunnel = "Running";
  models::Alert alert;
  alert.ID = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427";
  alert.Event = 2;
  alert.Short = "disconnected";
  alert.Created = At(1730794260, 500);
  models::PeerInfo info{"node-a", "guid-a", true, At(1730794000, 1)};
  models::AgentState state;
  state.Authenticated = true;
  state.AuthToken = "t";
  state.AppState = app;
  state.Peers = {SamplePeer("a")};
  state.WgPeers = {{"key-a", SampleWgPeer()}};
  state.PeersStatus = {{"node-a", info}};
  state.Config = SampleConfig();

  ExpectRecordRoundTrip(state, "AgentState");
  ExpectRecordRoundTrip(app, "AppState");
  ExpectRecordRoundTrip(SampleConfig(), "Config");
  ExpectRecordRoundTrip(models::Credentials{"alice", "s3cret"}, "Credentials");
  ExpectRecordRoundTrip(SamplePeer("a"), "Peer");
  ExpectRecordRoundTrip(models::Relay{"relay.mesh", "db.example", "10.2.0.5/32", false}, "Relay");
  ExpectRecordRoundTrip(SampleConfig().Wireguard, "Wireguard");
  ExpectRecordRoundTrip(alert, "Alert");
  ExpectRecordRoundTrip(SampleConfig().Alerts, "Alerts");
  ExpectRecordRoundTrip(std::vector<models::Peer>{SamplePeer("a"), SamplePeer("b")}, "list<Peer>");
  ExpectRecordRoundTrip(std::vector<models::Relay>{{"r", "d", "10.0.0.0/8", true}}, "list<Relay>");
  ExpectRecordRoundTrip(std::vector<models::Alert>{alert, alert}, "list<Alert>");
  ExpectRecordRoundTrip(SampleWgPeer(), "WgPeerState");
  ExpectRecordRoundTrip(std::map<std::string, models::WgPeerState>{{"k1", SampleWgPeer()}, {"k2", {}}},
                        "map<string,WgPeerState>");
  ExpectRecordRoundTrip(std::map<std::string, models::PeerInfo>{{"node-a", info}}, "map<string,PeerInfo>");
  ExpectRecordRoundTrip(Auth{"alice", true, true}, "Auth");
  // Empty containers are values too.
  ExpectRecordRoundTrip(std::vector<models::Relay>{}, "list<Relay>");
  ExpectRecordRoundTrip(std::map<std::string, models::PeerInfo>{}, "map<string,PeerInfo>");
}

TEST_F(CodecTest, PlainValuesSurviveTheWire) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"text", Value("hello")},
      {"empty text", Value("")},
      {"unicode text", Value("gr\xc3\xbc\xc3\x9f \xe2\x9c\x93")},
      {"true", Value(true)},
      {"false", Value(false)},
      {"zero", Value(0)},
      {"negative", Value(-42)},
      {"large", Value(static_cast<long long>(INT64_MAX))},
      {"smallest", Value(static_cast<long long>(INT64_MIN))},
      {"float", Value(2.5)},
      {"whole float", Value(3.0)},
      {"time", Value(At(1730794260, 123456789))},
      {"time before 1970", Value(At(-86400 * 365, 1))},
      {"zero time", Value(timefmt::ZeroTime())},
      {"nil", Value()},
      {"list", Value(List{Value(1), Value("a"), Value(At(5))})},
      {"map", Value(Map{{"a", Value(1)}, {"b", Value(Map{{"c", Value(true)}})}})},
      {"map that looks typed", Value(Map{{"$type", Value("Peer")}, {"value", Value(1)}})},
      {"list of records", Value(List{Value::Of(SamplePeer("x")), Value()})},
  };
  for (const auto& [name, v] : cases) {
    Value back = RoundTrip(v);
    EXPECT_TRUE(back == v) << name << ": " << EncodeValue(back).dump();
    EXPECT_EQ(back.kind(), v.kind()) << name;
  }
}

TEST_F(CodecTest, TimesTravelAsRfc3339InUtc) {
  EXPECT_EQ(EncodeValue(Value(At(1730794260, 123000000))).dump(),
            R"({"$type":"time","value":"2024-11-05T08:11:00.123Z"})");
  EXPECT_EQ(EncodeValue(Value(timefmt::ZeroTime())).dump(),
            R"({"$type":"time","value":"0001-01-01T00:00:00Z"})");
  // A sender in another zone means the same instant.
  auto v = DecodeValue(nlohmann::json::parse(R"({"$type":"time","value":"2024-11-05T09:11:00.123+01:00"})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->AsTime(), At(1730794260, 123000000));
}

TEST_F(CodecTest, ReaderGetsAnErrorForAnyOtherType) {
  const Value text("x");
  const Value relay = Value::Of(models::Relay{});
  const Value relays = Value::Of(std::vector<models::Relay>{});
  EXPECT_EQ(text.As<std::vector<models::Relay>>().error().message(), "rpc: value is text, not list<Relay>");
  EXPECT_EQ(relay.As<std::vector<models::Relay>>().error().message(), "rpc: value is Relay, not list<Relay>");
  EXPECT_EQ(relays.As<models::Relay>().error().message(), "rpc: value is list<Relay>, not Relay");
  EXPECT_EQ(Value(1).AsText().error().message(), "rpc: value is int, not text");
  EXPECT_EQ(Value("true").AsBool().error().message(), "rpc: value is text, not bool");
  EXPECT_EQ(Value().AsTime().error().message(), "rpc: value is nil, not time");
  EXPECT_EQ(Value(1.5).AsInt().error().message(), "rpc: value is float, not int");
  EXPECT_FALSE(Value::Of(SamplePeer("a")).As<models::Relay>().ok());
  EXPECT_TRUE(relays.As<std::vector<models::Relay>>().ok());

  Map args{{"Relay", Value(true)}};
  EXPECT_TRUE(*Get<bool>(args, "Relay"));
  EXPECT_EQ(Get<bool>(args, "Value").error().message(), "rpc: missing value \"Value\"");
  EXPECT_FALSE(Get<std::string>(args, "Relay").ok());
}

TEST_F(CodecTest, UnregisteredTypeIsAProgrammingError) {
  struct NotRegistered {};
  EXPECT_THROW(Value::Of(NotRegistered{}), std::logic_error);
}

TEST_F(CodecTest, MalformedValuesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown type", R"({"$type":"Rocket","value":{}})"},
      {"tag without value", R"({"$type":"Peer"})"},
      {"tag with extra keys", R"({"$type":"time","value":"2024-11-05T08:11:00Z","x":1})"},
      {"tag not text", R"({"$type":5,"value":1})"},
      {"time not text", R"({"$type":"time","value":12})"},
      {"time not a time", R"({"$type":"time","value":"yesterday"})"},
      {"time out of range", R"({"$type":"time","value":"9999-01-01T00:00:00Z"})"},
      {"record field of wrong type", R"({"$type":"Peer","value":{"Name":5}})"},
      {"record not an object", R"({"$type":"Relay","value":"relay"})"},
      {"list not a list", R"({"$type":"list<Relay>","value":{"a":1}})"},
      {"list element of wrong type", R"({"$type":"list<Relay>","value":[{"Active":"yes"}]})"},
      {"map not a map", R"({"$type":"map<string,PeerInfo>","value":[1]})"},
      {"generic list not a list", R"({"$type":"list","value":3})"},
      {"integer too large", R"(18446744073709551615)"},
      {"bad value inside a list", R"([1,{"$type":"nope","value":1}])"},
  };
  for (const auto& [name, text] : cases) {
    auto v = DecodeValue(nlohmann::json::parse(text));
    EXPECT_FALSE(v.ok()) << name << " decoded as " << (v.ok() ? EncodeValue(*v).dump() : "");
  }
}

TEST_F(CodecTest, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  EXPECT_FALSE(DecodeValue(nlohmann::json::parse(deep)).ok());
  std::string fine = "[[[[1]]]]";
  EXPECT_TRUE(DecodeValue(nlohmann::json::parse(fine)).ok());
}

TEST_F(CodecTest, BrokenEnvelopesAreRefusedAndBadArgumentsAnsweredPerCall) {
  const std::vector<std::string> broken = {
      "",
      "not json",
      "[1,2]",
      R"({"method":"Daemon.X"})",
      R"({"id":-1,"method":"Daemon.X"})",
      R"({"id":"1","method":"Daemon.X"})",
      R"({"id":1,"method":7})",
      R"({"id":1})",
      "{\"id\":1,\"method\":\"a\"",
  };
  for (const auto& payload : broken) EXPECT_FALSE(DecodeRequest(payload).ok()) << payload;

  auto req =
      DecodeRequest(R"({"id":9,"method":"Daemon.SetRelays","args":{"Relays":{"$type":"bogus","value":1}}})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->id, 9u);
  ASSERT_TRUE(req->args_error.has_value());
  EXPECT_NE(req->args_error->message().find("Daemon.SetRelays"), std::string::npos);

  auto no_args = DecodeRequest(R"({"id":3,"method":"Daemon.Version"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_TRUE(no_args->args.IsNil());
}

TEST_F(CodecTest, ResponsesCarryReplyOrError) {
  auto ok =
      DecodeResponse(EncodeResponse(Response{4, std::nullopt, Value(Map{{"Version", Value("1.2.3")}})}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, 4u);
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(*Get<std::string>(*ok->reply.MapPtr(), "Version"), "1.2.3");

  auto err = DecodeResponse(EncodeResponse(Response{5, std::string("error converting relays"), {}}));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->error, "error converting relays");

  // An answer whose reply cannot be read fails that call only.
  auto bad = DecodeResponse(R"({"id":6,"reply":{"$type":"nope","value":1}})");
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(bad->error);
  EXPECT_NE(bad->error->find("unknown type"), std::string::npos);

  EXPECT_FALSE(DecodeResponse(R"({"id":6,"error":5})").ok());
  EXPECT_FALSE(DecodeResponse("garbage").ok());
}

TEST_F(CodecTest, InvalidUtf8InTextDoesNotFailTheAnswer) {
  std::string text = "bad \xff byte";
  std::string payload = EncodeResponse(Response{1, std::nullopt, Value(Map{{"t", Value(text)}})});
  auto back = DecodeResponse(payload);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->reply.MapPtr()->at("t").TextPtr() != nullptr);
}

// What requests and answers were before they were written without a tree: the tree's dump.
std::string TreeText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST_F(CodecTest, WrittenTextIsTheTreeDumpByteForByte) {
  models::Config big = SampleConfig();
  std::map<std::string, models::WgPeerState> wg;
  for (int i = 0; i < 50; ++i) {
    big.Wireguard.Peers.push_back(SamplePeer("p" + std::to_string(i)));
    wg["key-" + std::to_string(i)] = SampleWgPeer();
  }
  models::AgentState state;
  state.Peers = {SamplePeer("a")};
  state.WgPeers = {{"k", SampleWgPeer()}};
  state.PeersStatus = {{"n", models::PeerInfo{"n", "g", true, At(5)}}};
  state.Config = big;
  const std::vector<std::pair<std::string, Value>> cases = {
      {"nil", Value()},
      {"scalars", Value(List{Value(true), Value(false), Value(0), Value(static_cast<long long>(INT64_MIN)),
                             Value(static_cast<long long>(INT64_MAX))})},
      {"floats", Value(List{Value(0.1), Value(-0.0), Value(1e300), Value(3.0), Value(2.5e-8),
                            Value(std::numeric_limits<double>::quiet_NaN()),
                            Value(std::numeric_limits<double>::infinity())})},
      {"texts",
       Value(List{Value(""), Value("plain"), Value("quote \" and \\ back"), Value("tab\tnl\n\x01\x1f"),
                  Value("del \x7f"), Value("gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80"),
                  Value("bad \xff byte"), Value("cut \xe2\x9c"), Value("overlong \xc0\xaf"),
                  Value("surrogate \xed\xa0\x80"), Value("<html>&")})},
      {"times", Value(List{Value(At(1730794260, 123456789)), Value(timefmt::ZeroTime()), Value(At(-5, 1))})},
      {"map keys that need escapes", Value(Map{{"b\"q", Value(1)}, {"\xc3\xbc", Value(2)}, {"", Value(3)}})},
      {"empty containers", Value(List{Value(List{}), Value(Map{})})},
      {"map that looks typed", Value(Map{{"$type", Value("Peer")}, {"value", Value(1)}})},
      {"records",
       Value(Map{{"Config", Value::Of(big)},
                 {"Peers", Value::Of(big.Wireguard.Peers)},
                 {"NoPeers", Value::Of(std::vector<models::Peer>{})},
                 {"WgPeers", Value::Of(wg)},
                 {"State", Value::Of(state)},
                 {"AppState", Value::Of(models::AppState{"Online", "Running", "Running", "x", "y"})},
                 {"Auth", Value::Of(Auth{"user", true, false})}})},
  };
  for (const auto& [name, v] : cases) {
    EXPECT_EQ(EncodeResponse(Response{7, std::nullopt, v}), TreeText({{"id", 7}, {"reply", EncodeValue(v)}}))
        << name;
    EXPECT_EQ(EncodeRequest(Request{UINT64_MAX, "Daemon.X", v, std::nullopt}),
              TreeText({{"id", UINT64_MAX}, {"method", "Daemon.X"}, {"args", EncodeValue(v)}}))
        << name;
  }
  EXPECT_EQ(EncodeResponse(Response{3, std::string("no \"such\" method"), Value(1)}),
            TreeText({{"id", 3}, {"error", "no \"such\" method"}}));
}

TEST_F(CodecTest, WrittenTextMatchesTheTreeForRandomBytes) {
  // Every byte value in every place a record writes text, against the tree's own escaping; every
  // other round ASCII only, which the writer escapes itself rather than leaving to nlohmann.
  std::mt19937 rng(22);
  for (int round = 0; round < 300; ++round) {
    const unsigned bytes = round % 2 == 0 ? 256 : 128;
    auto text = [&] {
      std::string s(rng() % 12, '\0');
      for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? 'a' + rng() % 26 : rng() % bytes);
      return s;
    };
    models::Peer p = SamplePeer(text());
    p.Description = text();
    p.AllowedIPs = text();
    std::map<std::string, models::WgPeerState> wg{{text(), SampleWgPeer()}};
    wg.begin()->second.Endpoint = text();
    wg.begin()->second.AllowedIPs = {text(), text()};
    const Value v(Map{{text(), Value::Of(p)}, {"wg", Value::Of(wg)}, {"t", Value(text())}});
    ASSERT_EQ(EncodeResponse(Response{1, std::nullopt, v}), TreeText({{"id", 1}, {"reply", EncodeValue(v)}}))
        << "round " << round;
  }
}

TEST(FrameReaderTest, SplitsAStreamFedInPieces) {
  std::string stream = Frame("first") + Frame("second") + Frame(std::string(70000, 'x'));
  FrameReader reader;
  std::vector<std::string> got;
  for (char c : stream) {
    reader.Feed(&c, 1);
    auto next = reader.Next();
    ASSERT_TRUE(next.ok());
    if (next->has_value()) got.push_back(**next);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "second");
  EXPECT_EQ(got[2].size(), 70000u);
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(FrameReaderTest, RefusesZeroAndOversizedLengths) {
  const std::vector<std::pair<std::string, bool>> headers = {
      {std::string("\x00\x00\x00\x00", 4), false},
      {std::string("\x01\x00\x00\x01", 4), false},  // 16 MiB + 1
      {std::string("\xff\xff\xff\xff", 4), false},
      {std::string("\x01\x00\x00\x00", 4), true},  // exactly 16 MiB is allowed
  };
  for (const auto& [header, ok] : headers) {
    FrameReader reader;
    reader.Feed(header.data(), header.size());
    auto next = reader.Next();
    EXPECT_EQ(next.ok(), ok);
    if (ok) EXPECT_FALSE(next->has_value());  // waits for the body
  }
}

TEST(FrameReaderTest, SmallLimitRefusesAtTheHeaderAndHoldsOnlyWhatArrived) {
  constexpr size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::string header;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"at the limit", std::string("\x00\x01\x00\x00", 4), true},
      {"one byte over", std::string("\x00\x01\x00\x01", 4), false},
      {"announces 16 MiB", std::string("\x01\x00\x00\x00", 4), false},
  };
  for (const auto& c : cases) {
    FrameReader reader(kLimit);
    reader.Feed(c.header.data(), c.header.size());
    const std::string some(100, 'x');
    reader.Feed(some.data(), some.size());
    auto next = reader.Next();
    EXPECT_EQ(next.ok(), c.ok) << c.name;
    if (next.ok()) {
      EXPECT_FALSE(next->has_value()) << c.name;
    }
  }
  // The default limit lets a 16 MiB frame be announced, but memory follows the bytes received.
  FrameReader reader;
  for (int i = 0; i < 100; ++i) {
    reader.Feed("\x01\x00\x00\x00", 4);
    ASSERT_TRUE(reader.Next().ok());
  }
  EXPECT_EQ(reader.Buffered(), 400u);
  EXPECT_LT(reader.Capacity(), 4096u);
}

}  // namespace
}  // namespace tavrolin::rpc
