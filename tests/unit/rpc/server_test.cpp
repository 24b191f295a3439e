#include "rpc/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "rpc/connection.h"
#include "rpc/rpcclient.h"
#include "rpc_fixtures.h"
#include "support/testhost.h"

namespace tavrolin::rpc {
namespace {

using rpctest::ServerThread;
using rpctest::TempDir;
using tavrolin::testing::Eventually;

// A gate that one call waits on and another call opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
};

std::shared_ptr<MethodTable> TestTable(Gate* gate = nullptr) {
  auto t = std::make_shared<MethodTable>();
  t->Register(
      "Test.Echo",
      [](const CallContext&, const Map& args, Map& reply) {
        reply = args;
        return Ok();
      },
      Access::ReadOnly);
  t->Register(
      "Test.WhoAmI",
      [](const CallContext& ctx, const Map&, Map& reply) {
        reply["uid"] = Value(static_cast<long long>(ctx.caller.uid));
        reply["privileged"] = Value(ctx.caller.privileged);
        reply["secrets"] = Value(ctx.MaySeeSecrets());
        reply["credentials"] = Value(ctx.caller.has_credentials);
        reply["method"] = Value(ctx.method);
        return Ok();
      },
      Access::ReadOnly);
  t->Register(
      "Test.Change", [](const CallContext&, const Map&, Map& reply) { return Ok(); }, Access::Privileged);
  t->Register(
      "Test.Fail",
      [](const CallContext&, const Map&, Map&) { return Status(Error("error converting relays")); },
      Access::ReadOnly);
  t->Register(
      "Test.Throw", [](const CallContext&, const Map&, Map&) -> Status { throw std::runtime_error("boom"); },
      Access::ReadOnly);
  // The same kinds of method answered on the connection's I/O thread.
  t->Register(
      "Test.Quick",
      [](const CallContext&, const Map& args, Map& reply) {
        reply = args;
        return Ok();
      },
      Access::ReadOnly, Runs::OnIoThread);
  t->Register(
      "Test.QuickThrow",
      [](const CallContext&, const Map&, Map&) -> Status { throw std::runtime_error("boom"); },
      Access::ReadOnly, Runs::OnIoThread);
  t->Register(
      "Test.QuickChange", [](const CallContext&, const Map&, Map&) { return Ok(); }, Access::Privileged,
      Runs::OnIoThread);
  if (gate != nullptr) {
    t->Register(
        "Test.Wait",
        [gate](const CallContext&, const Map&, Map& reply) {
          std::unique_lock lock(gate->mu);
          ++gate->waiting;
          gate->cv.notify_all();
          gate->cv.wait(lock, [&] { return gate->open; });
          reply["waited"] = Value(true);
          return Ok();
        },
        Access::ReadOnly);
    t->Register(
        "Test.Open",
        [gate](const CallContext&, const Map&, Map&) {
          std::lock_guard lock(gate->mu);
          gate->open = true;
          gate->cv.notify_all();
          return Ok();
        },
        Access::ReadOnly);
  }
  return t;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartUnix(std::shared_ptr<MethodTable> table, ServerOptions options = {}) {
    server_ = std::make_unique<ServerThread>(std::move(table), std::move(options));
    ASSERT_TRUE(server_->server().ListenUnix(socket_).ok());
    ::chmod(socket_.c_str(), 0666);  // as the agent does: access is decided per method
    server_->Start();
  }
  std::unique_ptr<Connection> Dial() {
    auto c = Connection::DialUnix(socket_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Sends raw bytes on a fresh connection and reports whether the server closed it.
  // With half_close the client also ends its side, as a client that dies mid-frame does.
  bool ServerClosesAfter(const std::string& bytes, bool half_close) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!bytes.empty()) ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    timeval tv{10, 0};  // a server that keeps the connection open fails the test, not hangs it
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
    }
    return n == 0 || errno == ECONNRESET;
  }

