// The real site on a loopback port with a fake sign-in, a test clock and a store in a temporary
// directory; requests go through a real HTTP client.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "web/server.h"
#include "web/site.h"

namespace tavrolin::web {

namespace fs = std::filesystem;

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("web-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = std::make_unique<emodels::Store>(dir_.string());
    ASSERT_TRUE(store_->Init().ok());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // Deps with everything faked; a test changes what it needs before Start.
  SiteDeps Deps() {
    SiteDeps d;
    d.login = [this](const std::string& u, const std::string& p) -> Result<bool> {
      ++logins_;
      if (u == "tech" && p == "right") return true;
      return Error("user lacks the role Tech");
    };
    d.agent_config = [] {
      models::Config c;
      c.AccountID = "acct-7";  // enrolled: sign-in is open
      c.ConfigServer = "http://portal.test";
      c.Wireguard.SecureIP = "100.64.0.7";
      c.Wireguard.PrivateDNS = "edge7.mesh";
      c.Wireguard.LocalIP = "192.168.1.5";
      return c;
    };
    d.edge_config = [] { return emodels::EdgeConfig{}; };
    d.store = store_.get();
    d.hostname = [] { return "edge box"; };
    d.host = [] { return HostInfo{"eth0", "192.168.1.5", "02:00:00:00:00:05"}; };
    d.now = [this] { return timefmt::Time(std::chrono::seconds(clock_.load())); };
    d.session_key = std::string(32, 'k');
    d.services.setup_forwards = [this] { ++setups_; };
    return d;
  }

  void Start(SiteDeps d) {
    site_ = std::make_shared<Site>(std::move(d));
    site_->BuildTemplates();
    server_ = std::make_unique<WebServerInst>(site_, "127.0.0.1", "0");
    server_->ManageServer(true);
    ASSERT_TRUE(server_->Running());
  }
  void Start() { Start(Deps()); }
  // Starts the site and signs in: the pages' requests below carry cookie_.
  void StartSignedIn(SiteDeps d) {
    Start(std::move(d));
    cookie_ = SignIn();
  }
  httplib::Result GetPage(const std::string& path) { return Client().Get(path, CookieHeaders(cookie_)); }
  httplib::Result PostForm(const std::string& path, const std::string& body) {
    return Client().Post(path, CookieHeaders(cookie_), body, kForm);
  }

  // A form posted to a page: whether its service runs before, the calls it makes, where it leads.
  struct ActionCase {
    std::string body;
    bool running_before;
    std::vector<std::string> calls;
    std::string location;
  };
  // Posts each case to path, its service first set running or not; checks the redirect and the
  // calls the fakes noted.
  void CheckActions(const std::string& path, const std::vector<ActionCase>& cases,
                    const std::function<void(bool)>& set_running) {
    for (const auto& c : cases) {
      TakeCalls();
      set_running(c.running_before);
      auto r = PostForm(path, c.body);
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->status, 303) << c.body;
      EXPECT_EQ(r->get_header_value("Location"), c.location) << c.body;
      EXPECT_EQ(TakeCalls(), c.calls) << c.body;
    }
  }

  // What the fake services were asked to do, in order; TakeCalls empties the record.
  void Note(std::string s) {
    std::lock_guard lock(calls_mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(calls_mu_);
    return std::exchange(calls_, {});
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->BoundPort());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // The user-session value a response sets ("" when none).
  static std::string SetCookieValue(const httplib::Result& r) {
    if (!r) return "";
    std::string v = r->get_header_value("Set-Cookie");
    if (v.rfind("user-session=", 0) != 0) return "";
    return v.substr(13, v.find(';') - 13);
  }

  httplib::Headers CookieHeaders(const std::string& cookie) { return {{"Cookie", "user-session=" + cookie}}; }

  // Signs in and returns the session cookie.
  std::string SignIn(const std::string& start_cookie = "") {
    auto c = Client();
    auto r = c.Post("/login", start_cookie.empty() ? httplib::Headers{} : CookieHeaders(start_cookie),
                    "username=Tech&password=right", "application/x-www-form-urlencoded");
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 303);
    return SetCookieValue(r);
  }

  static constexpr char kForm[] = "application/x-www-form-urlencoded";

  // What one connection gets back for the bytes sent (from source, a loopback address, when
  // given): everything until the site closes it or until `wait` passes.
  struct Exchange {
    std::string answer;
    bool closed = false;  // the site ended the connection
    bool ok = false;      // connected and sent
  };
  Exchange Raw(const std::string& bytes, const std::string& source = "",
               std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    Exchange x;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return x;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!source.empty()) {
      ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return x;
      }
    }
    a.sin_port = htons(static_cast<uint16_t>(server_->BoundPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      return x;
    }
    x.ok = true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        x.closed = true;
        break;
      }
      x.answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return x;
  }
  // The value of a header in the first answer of a raw exchange ("" when absent).
  static std::string RawHeader(const std::string& answer, const std::string& name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const std::string want = "\r\n" + name + ": ";
    size_t at = head.find(want);
    if (at == std::string::npos) return "";
    at += want.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
  static int RawStatus(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
  }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(server_->BoundPort()); }

  fs::path dir_;
  std::unique_ptr<emodels::Store> store_;
  std::shared_ptr<Site> site_;
  std::unique_ptr<WebServerInst> server_;
  std::atomic<int64_t> clock_{1'800'000'000};
  std::atomic<int> logins_{0};
  std::atomic<int> setups_{0};
  std::string cookie_;
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
};

}  // namespace tavrolin::web
