// Request-level tests of the site frame: routes, redirects, the sign-in guard, sessions, static
// files and the request checks.
#include <string>
#include <vector>

#include <fstream>

#include "core/error.h"
#include "core/identity.h"
#include "site_fixture.h"
#include "support/port_reservation.h"

namespace tavrolin::web {
namespace {

struct Case {
  std::string method, path;
  int status;
  std::string location;      // expected Location ("" : none)
  std::string content_type;  // prefix ("" : not checked)
  std::string body_has;      // ("" : not checked)
};

TEST_F(SiteTest, RoutesRedirectsAndStaticFilesWithoutSignIn) {
  Start();
  const std::vector<Case> cases = {
      {"GET", "/", 303, "/status", "", ""},
      {"POST", "/", 303, "/status", "", ""},
      {"GET", "/status", 303, "/login", "", ""},
      {"GET", "/network", 303, "/login", "", ""},
      {"GET", "/forward/192.168.1.20", 303, "/login", "", ""},
      {"GET", "/tools", 303, "/login", "", ""},
      {"GET", "/login", 200, "", "text/html", "You are connecting to"},
      {"GET", "/robots.txt", 200, "", "text/plain", "User-agent: *\nDisallow: /\n"},
      {"GET", "/css/layout-local.css", 200, "", "text/css", ""},
      {"GET", "/js/tavrolin-utils.js", 200, "", "text/javascript", "password-toggle-button"},
      {"GET", "/js/tavrolin-clipboard.js", 200, "", "text/javascript", "copy-btn"},
      {"GET", "/images/tavrolin.svg", 200, "", "image/svg+xml", ""},
      {"GET", "/js/jquery.min.js", 200, "", "text/javascript", "jQuery v3.8.0"},
      {"GET", "/css/bootstrap.min.css", 200, "", "text/css", "Bootstrap"},
      {"GET", "/css/fonts/bootstrap-icons.woff2", 200, "", "font/woff2", ""},
      {"GET", "/no-such-file.css", 404, "", "", ""},
      {"GET", "/css", 404, "", "", ""},  // directories are never listed
      {"GET", "/css/", 404, "", "", ""},
      {"GET", "/a//b", 301, "/a/b", "", ""},
      {"GET", "/css/./layout-local.css", 301, "/css/layout-local.css", "", ""},
      {"GET", "/css/../robots.txt?x=1", 301, "/robots.txt?x=1", "", ""},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 301, "/etc/passwd", "", ""},
      {"GET", "/etc/passwd", 404, "", "", ""},
      {"PUT", "/status", 200, "", "", ""},
      {"DELETE", "/login", 200, "", "", ""},
  };
  auto c = Client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto r = k.method == "GET"    ? c.Get(k.path)
             : k.method == "POST" ? c.Post(k.path, "", "application/x-www-form-urlencoded")
             : k.method == "PUT"  ? c.Put(k.path, "", "text/plain")
                                  : c.Delete(k.path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->get_header_value("Location"), k.location);
    if (!k.content_type.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type").rfind(k.content_type, 0), 0u)
          << r->get_header_value("Content-Type");
    }
    if (!k.body_has.empty()) {
      EXPECT_NE(r->body.find(k.body_has), std::string::npos) << r->body.substr(0, 300);
    }
  }
  // robots.txt exactly
  auto robots = c.Get("/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->body, "User-agent: *\nDisallow: /\n");
}

TEST_F(SiteTest, GuardRemembersPathAndQueryAndSignInReturnsThere) {
  Start();
  auto c = Client();
  auto r = c.Get("/network?tab=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/login");
  const std::string set = r->get_header_value("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  EXPECT_NE(set.find("Max-Age=600"), std::string::npos) << set;
  EXPECT_NE(set.find("Path=/"), std::string::npos) << set;
  const std::string pre = SetCookieValue(r);
  ASSERT_FALSE(pre.empty());

  // A wrong password goes back to the sign-in page and signs nobody in.
  auto bad = c.Post("/login", CookieHeaders(pre), "username=tech&password=wrong",
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 303);
  EXPECT_EQ(bad->get_header_value("Location"), "/login");

  auto in = c.Post("/login", CookieHeaders(pre), "username=Tech&password=right",
                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303);
  EXPECT_EQ(in->get_header_value("Location"), "/network?tab=2");
  const std::string cookie = SetCookieValue(in);

  auto page = c.Get("/network?tab=2", CookieHeaders(cookie));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  // The name was lower-cased when stored and is capitalised in the menu.
  EXPECT_NE(page->body.find(">Tech</a>"), std::string::npos);
  EXPECT_NE(page->body.find("<form method=\"post\" action=\"/logout\">"), std::string::npos);

  // Signing in straight at /login goes to the status page; the return address was used up.
  auto direct = c.Post("/login", CookieHeaders(cookie), "username=tech&password=right",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->get_header_value("Location"), "/status");
}

TEST_F(SiteTest, SessionExpiresAfterSixHundredIdleSecondsAndEachViewRestartsIt) {
  Start();
  auto c = Client();
  std::string cookie = SignIn();
  ASSERT_FALSE(cookie.empty());
  clock_ += 599;
  auto r = c.Get("/status", CookieHeaders(cookie));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  cookie = SetCookieValue(r);  // fresh stamp
  clock_ += 599;
  r = c.Get("/status", CookieHeaders(cookie));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  clock_ += 601;
  r = c.Get("/status", CookieHeaders(SetCookieValue(r)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/login");
}

TEST_F(SiteTest, TamperedOrForeignCookiesSendTheVisitorToSignIn) {
  Start();
  const std::string good = SignIn();
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  flipped[4] = flipped[4] == '0' ? '1' : '0';
  SessionCodec other(std::string(32, 'x'));
  const std::string foreign = other.Encode(Session{Auth{"tech", true, true}, ""}, clock_.load());
  auto c = Client();
  for (const std::string& bad : {flipped, foreign, std::string("garbage"), good.substr(0, good.find('.'))}) {
    auto r = c.Get("/status", CookieHeaders(bad));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303) << bad;
    EXPECT_EQ(r->get_header_value("Location"), "/login");
  }
}

TEST_F(SiteTest, LogoutDeletesTheCookieAndTheChainEndsAtSignIn) {
  Start();
  auto c = Client();
  const std::string cookie = SignIn();
  auto r = c.Post("/logout", CookieHeaders(cookie), "", kForm);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  EXPECT_NE(r->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(SetCookieValue(r), "");
  r = c.Get("/");
  EXPECT_EQ(r->get_header_value("Location"), "/status");
  r = c.Get("/status");
  EXPECT_EQ(r->get_header_value("Location"), "/login");
}

TEST_F(SiteTest, CrossSitePostsAreRefusedSameSiteAndHeaderlessOnesPass) {
  Start();
  const std::string host = "127.0.0.1:" + std::to_string(server_->BoundPort());
  struct Post {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Post> posts = {
      {{{"Origin", "http://evil.example"}}, 403},        {{{"Origin", "null"}}, 403},
      {{{"Referer", "http://evil.example/page"}}, 403},  {{{"Origin", "http://" + host}}, 303},
      {{{"Referer", "http://" + host + "/login"}}, 303}, {{}, 303},
  };
  auto c = Client();
  for (const auto& p : posts) {
    auto r = c.Post("/login", p.headers, "username=tech&password=right", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status) << (p.headers.empty() ? "no header" : p.headers.begin()->second);
  }
  // The refused ones never reached the sign-in.
  EXPECT_EQ(logins_.load(), 3);
}

TEST_F(SiteTest, SignInAttemptsAreThrottledPerClient) {
  SiteDeps d = Deps();
  d.login_burst = 3;
  d.login_period = std::chrono::seconds(3600);
  Start(std::move(d));
  auto c = Client();
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) {
    auto r = c.Post("/login", "username=tech&password=wrong", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{303, 303, 303, 429, 429}));
  EXPECT_EQ(logins_.load(), 3);
}

TEST_F(SiteTest, OversizedBodiesAreRefused) {
  Start();
  auto c = Client();
  std::string big = "username=" + std::string(200 * 1024, 'a');
  auto r = c.Post("/login", big, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(logins_.load(), 0);
}

TEST_F(SiteTest, LayoutCarriesTitleFooterAndAssetsInOrder) {
  Start();
  auto c = Client();
  auto r = c.Get("/status", CookieHeaders(SignIn()));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string& b = r->body;
  EXPECT_NE(b.find("<title>Edge Box Status</title>"), std::string::npos);
  EXPECT_NE(
      b.find(Sprintf("Tavrolin %s v%s b%s</footer>", config::NodeType(), config::Version(), config::Build())),
      std::string::npos);
  size_t last = 0;
  for (const char* asset :
       {"/css/bootstrap.min.css", "/css/bootstrap-icons.min.css", "/css/icheck-bootstrap.min.css",
        "/css/bootstrap5-toggle.min.css", "/css/layout-local.css", "/images/tavrolin-16.png",
        "/images/tavrolin-32.png", "/images/tavrolin.svg", "/js/jquery.min.js", "/js/bootstrap.bundle.min.js",
        "/js/bootstrap5-toggle.jquery.min.js", "/js/tavrolin-utils.js", "/js/tavrolin-clipboard.js"}) {
    size_t at = b.find(asset, last);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << asset;
    last = at;
    auto a = c.Get(asset);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << asset;
  }
  EXPECT_NE(b.find("href=\"http://portal.test\""), std::string::npos);  // Portal
}

TEST_F(SiteTest, DevelopmentModeReadsTemplatesFromDiskAndAnswers500WhenOneIsMissing) {
  SiteDeps d = Deps();
  d.render.dev_mode = true;
  d.render.dev_dir = (dir_ / "handlers/").string();
  fs::create_directories(dir_ / "handlers");
  fs::copy_file(fs::path(TAVROLIN_SOURCE_DIR) / "src/edgenode/handlers/app-layout.gohtml",
                dir_ / "handlers/app-layout.gohtml");
  std::ofstream(dir_ / "handlers/login.gohtml")
      << "{{!block:title}}\nLogin\n{{!block:content}}\n<p id=dev>edited {{hostname}}</p>\n";
  Start(std::move(d));
  auto c = Client();
  auto r = c.Get("/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<p id=dev>edited edge box</p>"), std::string::npos);
  r = c.Get("/status", CookieHeaders(SignIn()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
}

TEST_F(SiteTest, SetPortMovesTheRunningSite) {
  Start();
  const int first = server_->BoundPort();
  testsupport::PortReservation reserved;  // our listener sets SO_REUSEADDR, so it can bind it
  const int second = reserved.port();
  ASSERT_GT(second, 0);
  server_->SetPort(std::to_string(second));
  ASSERT_TRUE(server_->Running());
  EXPECT_EQ(server_->BoundPort(), second);
  httplib::Client moved("127.0.0.1", second);
  auto r = moved.Get("/robots.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  httplib::Client old("127.0.0.1", first);
  old.set_connection_timeout(2);
  EXPECT_FALSE(old.Get("/robots.txt"));
}

TEST(SitePieces, CleanPathLocalPathAndCrossSite) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"/", "/"},         {"", "/"},         {"//", "/"},        {"/a/b", "/a/b"}, {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../../x", "/x"}, {"/a/..", "/"},   {"/a//b//", "/a/b/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  for (const char* local : {"/", "/network?tab=2", "/forward/192.168.1.2"})
    EXPECT_TRUE(IsLocalPath(local)) << local;
  for (const char* far : {"", "//evil.example/x", "/\\evil.example", "http://evil.example/", "network",
                          "/a\r\nSet-Cookie: x=1"}) {
    EXPECT_FALSE(IsLocalPath(far)) << far;
  }
  EXPECT_FALSE(CrossSite("edge:88", "", ""));
  EXPECT_FALSE(CrossSite("Edge:88", "http://edge:88", ""));
  EXPECT_TRUE(CrossSite("edge:88", "http://edge:89", ""));
  EXPECT_TRUE(CrossSite("edge:88", "http://user@evil:88", "http://edge:88/"));
  EXPECT_TRUE(CrossSite("edge:88", "", "https://evil/edge:88"));
}

TEST(SessionKey, CreatedOnceWithModeSixHundredAndNeverOverwritten) {
  fs::path dir = fs::path(::testing::TempDir()) / ("webkey-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "web-session.key").string();
  auto a = LoadOrCreateKey(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto b = LoadOrCreateKey(path);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  std::ofstream(path, std::ios::trunc) << "short";
  EXPECT_FALSE(LoadOrCreateKey(path).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrolin::web