  TempDir dir_;
  std::string socket_ = dir_.File("agent.sock");
  // Declared before the server: a handler may still be leaving the gate while the server stops,
  // and the server's destructor waits for it.
  Gate gate_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(ServerTest, AnswersCallsOnOneConnectionOutOfOrder) {
  StartUnix(TestTable(&gate_));
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // The first call blocks in its handler until a later call on the same connection opens the
  // gate: only a server that runs calls concurrently and answers out of order can finish this.
  auto first = std::async(std::launch::async, [&] { return conn->CallMap("Test.Wait", {}); });
  {
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait(lock, [&] { return gate_.waiting.load() == 1; });
  }
  auto echo = conn->CallMap("Test.Echo", {{"n", Value(1)}});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(*Get<int64_t>(*echo, "n"), 1);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(conn->CallMap("Test.Open", {}).ok());
  auto waited = first.get();
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(*Get<bool>(*waited, "waited"));
}

TEST_F(ServerTest, ManyThreadsShareOneConnection) {
  StartUnix(TestTable());
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::vector<std::future<bool>> calls;
  for (int t = 0; t < 16; ++t) {
    calls.push_back(std::async(std::launch::async, [&conn, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = conn->CallMap("Test.Echo", {{"n", Value(t * 100 + i)}});
        if (!r.ok() || *Get<int64_t>(*r, "n") != t * 100 + i) return false;
      }
      return true;
    }));
  }
  // Calls answered on the I/O thread between the workers' answers; the large ones do not fit the
  // socket's buffer at once, so the rest of each must go out whole before any other answer.
  for (int t = 0; t < 8; ++t) {
    calls.push_back(std::async(std::launch::async, [&conn, t] {
      const std::string big(t % 2 == 0 ? 1500000 + t : 10, static_cast<char>('a' + t));
      for (int i = 0; i < 5; ++i) {
        auto r = conn->CallMap("Test.Quick", {{"n", Value(t * 100 + i)}, {"text", Value(big)}});
        if (!r.ok() || *Get<int64_t>(*r, "n") != t * 100 + i || *Get<std::string>(*r, "text") != big) {
          return false;
        }
      }
      return true;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(ServerTest, SlowCallsDoNotHoldUpCallsOnTheIoThread) {
  StartUnix(TestTable(&gate_));
  auto busy = Dial();
  auto other = Dial();
  ASSERT_TRUE(busy && other);
  auto slow = std::async(std::launch::async, [&] { return busy->CallMap("Test.Wait", {}); });
  {
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait(lock, [&] { return gate_.waiting.load() == 1; });
  }
  // The slow method holds its worker; quick calls on its connection and on another one, and a
  // worker's call on the other one, are answered meanwhile.
  for (auto* conn : {busy.get(), other.get()}) {
    auto quick = conn->CallMap("Test.Quick", {{"n", Value(7)}});
    ASSERT_TRUE(quick.ok()) << quick.error().message();
    EXPECT_EQ(*Get<int64_t>(*quick, "n"), 7);
  }
  EXPECT_TRUE(other->CallMap("Test.Echo", {}).ok());
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(other->CallMap("Test.Open", {}).ok());
  auto waited = slow.get();
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(*Get<bool>(*waited, "waited"));
}

TEST_F(ServerTest, ErrorsTravelAndTheConnectionStaysUsable) {
  StartUnix(TestTable());
  auto conn = Dial();
  ASSERT_TRUE(conn);
  const std::vector<std::tuple<std::string, Value, std::string>> cases = {
      {"Daemon.Nope", Value(), "rpc: can't find method Daemon.Nope"},
      {"", Value(), "rpc: can't find method "},
      {"Test.Fail", Value(), "error converting relays"},
      {"Test.Throw", Value(), "rpc: internal error in Test.Throw"},
      {"Test.Echo", Value("text"), "rpc: arguments of Test.Echo are text, not a map"},
      {"Test.QuickThrow", Value(), "rpc: internal error in Test.QuickThrow"},
      {"Test.Quick", Value("text"), "rpc: arguments of Test.Quick are text, not a map"},
  };
  for (const auto& [method, args, want] : cases) {
    auto r = conn->Call(method, args);
    ASSERT_FALSE(r.ok()) << method;
    EXPECT_EQ(r.error().message(), want);
  }
  // No arguments at all count as an empty map.
  auto none = conn->Call("Test.Echo", Value());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->MapPtr()->empty());
}

TEST_F(ServerTest, RootCallerMayCallEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  StartUnix(TestTable());
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto who = conn->CallMap("Test.WhoAmI", {});
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(*Get<int64_t>(*who, "uid"), 0);
  EXPECT_TRUE(*Get<bool>(*who, "privileged"));
  EXPECT_TRUE(*Get<bool>(*who, "secrets"));
  EXPECT_EQ(*Get<std::string>(*who, "method"), "Test.WhoAmI");
  EXPECT_TRUE(conn->CallMap("Test.Change", {}).ok());
}

// Runs the test peer program as another user; returns its output line.
std::string RunAs(const std::vector<std::string>& setpriv_args, const std::vector<std::string>& tool_args) {
  std::string cmd = "setpriv";
  for (const auto& a : setpriv_args) cmd += " " + a;
  cmd += std::string(" ") + RPC_TEST_PEER;
  for (const auto& a : tool_args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(ServerTest, OtherUsersGetReadOnlyMethodsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  StartUnix(TestTable(), ServerOptions{.operator_group = "users"});
  const std::vector<std::string> nobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  const std::vector<std::string> operator_member = {"--reuid=nobody", "--regid=nogroup", "--groups=users"};
  const std::vector<std::string> operator_primary = {"--reuid=nobody", "--regid=users", "--clear-groups"};

  EXPECT_EQ(RunAs(nobody, {"call", socket_, "Test.Echo"}), "ok");
  EXPECT_EQ(RunAs(nobody, {"call", socket_, "Test.Change"}),
            "error: rpc: permission denied for Test.Change: only root and the operator group may call it");
  EXPECT_EQ(RunAs(operator_member, {"call", socket_, "Test.Change"}), "ok");
  EXPECT_EQ(RunAs(operator_primary, {"call", socket_, "Test.Change"}), "ok");
  // The same check for methods answered on the I/O thread.
  EXPECT_EQ(
      RunAs(nobody, {"call", socket_, "Test.QuickChange"}),
      "error: rpc: permission denied for Test.QuickChange: only root and the operator group may call it");
  EXPECT_EQ(RunAs(operator_member, {"call", socket_, "Test.QuickChange"}), "ok");
}

TEST_F(ServerTest, OneUserCannotTakeEveryConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  StartUnix(TestTable(), ServerOptions{.max_connections_per_user = 2});
  const std::vector<std::string> nobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  // The third connection of the same user is closed at once; root is not counted.
  EXPECT_EQ(RunAs(nobody, {"hold", socket_, "Test.Echo", "3"}), "ok ok error");
  auto root = Dial();
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->CallMap("Test.Echo", {}).ok());
  // Slots are given back when connections close.
  for (int i = 0; i < 500 && server_->server().ConnectionCount() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(RunAs(nobody, {"hold", socket_, "Test.Echo", "2"}), "ok ok");
}

TEST(PeerCallerTest, ReportsTheCallingProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  sys::UniqueFd a(fds[0]), b(fds[1]);
  auto c = PeerCaller(a.get(), "no-such-group-here");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->has_credentials);
  EXPECT_EQ(c->pid, ::getpid());
  EXPECT_EQ(c->uid, ::geteuid());
  EXPECT_EQ(c->privileged, ::geteuid() == 0);
  EXPECT_FALSE(LookupGroup("no-such-group-here").has_value());
  EXPECT_EQ(LookupGroup("root"), std::optional<gid_t>(0));
}

TEST_F(ServerTest, BadFramesCloseOnlyThatConnection) {
  StartUnix(TestTable());
  auto good = Dial();
  ASSERT_TRUE(good);
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"zero length", std::string("\0\0\0\0", 4), false},
      {"oversized length", std::string("\x01\x00\x00\x01", 4), false},
      {"not json", Frame("hello"), false},
      {"json but not a request", Frame("[1,2,3]"), false},
      {"request without id", Frame(R"({"method":"Test.Echo"})"), false},
      {"truncated frame", std::string("\x00\x00\x00\x10{\"id\"", 9), true},
      {"half a header", std::string("\x00\x00", 2), true},
  };
  for (const auto& [name, bytes, half_close] : cases) {
    EXPECT_TRUE(ServerClosesAfter(bytes, half_close)) << name;
  }
  // The server and the other connection carry on.
  EXPECT_TRUE(good->CallMap("Test.Echo", {}).ok());
  auto fresh = Dial();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->CallMap("Test.Echo", {}).ok());
}

// The agent's state at 10,000 peers is about the size of the request limit: a client reads a
// larger answer from the root agent, and from no other server.
TEST_F(ServerTest, AnswersFromTheRootAgentMayExceedTheRequestLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent's check wants a server run by root";
  const size_t size = kMaxFrame + (1u << 20);
  auto table = TestTable();
  table->Register(
      "Test.Big",
      [size](const CallContext&, const Map&, Map& reply) {
        reply["text"] = Value(std::string(size, 'x'));
        return Ok();
      },
      Access::ReadOnly);
  StartUnix(table);
  auto big = rpcclient::CallUnix("Test.Big", {}, socket_, true);
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->at("text").TextPtr()->size(), size);

  auto elsewhere = rpcclient::CallUnix("Test.Big", {}, socket_, {}, std::chrono::seconds(15));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_TRUE(elsewhere.error().Contains("exceeds the limit")) << elsewhere.error().message();
  // (The agent's own limit on what it reads: BadFramesCloseOnlyThatConnection.)
}

TEST_F(ServerTest, ArgumentsOfUnknownTypeFailThatCallOnly) {
  StartUnix(TestTable());
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string bytes = Frame(R"({"id":1,"method":"Test.Echo","args":{"x":{"$type":"Rocket","value":1}}})") +
                      Frame(R"({"id":2,"method":"Test.Echo","args":{"x":1}})");
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  FrameReader reader;
  std::map<uint64_t, Response> answers;
  char buf[4096];
  while (answers.size() < 2) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    reader.Feed(buf, n);
    while (true) {
      auto f = reader.Next();
      ASSERT_TRUE(f.ok());
      if (!f->has_value()) break;
      auto r = DecodeResponse(**f);
      ASSERT_TRUE(r.ok());
      answers[r->id] = *r;
    }
  }
  ASSERT_TRUE(answers[1].error.has_value());
  EXPECT_NE(answers[1].error->find("unknown type"), std::string::npos);
  EXPECT_FALSE(answers[2].error.has_value());
}

