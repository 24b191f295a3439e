#include "idserver/http_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "idserver/identity.h"
#include "sys/unique_fd.h"

namespace tavrolin::idserver {
namespace {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Bind("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { listener_.Serve(); });
  }
  void TearDown() override {
    listener_.Stop();
    thread_.join();
  }

  // Sends raw bytes and returns what the server answers until it closes or 5 s pass.
  std::string RawExchange(const std::string& bytes) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener_.port());
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  std::atomic<int> calls_{0};
  std::string last_body_;
  HttpIdListener listener_{[this](const IdRequest& req) {
    ++calls_;
    last_body_ = req.body;
    return IdResponse{200, IdentityReplyText("own-guid")};
  }};
  std::thread thread_;
};

TEST_F(ListenerTest, EveryMethodAndPathGetsTheHandlersAnswer) {
  httplib::Client client("127.0.0.1", listener_.port());
  const std::string want = "own-guid Hello Tavrolin!\n";
  auto get = client.Get("/some/where?x=1");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, want);
  auto put = client.Put("/", "x", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, want);
  auto del = client.Delete("/deep/path");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, want);
  auto post = client.Post("/", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, want);
  EXPECT_EQ(calls_, 4);
}

TEST_F(ListenerTest, BodyAtTheLimitIsRead) {
  httplib::Client client("127.0.0.1", listener_.port());
  const std::string body(kMaxRequestBody, 'a');
  auto res = client.Post("/", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(last_body_.size(), kMaxRequestBody);
}

TEST_F(ListenerTest, DeclaredOversizedBodyIsRefusedBeforeItIsSent) {
  // Only the headers go out; the answer comes although 10 MB are still "to come".
  const std::string answer = RawExchange(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n{");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(calls_, 0);
}

TEST_F(ListenerTest, ChunkedBodyOverTheLimitIsRefused) {
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(16 * 1024, 'b');
  for (int i = 0; i < 5; ++i) req += "4000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  const std::string answer = RawExchange(req);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ListenerTest, GarbageContentLengthIsRefused) {
  const std::string answer = RawExchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(calls_, 0);
}

TEST(HttpIdListener, BusyPortIsAnError) {
  HttpIdListener first([](const IdRequest&) { return IdResponse{}; });
  ASSERT_TRUE(first.Bind("127.0.0.1", 0).ok());
  HttpIdListener second([](const IdRequest&) { return IdResponse{}; });
  EXPECT_FALSE(second.Bind("127.0.0.1", first.port()).ok());
}

// A stop that comes before the serving task has started (the agent stopping during its start)
// is not lost: Serve returns instead of serving on.
TEST(HttpIdListener, StopBeforeServeReturnsAtOnce) {
  std::atomic<int> calls{0};
  HttpIdListener l([&](const IdRequest&) {
    ++calls;
    return IdResponse{200, "served"};
  });
  ASSERT_TRUE(l.Bind("127.0.0.1", 0).ok());
  l.Stop();
  std::promise<void> returned;
  std::thread t([&] {
    l.Serve();
    returned.set_value();
  });
  // A hang, not slowness, is the fault: the bound is far above any start-up time.
  const bool served_on =
      returned.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready;
  httplib::Client client("127.0.0.1", l.port());
  client.set_connection_timeout(1);
  client.set_read_timeout(1);
  auto answer = client.Get("/");
  if (served_on) l.Stop();  // let the thread end, so the test fails instead of hanging
  t.join();
  EXPECT_FALSE(served_on) << "Serve kept serving after Stop";
  EXPECT_FALSE(answer) << "answered with status " << answer->status;
  EXPECT_EQ(calls, 0);
}

TEST(HttpIdListener, WildcardIpv6AlsoServesIpv4) {
  HttpIdListener l([](const IdRequest&) { return IdResponse{200, "hi"}; });
  ASSERT_TRUE(l.Bind("::", 0).ok());
  std::thread t([&] { l.Serve(); });
  httplib::Client v4("127.0.0.1", l.port());
  auto r4 = v4.Get("/");
  httplib::Client v6("::1", l.port());
  auto r6 = v6.Get("/");
  l.Stop();
  t.join();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "hi");
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body, "hi");
}

}  // namespace
}  // namespace tavrolin::idserver
