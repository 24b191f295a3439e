// Request-level tests of the SOCKS and tools pages and the tool stream, the stream running real
// programs (ping against loopback) through the diagnostics package.

#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "diag/diag.h"
#include "site_fixture.h"

namespace tavrolin::web {
namespace {

class ToolsTest : public SiteTest {
 protected:
  void StartTools(
      std::function<Result<std::unique_ptr<diag::LineStream>>(const std::string&, const std::string&)> tool) {
    SiteDeps d = Deps();
    d.services.socks_running = [this] { return socks_.load(); };
    d.services.socks_start = [this] {
      Note("socks-start");
      socks_ = true;
    };
    d.services.socks_stop = [this] {
      Note("socks-stop");
      socks_ = false;
    };
    d.services.monitor_manage = [this](bool on) { Note(on ? "monitor-on" : "monitor-off"); };
    d.services.tool_stream = [this, tool](const std::string& action, const std::string& dest) {
      Note("run " + action + " " + dest);
      return tool(action, dest);
    };
    StartSignedIn(std::move(d));
  }
  // The stream as the tools page asks for it: same origin, as the browser says.
  httplib::Result GetStream(const std::string& path) {
    httplib::Headers h = CookieHeaders(cookie_);
    h.emplace("Sec-Fetch-Site", "same-origin");
    return Client().Get(path, h);
  }

  std::atomic<bool> socks_{false};
};

// Command lines of this process's children, one a line.
std::string Children() {
  std::string out;
  FILE* p = ::popen(("pgrep -a -P " + std::to_string(::getpid())).c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// A raw connection that asks for path and reads until `until` arrives (what came in *got); -1 on
// failure.
int OpenStream(int port, const std::string& cookie, const std::string& path, const std::string& until,
               std::string* got = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nCookie: user-session=" + cookie +
      "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string buf;
  char chunk[4096];
  while (buf.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (got) *got = std::move(buf);
  return fd;
}

// A raw connection that asks for path and reads the first event; the connection stays open in
// *fd (-1 when nothing came).
std::string FirstEvent(int port, const std::string& cookie, const std::string& path, int* fd) {
  std::string buf;
  *fd = OpenStream(port, cookie, path, "data: ", &buf);
  if (*fd < 0) return "";
  buf.erase(0, buf.find("data: "));
  char c;
  while (buf.find("\n\n") == std::string::npos && ::recv(*fd, &c, 1, 0) == 1) buf += c;
  return buf.substr(0, buf.find("\n\n"));
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

Result<std::unique_ptr<diag::LineStream>> NoTool(const std::string&, const std::string&) {
  return Error("not in this test");
}

TEST_F(ToolsTest, StreamRequestsThatRunNothing) {
  struct Case {
    std::string query;
    bool stream_headers;
  };
  const std::vector<Case> cases = {
      {"dest=&action=ping", false},  // no destination: an empty 200
      {"dest=-fc&action=ping", true},
      {"dest=--help&action=trace", true},
      {"dest=8.8.8.8&action=other", true},
  };
  StartTools(NoTool);
  for (const auto& c : cases) {
    auto r = GetStream("/tools/stream?" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query;
    EXPECT_EQ(r->body, "") << c.query;
    EXPECT_EQ(r->get_header_value("Content-Type") == "text/event-stream", c.stream_headers) << c.query;
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{}) << c.query;
  }
  auto post = PostForm("/tools/stream?dest=8.8.8.8&action=socks&value=true", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "");
  EXPECT_TRUE(TakeCalls().empty()) << "a POST of the stream does nothing";
}

TEST_F(ToolsTest, SwitchesActOnlyByPostAndNeverByGet) {
  StartTools(NoTool);
  // A link or an image cannot switch anything: 405, and nothing is called.
  for (const char* query : {"dest=8.8.8.8&action=socks&value=true", "dest=8.8.8.8&action=socks&value=false",
                            "dest=8.8.8.8&action=monitor&value=true",
                            "dest=8.8.8.8&action=monitor&value=", "action=socks&value=true"}) {
    auto r = GetStream(std::string("/tools/stream?") + query);
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(r->status, 405) << query;
    EXPECT_EQ(r->get_header_value("Allow"), "POST") << query;
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{}) << query;
  }
  auto logout = GetPage("/logout");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 405);
  EXPECT_EQ(logout->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(GetPage("/tools")->status, 200) << "still signed in";

  // The page's own switches post to it.
  CheckActions("/tools",
               {
                   {"action=socks&value=true", false, {"socks-start"}, "/tools"},
                   {"action=socks&value=false", true, {"socks-stop"}, "/tools"},
                   {"action=monitor&value=true", false, {"monitor-on"}, "/tools"},
                   {"action=monitor&value=false", false, {"monitor-off"}, "/tools"},
                   {"action=other&value=true", false, {}, "/tools"},
               },
               [this](bool on) { socks_ = on; });
  // From another site (or another port of this one) the post is refused before it acts.
  auto far =
      Client().Post("/tools", {{"Cookie", "user-session=" + cookie_}, {"Origin", "http://127.0.0.1:1"}},
                    "action=socks&value=true", kForm);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 403);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
}

TEST_F(ToolsTest, StreamsStartOnlyFromTheSitesOwnPage) {
  StartTools([](const std::string&, const std::string&) -> Result<std::unique_ptr<diag::LineStream>> {
    return Error("refused for the test");
  });
  const std::string self = "http://" + HostHeader();
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 403},  // a page may send neither Origin nor Referer: no evidence, no stream
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},  // another port of the same host
      {{{"Sec-Fetch-Site", "none"}}, 403},       // typed into the address bar
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Referer", self + "/tools"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", self}}, 200},
      {{{"Referer", "http://evil.example/tools"}}, 403},
      {{{"Referer", "http://127.0.0.1:1/tools"}}, 403},
      {{{"Referer", self + "/tools"}}, 200},
  };
  for (const auto& c : cases) {
    httplib::Headers h = c.headers;
    h.emplace("Cookie", "user-session=" + cookie_);
    auto r = Client().Get("/tools/stream?dest=127.0.0.1&action=ping", h);
    ASSERT_TRUE(r);
    std::string what;
    for (const auto& [k, v] : c.headers) what += k + ": " + v + "; ";
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(TakeCalls().size(), c.status == 200 ? 1u : 0u) << what;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "data: refused for the test\n\n") << what;
    }
  }
}