TEST_F(ServerTest, SilentClientsDoNotBlockOthers) {
  StartUnix(TestTable());
  // Several clients that connect and then say nothing, or stop half-way through a frame.
  std::vector<sys::UniqueFd> idle;
  for (int i = 0; i < 8; ++i) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i % 2 == 1) ::send(fd.get(), "\x00\x00\x01\x00{", 5, MSG_NOSIGNAL);
    idle.push_back(std::move(fd));
  }
  auto conn = Dial();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->CallMap("Test.Echo", {{"a", Value("b")}}).ok());
}

TEST_F(ServerTest, CloseEndsServeAndFailsWaitingCalls) {
  StartUnix(TestTable(&gate_));
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto pending = std::async(std::launch::async, [&] { return conn->CallMap("Test.Wait", {}); });
  {
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait(lock, [&] { return gate_.waiting.load() == 1; });
  }
  server_->server().Close();
  auto r = pending.get();
  EXPECT_FALSE(r.ok());
  // Let the handler finish so that the server can be destroyed.
  {
    std::lock_guard lock(gate_.mu);
    gate_.open = true;
    gate_.cv.notify_all();
  }
  server_->Stop();
  auto again = Connection::DialUnix(socket_);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("connection refused"), std::string::npos);
  EXPECT_FALSE(conn->CallMap("Test.Echo", {}).ok());
}

