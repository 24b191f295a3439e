// The rules that keep the site from being turned against its visitors: redirects that stay on
// the site, the Host check, refusals that end the connection, frame and referrer headers,
// sessions that end on the server, sign-in only once the node is enrolled, and a sign-in
// throttle that a flood of addresses cannot reset.
#include <string>
#include <vector>

#include <fstream>

#include "emodels/edge_config.h"
#include "site_fixture.h"
#include "web/host_check.h"
#include "web/login_throttle.h"
#include "web/tls_cert.h"

namespace tavrolin::web {
namespace {

// Where a browser would go for a Location: it must start with one "/" and then neither "/" nor
// "\" (both of which browsers read as the start of another host), with no character a browser
// drops.
void ExpectStaysOnSite(const std::string& location, const std::string& what) {
  ASSERT_GE(location.size(), 1u) << what;
  EXPECT_EQ(location[0], '/') << what << " -> " << location;
  if (location.size() > 1) {
    EXPECT_NE(location[1], '/') << what << " -> " << location;
    EXPECT_NE(location[1], '\\') << what << " -> " << location;
  }
  EXPECT_FALSE(HasControlChars(location)) << what;
  EXPECT_EQ(location.find('\\'), std::string::npos) << what << " -> " << location;
}

TEST_F(SiteTest, RedirectsOfOddPathsNeverLeaveTheSite) {
  Start();
  struct Case {
    std::string target;  // as sent on the request line
    int status;
    std::string location;  // "" : none
  };
  const std::vector<Case> cases = {
      {"//%5Cevil.example/", 301, "/evil.example/"},
      {"/%5C%5Cevil.example/", 301, "/evil.example/"},
      {"/%5Cevil.example", 301, "/evil.example"},
      {"/\\evil.example", 301, "/evil.example"},
      {"//evil.example", 301, "/evil.example"},
      {"///evil.example/x", 301, "/evil.example/x"},
      {"/%2F%2Fevil.example", 301, "/evil.example"},
      {"/%2f%5c/evil.example?next=//x", 301, "/evil.example?next=//x"},
      {"/a/..%5C..%5Cevil.example", 301, "/evil.example"},
      {"/css/..%5Crobots.txt?q=%5C", 301, "/robots.txt?q=%5C"},
      {"/x%3F/..//robots.txt", 301, "/robots.txt"},
      {"//%3Fevil", 301, "/%3Fevil"},  // a decoded "?" stays part of the path
      // Characters a browser drops from an address are refused outright.
      {"/\t/evil.example", 400, ""},
      {"/%09/evil.example", 400, ""},
      {"/%0A/evil.example", 400, ""},
      {"/%0d%0aLocation:%20//evil.example", 400, ""},
      {"/robots.txt?%0d%0a", 200, ""},  // encoded in the query: never decoded into a Location
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto x = Raw("GET " + c.target + " HTTP/1.1\r\nHost: " + HostHeader() + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(RawStatus(x.answer), c.status) << x.answer.substr(0, 200);
    const std::string location = RawHeader(x.answer, "Location");
    EXPECT_EQ(location, c.location);
    if (!location.empty()) ExpectStaysOnSite(location, c.target);
  }
  // Every Location the helper makes stays on the site, whatever it is given.
  for (const std::string& p : {std::string("//\\evil"), std::string("/\\/\\evil"), std::string("\\\\evil"),
                               std::string(""), std::string("/../.."), std::string("/\x01/x")}) {
    ExpectStaysOnSite(LocalLocation(p, "a=\\"), p);
  }
}

TEST(SiteHosts, OnlyTheNodesOwnNamesAndAddresses) {
  SiteNames own;
  own.names = [] { return std::vector<std::string>{"edgebox.lan", "edgebox", "edge7.mesh", "10.9.9.9"}; };
  own.addresses = [] { return std::vector<std::string>{"192.168.1.5", "fe80::5", "10.9.9.9"}; };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LOCALHOST:88", true},
      {"127.0.0.1", true},
      {"127.0.0.1:88", true},
      {"127.8.9.10:88", true},
      {"[::1]", true},
      {"[::1]:88", true},
      {"edgebox", true},
      {"EdgeBox.lan:88", true},
      {"edgebox.lan.", true},
      {"edge7.mesh:88", true},
      {"192.168.1.5", true},
      {"192.168.1.5:88", true},
      {"[fe80::5]:88", true},
      {"[FE80:0::5]", true},
      {"10.9.9.9:88", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:88", false},
      {"edgebox.evil.example", false},
      {"edge7.mesh.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"192.168.1.6", false},
      {"192.168.1.5:88:88", false},
      {"192.168.1.5:http", false},
      {"::1", false},  // an IPv6 address must be in brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]", false},
      {"user@edgebox", false},
      {".", false},
      {":88", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(HostAllowed(host, own), want) << "Host: " << host;
}

TEST_F(SiteTest, OtherHostNamesAreRefusedAndTheConnectionEnds) {
  SiteDeps d = Deps();
  d.hostname = [] { return "edgebox.lan"; };
  d.local_addresses = [] { return std::vector<std::string>{"192.168.1.5", "100.64.0.7"}; };
  d.edge_config = [] {
    emodels::EdgeConfig c;
    c.Server.IP = "10.9.9.9";
    return c;
  };
  Start(std::move(d));
  const std::string port = std::to_string(server_->BoundPort());
  const std::vector<std::pair<std::string, int>> cases = {
      {"Host: 127.0.0.1:" + port, 200},
      {"Host: localhost:" + port, 200},
      {"Host: [::1]:" + port, 200},
      {"Host: edgebox", 200},
      {"Host: EDGEBOX.lan:88", 200},
      {"Host: edge7.mesh:" + port, 200},
      {"Host: 192.168.1.5:88", 200},
      {"Host: 100.64.0.7", 200},
      {"Host: 10.9.9.9:88", 200},
      {"Host: rebind.evil.example", 421},
      {"Host: evil.example:" + port, 421},
      {"Host: 192.168.1.6", 421},
      {"Host: edgebox.lan.evil.example", 421},
      {"X-No-Host: 1", 421},
  };
  for (const auto& [header, status] : cases) {
    SCOPED_TRACE(header);
    // A refused connection is closed by the site itself; the others ask for it.
    auto x = Raw("GET /robots.txt HTTP/1.1\r\n" + header + (status == 200 ? "\r\nConnection: close" : "") +
                 "\r\n\r\n");
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(RawStatus(x.answer), status);
    EXPECT_TRUE(x.closed);
    EXPECT_EQ(x.answer.find("Disallow") != std::string::npos, status == 200);
  }
  // Signing in under a foreign name gets nowhere either.
  const std::string form = "username=tech&password=right";
  auto x = Raw("POST /login HTTP/1.1\r\nHost: rebind.evil.example\r\nContent-Type: " + std::string(kForm) +
               "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(RawStatus(x.answer), 421);
  EXPECT_EQ(logins_.load(), 0);
}

TEST_F(SiteTest, RefusalsBeforeTheBodyIsReadEndTheConnection) {
  Start();
  // A body that is itself a request: were the connection kept, it would run as the next one.
  const std::string smuggled = "GET /robots.txt HTTP/1.1\r\nHost: " + HostHeader() + "\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    std::string what;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"cross-site post",
       "POST /login HTTP/1.1\r\nHost: " + HostHeader() + "\r\nOrigin: http://evil.example\r\n", 403},
      {"clean-path redirect", "POST //status HTTP/1.1\r\nHost: " + HostHeader() + "\r\n", 301},
      {"foreign host", "POST /login HTTP/1.1\r\nHost: evil.example\r\n", 421},
      {"control character", "POST /%0d HTTP/1.1\r\nHost: " + HostHeader() + "\r\n", 400},
      {"a GET with a body", "GET /robots.txt HTTP/1.1\r\nHost: " + HostHeader() + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto x = Raw(c.head + "Content-Type: text/plain\r\nContent-Length: " + length + "\r\n\r\n" + smuggled);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(RawStatus(x.answer), c.status) << x.answer.substr(0, 200);
    EXPECT_TRUE(x.closed);
    EXPECT_EQ(x.answer.find("HTTP/1.1", 1), std::string::npos) << "the body ran as a request:\n" << x.answer;
  }
}

TEST_F(SiteTest, EveryAnswerRefusesFramesAndKeepsItsAddressToItself) {
  Start();
  cookie_ = SignIn();
  auto c = Client();
  std::vector<httplib::Result> answers;
  answers.push_back(c.Get("/login"));
  answers.push_back(GetPage("/status"));
  answers.push_back(GetPage("/tools"));
  answers.push_back(c.Get("/robots.txt"));
  answers.push_back(c.Get("/no-such-file"));
  answers.push_back(c.Get("/a//b"));
  answers.push_back(c.Post("/login", {{"Origin", "http://evil.example"}}, "", kForm));
  for (auto& r : answers) {
    ASSERT_TRUE(r);
    SCOPED_TRACE(std::to_string(r->status));
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "same-origin");
  }
  auto x = Raw("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(RawHeader(x.answer, "X-Frame-Options"), "DENY");
}

TEST_F(SiteTest, SignInWaitsUntilTheNodeIsEnrolled) {
  std::atomic<bool> enrolled{false};
  SiteDeps d = Deps();
  auto base = d.agent_config;
  d.agent_config = [base, &enrolled] {
    models::Config c = base();
    if (!enrolled) c.AccountID.clear();
    return c;
  };
  Start(std::move(d));
  auto c = Client();
  auto page = c.Get("/login");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("This node has not joined its account yet. Sign-in opens once it is enrolled."),
            std::string::npos);
  auto in = c.Post("/login", "username=tech&password=right", kForm);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303);
  EXPECT_EQ(in->get_header_value("Location"), "/login");
  EXPECT_EQ(logins_.load(), 0) << "no account to check against: nobody is asked";
  auto status = c.Get("/status", CookieHeaders(SetCookieValue(in)));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get_header_value("Location"), "/login");

  enrolled = true;
  page = c.Get("/login");
  EXPECT_EQ(page->body.find("not-enrolled"), std::string::npos);
  const std::string cookie = SignIn();
  EXPECT_EQ(logins_.load(), 1);
  EXPECT_EQ(c.Get("/status", CookieHeaders(cookie))->status, 200);
}

class SessionsTest : public SiteTest {
 protected:
  SiteDeps SessionDeps() {
    SiteDeps d = Deps();
    d.session_file = (dir_ / "web-sessions.json").string();
    d.edge_config = [this] {
      std::lock_guard lock(mu_);
      return edge_;
    };
    return d;
  }
  int StatusWith(const std::string& cookie) {
    auto r = Client().Get("/status", CookieHeaders(cookie));
    return r ? r->status : 0;
  }
  void SetPassword(const std::string& hash) {
    std::lock_guard lock(mu_);
    edge_.Server.Password = hash;
  }
  std::mutex mu_;
  emodels::EdgeConfig edge_;
};

TEST_F(SessionsTest, ASignedOutCookieIsRefusedEvenAsACopyAndAfterARestart) {
  SetPassword("$argon2id$first");
  Start(SessionDeps());
  const std::string ended = SignIn();
  const std::string other = SignIn();
  ASSERT_EQ(StatusWith(ended), 200);
  // The browser renews its cookie; a copy taken before (or after) is the same session.
  auto renewed = Client().Get("/status", CookieHeaders(ended));
  const std::string ended_renewed = SetCookieValue(renewed);
  ASSERT_FALSE(ended_renewed.empty());

  auto out = Client().Post("/logout", CookieHeaders(ended_renewed), "", kForm);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(StatusWith(ended), 303);
  EXPECT_EQ(StatusWith(ended_renewed), 303);
  EXPECT_EQ(StatusWith(other), 200) << "another sign-in is another session";

  // A restart remembers what was ended and keeps what was not.
  server_.reset();
  Start(SessionDeps());
  EXPECT_EQ(StatusWith(ended), 303);
  EXPECT_EQ(StatusWith(other), 200);
  EXPECT_EQ(fs::status(dir_ / "web-sessions.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A lost record ends every session rather than reviving the ended ones.
  server_.reset();
  fs::remove(dir_ / "web-sessions.json");
  Start(SessionDeps());
  EXPECT_EQ(StatusWith(other), 303);
  EXPECT_EQ(StatusWith(SignIn()), 200);
}

TEST_F(SessionsTest, APasswordChangeEndsEverySession) {
  SetPassword("$argon2id$first");
  Start(SessionDeps());
  const std::string a = SignIn(), b = SignIn();
  ASSERT_EQ(StatusWith(a), 200);
  SetPassword("$argon2id$second");
  EXPECT_EQ(StatusWith(a), 303);
  EXPECT_EQ(StatusWith(b), 303);
  const std::string fresh = SignIn();
  EXPECT_EQ(StatusWith(fresh), 200);
  // Across a restart too: the check is against the stored password itself.
  server_.reset();
  Start(SessionDeps());
  EXPECT_EQ(StatusWith(fresh), 200);
  EXPECT_EQ(StatusWith(a), 303);
}

TEST_F(SessionsTest, CookiesOfTheOlderFormNoLongerSignAnyoneIn) {
  Start(SessionDeps());
  // Signed with the site's own key, but without a session id: made before sessions could end.
  SessionCodec codec(std::string(32, 'k'));
  const std::string old = codec.Encode(Session{Auth{"tech", true, true}, ""}, clock_.load());
  EXPECT_EQ(StatusWith(old), 303);
}

TEST(SessionBookTest, RemembersEndedIdsForTheirLifeAndEndsAllWhenFull) {
  SessionBook book("", 600, 3);
  const std::string gen = book.Generation();
  EXPECT_FALSE(book.Live(""));
  book.End("a", 1000);
  book.End("b", 1000);
  EXPECT_FALSE(book.Live("a"));
  EXPECT_TRUE(book.Live("c"));
  // At 1700 both have expired as cookies anyway, and are forgotten to make room.
  book.End("c", 1700);
  book.End("d", 1700);
  EXPECT_EQ(book.ended(), 2u);
  EXPECT_EQ(book.Generation(), gen);
  book.End("e", 1701);
  book.End("f", 1702);  // full: every session ends instead
  EXPECT_EQ(book.ended(), 0u);
  EXPECT_NE(book.Generation(), gen);
}

TEST(LoginThrottleTest, ChurningAddressesNeverFreeABlockedOne) {
  using namespace std::chrono_literals;
  const auto t0 = LoginThrottle::Clock::time_point{} + 1000h;
  LoginThrottle t(2, 60s, 8);  // a token back every 30 s
  EXPECT_TRUE(t.Allow("offender", t0));
  EXPECT_TRUE(t.Allow("offender", t0));
  EXPECT_FALSE(t.Allow("offender", t0));
  for (int i = 0; i < 1000; ++i) t.Allow("churn-" + std::to_string(i), t0 + 1s);
  EXPECT_LE(t.size(), 8u);
  EXPECT_FALSE(t.Allow("offender", t0 + 2s)) << "still held back after the churn";
  // Seven blocked addresses and the offender fill the table: a newcomer waits.
  for (int i = 0; i < 7; ++i) {
    const std::string a = "blocked-" + std::to_string(i);
    t.Allow(a, t0 + 3s);
    t.Allow(a, t0 + 3s);
  }
  EXPECT_FALSE(t.Allow("newcomer", t0 + 4s));
  // Once a token has come back the least recent one makes room; still-blocked ones stay.
  EXPECT_TRUE(t.Allow("newcomer", t0 + 31s));
  EXPECT_FALSE(t.Allow("blocked-3", t0 + 31s));
  EXPECT_TRUE(t.Allow("offender", t0 + 31s));
  EXPECT_LE(t.size(), 8u);
}

TEST_F(SiteTest, TheSignInThrottleSurvivesAFloodOfAddresses) {
  SiteDeps d = Deps();
  d.login_burst = 2;
  d.login_period = std::chrono::seconds(3600);
  Start(std::move(d));
  auto attempt = [&](const std::string& source) {
    const std::string form = "username=tech&password=wrong";
    auto x = Raw("POST /login HTTP/1.1\r\nHost: " + HostHeader() +
                     "\r\nConnection: close\r\nContent-Type: " + std::string(kForm) +
                     "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
                 source);
    return RawStatus(x.answer);
  };
  EXPECT_EQ(attempt("127.0.0.1"), 303);
  EXPECT_EQ(attempt("127.0.0.1"), 303);
  EXPECT_EQ(attempt("127.0.0.1"), 429);
  // More addresses than the table holds, one attempt each (loopback is a /8).
  int refused = 0;
  for (size_t i = 0; i < kMaxLoginClients + 100; ++i) {
    const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    refused += attempt(source) != 303;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(attempt("127.0.0.1"), 429) << "the offender was forgotten";
}

TEST(SiteTls, CertificateMadeOnceWithAPrivateKey) {
  fs::path dir = fs::path(::testing::TempDir()) / ("webtls-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string crt = (dir / "web-tls.crt").string(), key = (dir / "web-tls.key").string();
  ASSERT_TRUE(EnsureSiteCertificate(crt, key, "edgebox").ok());
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto first = CertificateFingerprint(crt);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 32u * 3 - 1);
  ASSERT_TRUE(EnsureSiteCertificate(crt, key, "edgebox").ok());
  EXPECT_EQ(*CertificateFingerprint(crt), *first) << "kept, not made again";
  std::ofstream(dir / "broken.crt") << "not a certificate";
  EXPECT_FALSE(CertificateFingerprint((dir / "broken.crt").string()).ok());
  fs::remove_all(dir);
}

TEST_F(SiteTest, HttpsWhenChosenAndPlainHttpThenRefused) {
  const std::string crt = (dir_ / "web-tls.crt").string(), key = (dir_ / "web-tls.key").string();
  ASSERT_TRUE(EnsureSiteCertificate(crt, key, "edgebox").ok());
  SiteDeps d = Deps();
  d.secure_cookie = true;
  site_ = std::make_shared<Site>(std::move(d));
  site_->BuildTemplates();
  server_ = std::make_unique<WebServerInst>(site_, "127.0.0.1", "0", ServerLimits{}, TlsFiles{crt, key});
  server_->ManageServer(true);
  ASSERT_TRUE(server_->Running());
  httplib::SSLClient tls("127.0.0.1", server_->BoundPort());
  tls.enable_server_certificate_verification(false);  // self-signed: the visitor checks the fingerprint
  tls.set_connection_timeout(5);
  auto r = tls.Get("/robots.txt");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  auto in = tls.Post("/login", "username=tech&password=right", kForm);
  ASSERT_TRUE(in);
  EXPECT_NE(in->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
  auto plain = Client().Get("/robots.txt");
  EXPECT_FALSE(plain && plain->status == 200) << "plain HTTP on the HTTPS port";

  // A certificate that cannot be loaded: the site is not served at all, rather than in the clear.
  std::ofstream(dir_ / "bad.crt") << "not a certificate";
  WebServerInst broken(site_, "127.0.0.1", "0", ServerLimits{}, TlsFiles{(dir_ / "bad.crt").string(), key});
  broken.ManageServer(true);
  EXPECT_FALSE(broken.Running());
}

TEST(SiteTls, TheSettingIsStoredOnlyWhenChosen) {
  emodels::EdgeConfig c;
  EXPECT_FALSE(c.Server.TLS);
  const std::string plain = emodels::EncodeEdgeConfig(c);
  EXPECT_EQ(plain.find("TLS"), std::string::npos) << "files of plain-HTTP nodes stay as they were";
  c.Server.TLS = true;
  const std::string with = emodels::EncodeEdgeConfig(c);
  EXPECT_NE(with.find("\"TLS\": true"), std::string::npos) << with;
  emodels::EdgeConfig back;
  ASSERT_TRUE(emodels::DecodeEdgeConfig(with, back).ok());
  EXPECT_TRUE(back.Server.TLS);
  emodels::EdgeConfig old;
  ASSERT_TRUE(emodels::DecodeEdgeConfig(plain, old).ok());
  EXPECT_FALSE(old.Server.TLS);
}

}  // namespace
}  // namespace tavrolin::web