TEST_F(ToolsTest, PingStreamsEachLineAsAnEventThenEnds) {
  diag::Diagnostics diags(sys::DefaultRunner());
  StartTools([&](const std::string&, const std::string& dest) { return diags.PingStream(dest); });
  auto r = GetStream("/tools/stream?dest=127.0.0.1&action=ping&value=");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(r->get_header_value("Connection"), "keep-alive");
  // Events only ("data: line" and a blank line), the idle comments aside.
  std::vector<std::string> events;
  size_t pos = 0;
  while (pos < r->body.size()) {
    size_t end = r->body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos) << r->body;
    std::string block = r->body.substr(pos, end - pos);
    pos = end + 2;
    if (block == ":") continue;
    ASSERT_EQ(block.rfind("data: ", 0), 0u) << block;
    EXPECT_EQ(block.find('\n'), std::string::npos) << block;
    events.push_back(block.substr(6));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().rfind("PING 127.0.0.1", 0), 0u) << events.front();
  int replies = 0;
  for (const auto& e : events) replies += e.find("bytes from 127.0.0.1") != std::string::npos;
  EXPECT_EQ(replies, 4);
  EXPECT_NE(r->body.find("4 packets transmitted, 4 received"), std::string::npos);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"run ping 127.0.0.1"});
}

TEST_F(ToolsTest, AnAbandonedStreamLeavesNoChild) {
  diag::Diagnostics diags(sys::DefaultRunner());
  StartTools([&](const std::string&, const std::string&) {
    return diags.StreamCommand("ping", {"-c", "30", "127.0.0.1"});
  });
  int fd =
      OpenStream(server_->BoundPort(), cookie_, "/tools/stream?dest=127.0.0.1&action=ping", "bytes from");
  ASSERT_GE(fd, 0);
  EXPECT_NE(Children().find("ping -c 30 127.0.0.1"), std::string::npos) << Children();
  ::close(fd);  // the page goes away
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Children().find("ping") != std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Children().find("ping"), std::string::npos) << Children();
}

TEST_F(ToolsTest, StreamsBeyondTheLimitAreRefusedUntilOneEnds) {
  diag::Diagnostics diags(sys::DefaultRunner());
  StartTools([&](const std::string&, const std::string&) {
    return diags.StreamCommand("ping", {"-c", "30", "127.0.0.1"});
  });
  const std::string path = "/tools/stream?dest=127.0.0.1&action=ping";
  int first = OpenStream(server_->BoundPort(), cookie_, path, "bytes from");
  int second = OpenStream(server_->BoundPort(), cookie_, path, "bytes from");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  auto refused = GetStream(path);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(refused->body, "data: Too many tests are running; please try again when one has finished.\n\n");
  EXPECT_EQ(Count(Children(), "ping -c 30 127.0.0.1"), 2) << Children();
  EXPECT_EQ(TakeCalls().size(), 2u) << "the refused request runs nothing";
  auto page = GetPage("/tools");  // the visitor's pages still load beside the streams
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // The page of the first stream leaves; its place comes free once the site notices.
  ::close(first);
  std::string event;
  int third = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    event = FirstEvent(server_->BoundPort(), cookie_, path, &third);
    if (third >= 0) ::close(third);
    if (event.rfind("data: PING 127.0.0.1", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(event.rfind("data: PING 127.0.0.1", 0), 0u) << event;
  ::close(second);
}

TEST_F(ToolsTest, ToolsAndSocksPages) {
  StartTools(NoTool);
  auto tools = GetPage("/tools");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->status, 200);
  for (const char* want : {"Please allow time for the tests to complete.", "id=\"dest\" value=\"8.8.8.8\"",
                           "Speed Test", "Socks 5 Proxy Server", "100.64.0.7:1080", "edge7.mesh:1080",
                           "/js/tavrolin-tools.js", "href=\"/monitor/config\""}) {
    EXPECT_NE(tools->body.find(want), std::string::npos) << want;
  }
  auto post = PostForm("/tools", "action=x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 303);
  EXPECT_EQ(post->get_header_value("Location"), "/tools");
  auto script = Client().Get("/js/tavrolin-tools.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("createTextNode"), std::string::npos);
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);

  for (const auto& [action, call] : std::vector<std::pair<std::string, std::string>>{
           {"socks-start", "socks-start"}, {"socks-stop", "socks-stop"}}) {
    auto r = PostForm("/socks", "action=" + action);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/socks");
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{call});
  }
  socks_ = true;
  auto page = GetPage("/socks");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Listening"), std::string::npos);
  EXPECT_NE(page->body.find("value=\"socks-stop\""), std::string::npos);
  EXPECT_NE(page->body.find("0.0.0.0:1080"), std::string::npos);
}

}  // namespace
}  // namespace tavrolin::web
