// The real site on a loopback port with a fake sign-in, a test clock and a store in a temporary
// directory; requests go through a real HTTP client.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <atomic>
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