TEST(TcpServerTest, ServesOverLoopbackWithoutPrivileges) {
  ServerThread server(TestTable());
  auto port = server.server().ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  server.Start();
  auto conn = Connection::DialTcp("127.0.0.1", *port, std::chrono::milliseconds(250));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_FALSE((*conn)->Server().has_value());
  auto who = (*conn)->CallMap("Test.WhoAmI", {});
  ASSERT_TRUE(who.ok());
  EXPECT_FALSE(*Get<bool>(*who, "credentials"));
  EXPECT_FALSE(*Get<bool>(*who, "privileged"));
  auto change = (*conn)->CallMap("Test.Change", {});
  ASSERT_FALSE(change.ok());
  EXPECT_NE(change.error().message().find("permission denied for Test.Change"), std::string::npos);
  // A text argument and reply, as the identity call uses them.
  auto text = (*conn)->Call("IdServer.Identify", Value(""));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "rpc: can't find method IdServer.Identify");
}

// A raw TCP client bound to its own loopback source address.
sys::UniqueFd RawTcp(const char* source, uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return sys::UniqueFd();
  }
  timeval tv{10, 0};  // a server that never closes fails the test instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether the server ends the connection (EOF or reset) before the 10 s receive limit.
bool ClosedByServer(int fd) {
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  return n == 0 || errno == ECONNRESET;
}

