// The bounded HTTP front on loopback: keep-alive and back-to-back requests, the caps that
// refuse at once, the body cap whatever the framing, bodies waited for outside the workers, the
// lane of slow requests, and a stop that ends promptly with requests half read.
#include "httpfront/http_front.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/testhost.h"
#include "sys/unique_fd.h"

namespace tavrolin::httpfront {
namespace {

using namespace std::chrono_literals;
using tavrolin::testing::Eventually;

sys::UniqueFd ConnectFrom(const char* from, uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{}, to{};
  src.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return sys::UniqueFd();
  }
  return fd;
}

void Send(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Everything until the server closes (or 5 s of silence).
std::string ReadAll(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  if (closed) *closed = n == 0 || errno == ECONNRESET;
  return out;
}

std::string Hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpFrontTest : public ::testing::Test {
 protected:
  void Start(FrontLimits limits, SlowLane* lane = nullptr, size_t max_body = 64 * 1024) {
    front_ = std::make_unique<HttpFront>(limits);
    if (lane) front_->UseSlowLane(*lane);
    front_->routes().set_payload_max_length(max_body);
    // Refused before the body is read, as a site refuses what it will not serve.
    front_->routes().set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/refuse") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("refused", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    front_->routes().Get("/bye", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "close");
      res.set_content("bye", "text/plain");
    });
    // Held until the gate opens.
    front_->routes().Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++slow_entered_;
      gate_.wait();
      res.set_content("slow done", "text/plain");
    });
    front_->routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.remote_addr, "text/plain");
    });
    front_->routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    auto port = front_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    served_ = std::async(std::launch::async, [this] { front_->Serve(); });
  }
  void TearDown() override {
    if (!front_) return;
    open_.set_value();
    front_->Stop();
    served_.wait();
  }

  std::unique_ptr<HttpFront> front_;
  uint16_t port_ = 0;
  std::future<void> served_;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<int> slow_entered_{0};
};

TEST_F(HttpFrontTest, KeepAliveAndBackToBackRequestsAreAnsweredInOrder) {
  Start({});
  sys::UniqueFd c = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(c);
  // Two requests in one write, then a third after the answers: one connection throughout.
  Send(c.get(),
       "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde");
  std::string got;
  char buf[4096];
  while (Count(got, "HTTP/1.1 200") < 2) {
    const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_LT(got.find("hello 127.0.0.1"), got.find("abcde")) << got;
  Send(c.get(), "GET /missing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(c.get()).find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(HttpFrontTest, OverTheCapsIsRefusedAtOnceAndOthersStillServed) {
  FrontLimits limits;
  limits.max_connections = 4;
  limits.per_source = 2;
  limits.idle_timeout = 60s;
  Start(limits);
  struct Case {
    const char* from;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},  // over its own cap
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3", false},  // the front is full
  };
  std::vector<sys::UniqueFd> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    sys::UniqueFd fd = ConnectFrom(c.from, port_);
    ASSERT_TRUE(fd);
    pollfd p{fd.get(), POLLIN, 0};
    const bool answered = ::poll(&p, 1, c.admitted ? 300 : 5000) == 1;
    EXPECT_EQ(answered, !c.admitted);
    if (!c.admitted) EXPECT_EQ(ReadAll(fd.get()).rfind("HTTP/1.1 503", 0), 0u);
    if (c.admitted) held.push_back(std::move(fd));
  }
  // Held connections are served, and a freed slot is open to anyone again.
  Send(held[0].get(), "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(held[0].get()).find("hello 127.0.0.1"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return front_->open_connections() == 3; }));
  sys::UniqueFd late = ConnectFrom("127.0.0.3", port_);
  Send(late.get(), "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(late.get()).find("hello 127.0.0.3"), std::string::npos);
}

TEST_F(HttpFrontTest, SlowRequestsWaitInTheirOwnLaneAndPastItAreRefusedAtOnce) {
  // One regular worker per address and one slow worker: without a lane of its own, a held slow
  // request would leave its address nothing for the rest.
  FrontLimits limits;
  limits.workers = 2;
  SlowLane lane;
  lane.paths = {"/slow"};
  lane.workers = 1;
  lane.queue = 2;  // one waiting per address
  lane.busy = [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  };
  Start(limits, &lane);
  const std::string slow =
      "POST /slow?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
  sys::UniqueFd held = ConnectFrom("127.0.0.1", port_);
  Send(held.get(), slow);
  ASSERT_TRUE(Eventually([&] { return slow_entered_ == 1; }));
  // Two more from the same address: one waits, the other is refused at once.
  sys::UniqueFd more[2] = {ConnectFrom("127.0.0.1", port_), ConnectFrom("127.0.0.1", port_)};
  for (const auto& fd : more) Send(fd.get(), slow);
  pollfd p[2] = {{more[0].get(), POLLIN, 0}, {more[1].get(), POLLIN, 0}};
  ASSERT_EQ(::poll(p, 2, 5000), 1);
  const int refused = p[0].revents != 0 ? 0 : 1;
  const std::string busy = ReadAll(more[refused].get());
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
  EXPECT_NE(busy.find("busy"), std::string::npos) << busy;
  // Another address still has its place in the queue; the storming one its regular worker.
  sys::UniqueFd other = ConnectFrom("127.0.0.2", port_);
  Send(other.get(), slow);
  sys::UniqueFd plain = ConnectFrom("127.0.0.1", port_);
  Send(plain.get(), "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(plain.get()).find("hello 127.0.0.1"), std::string::npos);
  EXPECT_EQ(slow_entered_, 1);

  open_.set_value();
  open_ = std::promise<void>();  // TearDown opens a gate nobody waits on
  for (int fd : {held.get(), more[1 - refused].get(), other.get()}) {
    const std::string got = ReadAll(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("slow done"), std::string::npos) << got;
  }
  EXPECT_EQ(slow_entered_, 3);
}

TEST_F(HttpFrontTest, BodiesPastTheCapAreRefusedWhateverTheirFraming) {
  Start({}, nullptr, 1024);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  auto chunks = [](int n, size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) out += Hex(size) + "\r\n" + std::string(size, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    bool end_sending;  // the body runs to the end of the connection
    const char* status;
    size_t echoed;  // bytes of body answered back
  } cases[] = {
      {"length within", head + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'l'), false, "200", 1000},
      {"chunked within", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks(2, 512), false, "200", 1024},
      {"to the end within", head + "\r\n" + std::string(1000, 'e'), true, "200", 1000},
      {"length past, announced only", head + "Content-Length: 5000\r\n\r\n", false, "413", 0},
      {"chunked past", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks(3, 512), false, "413", 0},
      {"chunked past, in one chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks(1, 4096), false,
       "413", 0},
      {"to the end past", head + "\r\n" + std::string(4096, 'e'), true, "413", 0},
      {"to the end past, never ended", head + "\r\n" + std::string(4096, 'e'), false, "413", 0},
      {"unreadable length", head + "Content-Length: 12abc\r\n\r\n", false, "413", 0},
      {"other coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks(1, 10), false, "400", 0},
      {"two lengths", head + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc", false, "400", 0},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, "400", 0},
      {"bare LF in the head", head + "Content-Length: 3\n\r\nabc", false, "400", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::UniqueFd fd = ConnectFrom("127.0.0.1", port_);
    ASSERT_TRUE(fd);
    Send(fd.get(), c.request);
    if (c.end_sending) ::shutdown(fd.get(), SHUT_WR);
    bool closed = false;
    const std::string got = ReadAll(fd.get(), &closed);
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << got.substr(0, 60);
    if (c.echoed > 0) {
      EXPECT_NE(got.find("Content-Length: " + std::to_string(c.echoed) + "\r\n"), std::string::npos) << got;
    } else {
      EXPECT_TRUE(closed) << "refused, then left open";
    }
  }
}

TEST_F(HttpFrontTest, BodyLeftUnreadIsNeverTakenForTheNextRequest) {
  Start({});
  const std::string inner = "GET /hello HTTP/1.1\r\nHost: inner\r\n\r\n";
  const std::string last = "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    size_t answers, hellos;  // on the connection, the last request's included
  } cases[] = {
      {"refused before its body",
       "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
           inner,
       2, 1},
      {"refused before its chunked body",
       "POST /refuse HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(inner.size()) + "\r\n" +
           inner + "\r\n0\r\n\r\n",
       2, 1},
      {"a GET with a body",
       "GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
           inner,
       2, 2},
      {"an answer that closes", "GET /bye HTTP/1.1\r\nHost: t\r\n\r\n", 1, 0},
      {"a DELETE without a length, which has no body", "DELETE /nothing HTTP/1.1\r\nHost: t\r\n\r\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::UniqueFd fd = ConnectFrom("127.0.0.1", port_);
    ASSERT_TRUE(fd);
    Send(fd.get(), c.first + last);
    bool closed = false;
    const std::string got = ReadAll(fd.get(), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Count(got, "HTTP/1.1 "), c.answers) << got;
    EXPECT_EQ(Count(got, "hello"), c.hellos) << got;
  }
}

TEST_F(HttpFrontTest, SlowBodiesWaitOutsideTheWorkers) {
  // Two workers, one per address: two addresses whose bodies trickle would hold both.
  FrontLimits limits;
  limits.workers = 2;
  limits.read_timeout = 60s;
  Start(limits);
  std::vector<sys::UniqueFd> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      slow.push_back(ConnectFrom(from, port_));
      ASSERT_TRUE(slow.back());
      Send(slow.back().get(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly part");
    }
  }
  ASSERT_TRUE(Eventually([&] { return front_->open_connections() == slow.size(); }));
  std::this_thread::sleep_for(100ms);  // their heads are in
  sys::UniqueFd other = ConnectFrom("127.0.0.4", port_);
  Send(other.get(), "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(other.get()).find("hello 127.0.0.4"), std::string::npos);
  for (const auto& fd : slow) {
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a slow sender was answered or closed";
  }
  // A body that comes in the end is served as usual.
  Send(slow[0].get(), std::string(91, 'r'));
  std::string got;
  char buf[4096];
  while (got.find("only part" + std::string(91, 'r')) == std::string::npos) {
    const ssize_t n = ::recv(slow[0].get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(HttpFrontTest, LanePathsAreMatchedAsTheRouterDecodesThem) {
  // No queue: whatever the lane takes is refused at once; the rest reaches the handlers.
  SlowLane lane;
  lane.paths = {"/slow", "/api/client/login"};
  lane.queue = 0;
  lane.busy = [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  };
  Start({}, &lane);
  struct Case {
    const char* line;
    const char* status;
  } cases[] = {
      {"POST /slow HTTP/1.1", "503"},
      {"POST /%73low HTTP/1.1", "503"},
      {"POST /sl%6Fw?x=%2F HTTP/1.1", "503"},
      {"POST  /slow  HTTP/1.1", "503"},  // httplib skips the empty pieces too
      {"POST /api/client/%6cogin HTTP/1.1", "503"},
      {"POST /%2Fslow HTTP/1.1", "404"},  // "//slow" to the router as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sys::UniqueFd fd = ConnectFrom("127.0.0.1", port_);
    Send(fd.get(), std::string(c.line) + "\r\nHost: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    const std::string got = ReadAll(fd.get());
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << got;
  }
  EXPECT_EQ(slow_entered_, 0);
}

TEST_F(HttpFrontTest, StopEndsPromptlyWithRequestsHalfRead) {
  FrontLimits limits;
  limits.idle_timeout = limits.read_timeout = 60s;
  Start(limits);
  sys::UniqueFd idle = ConnectFrom("127.0.0.1", port_);
  sys::UniqueFd head = ConnectFrom("127.0.0.2", port_);
  sys::UniqueFd body = ConnectFrom("127.0.0.3", port_);
  Send(head.get(), "GET /hello HTTP/1.1\r\nHost:");
  Send(body.get(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly part");
  ASSERT_TRUE(Eventually([&] { return front_->open_connections() == 3; }));
  std::this_thread::sleep_for(200ms);  // the body's request waits in the poll loop by now
  const auto t0 = std::chrono::steady_clock::now();
  front_->Stop();
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(front_->open_connections(), 0u);
  for (int fd : {idle.get(), head.get(), body.get()}) {
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed, not left hanging
  }
}

}  // namespace
}  // namespace tavrolin::httpfront