// One echo call written by hand; true when its answer comes back.
bool EchoOver(int fd) {
  const std::string call = Frame(EncodeRequest(Request{7, "Test.Echo", Value(Map{{"k", Value("v")}}), {}}));
  if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) return false;
  FrameReader reader;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reader.Feed(buf, n);
    auto f = reader.Next();
    if (!f.ok()) return false;
    if (f->has_value()) {
      auto r = DecodeResponse(**f);
      return r.ok() && r->id == 7 && !r->error;
    }
  }
}

TEST(TcpServerTest, CapsConnectionsPerSourceAddress) {
  ServerOptions options;
  options.max_connections_per_source = 3;
  ServerThread server(TestTable(), options);
  auto port = server.server().ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  server.Start();
  std::vector<sys::UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(RawTcp("127.0.0.3", *port));
    ASSERT_TRUE(held.back());
  }
  ASSERT_TRUE(Eventually([&] { return server.server().ConnectionCount() == 3; }));
  // The fourth from that address is closed at once; another address is still served.
  auto extra = RawTcp("127.0.0.3", *port);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(ClosedByServer(extra.get()));
  auto other = RawTcp("127.0.0.4", *port);
  ASSERT_TRUE(other);
  EXPECT_TRUE(EchoOver(other.get()));
  // The held ones work, and a slot freed by one of them can be taken again.
  EXPECT_TRUE(EchoOver(held[0].get()));
  held.pop_back();
  ASSERT_TRUE(Eventually([&] { return server.server().ConnectionCount() == 3; }));
  auto again = RawTcp("127.0.0.3", *port);
  ASSERT_TRUE(again);
  EXPECT_TRUE(EchoOver(again.get()));
}

TEST(TcpServerTest, SmallFrameLimitAndIdleTimeOut) {
  Gate gate;
  ServerOptions options;
  options.max_frame = 64 * 1024;
  options.idle_timeout = std::chrono::milliseconds(300);
  ServerThread server(TestTable(&gate), options);
  auto port = server.server().ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  server.Start();
  const std::vector<std::pair<std::string, std::string>> closes = {
      {"announces 16 MiB", std::string("\x01\x00\x00\x00", 4)},
      {"one byte over the limit", std::string("\x00\x01\x00\x01", 4) + "{"},
      {"silent", ""},
      {"stops inside a frame", std::string("\x00\x00\x01\x00", 4) + "{\"id\":"},
  };
  std::vector<sys::UniqueFd> fds;
  for (const auto& [name, bytes] : closes) {
    fds.push_back(RawTcp("127.0.0.5", *port));
    ASSERT_TRUE(fds.back()) << name;
    if (!bytes.empty()) ::send(fds.back().get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  for (size_t i = 0; i < closes.size(); ++i) EXPECT_TRUE(ClosedByServer(fds[i].get())) << closes[i].first;

  // A call that runs longer than the idle limit keeps its connection and gets its answer.
  auto conn = Connection::DialTcp("127.0.0.1", *port, std::chrono::milliseconds(250));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto pending = std::async(std::launch::async, [&] { return (*conn)->CallMap("Test.Wait", {}); });
  {
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [&] { return gate.waiting.load() == 1; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*Get<bool>(*r, "waited"));
  // Idle again afterwards: closed in its turn.
  EXPECT_TRUE(Eventually([&] { return server.server().ConnectionCount() == 0; }));
}

TEST(TcpServerTest, DialErrorsNameTheTarget) {
  // Port 1 on loopback has no listener here.
  auto conn = Connection::DialTcp("127.0.0.1", 1, std::chrono::milliseconds(250));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace tavrolin::rpc
