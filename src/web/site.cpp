#include "web/site.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/identity.h"
#include "httpfront/connection_budget.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "util/text.h"
#include "web/form.h"
#include "web/funcs.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

// An ended session is remembered while any copy of its cookie could still be presented: its
// life after the last renewal, and the slack the codec allows for a clock step.
constexpr int64_t kSessionSkew = 60;

// The host and port part of "scheme://host:port/..." ("" when it has none).
std::string Authority(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  return util::ToLower(auth);
}

std::string ContentType(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (std::string_view(path).ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  // A trailing slash stays, as does a final "." or "..": both name a directory.
  if (path.back() == '/' || path.ends_with("/.") || path.ends_with("/..")) out += "/";
  return out;
}

bool HasControlChars(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string LocalLocation(const std::string& path, const std::string& query) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Cleaning drops empty segments, so the result starts with one "/" and then a segment.
  const std::string clean = CleanPath(slashed);
  static const char* digits = "0123456789ABCDEF";
  auto encode = [](const std::string& in, std::string_view keep) {
    std::string out;
    for (unsigned char c : in) {
      if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    return out;
  };
  // A decoded "?", "#" or "%" in the path stays part of the path.
  std::string to = encode(clean, "-._~!$&'()*+,;=:@/");
  if (!query.empty()) to += "?" + encode(query, "-._~!$&'()*+,;=:@/?%");
  return to;
}

bool IsLocalPath(const std::string& uri) {
  if (uri.empty() || uri[0] != '/') return false;
  if (uri.size() > 1 && (uri[1] == '/' || uri[1] == '\\')) return false;
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

bool CrossSite(const std::string& host, const std::string& origin, const std::string& referer) {
  const std::string want = util::ToLower(host);
  if (!origin.empty()) return Authority(origin) != want || want.empty();
  if (!referer.empty()) return Authority(referer) != want || want.empty();
  return false;
}

bool SameOriginFetch(const std::string& host, const std::string& fetch_site, const std::string& origin,
                     const std::string& referer) {
  if (!fetch_site.empty()) return fetch_site == "same-origin";
  if (!origin.empty()) return !CrossSite(host, origin, "");
  if (!referer.empty()) return !CrossSite(host, "", referer);
  return false;
}

bool ValidName(const std::string& name) {
  if (name.size() > kMaxNameLength) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Site::Site(SiteDeps deps)
    : deps_(std::move(deps)),
      codec_(deps_.session_key, deps_.session_life, deps_.secure_cookie),
      renderer_(deps_.render),
      login_throttle_(deps_.login_burst, deps_.login_period, deps_.login_clients),
      sessions_(deps_.session_file, deps_.session_life + kSessionSkew) {}

Site::~Site() = default;

void Site::BuildTemplates() {
  renderer_.Build();
}

int64_t Site::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.now().time_since_epoch()).count();
}

std::string Site::CurrentGeneration() const {
  return sessions_.Generation() + "." + codec_.Tag("password\n" + EdgeSettings().Server.Password);
}

void Site::LogSessionError(const std::string& text) const {
  // Visitors choose their cookies: log the failures without letting them flood the log.
  size_t held_back = 0;
  if (!session_log_limit_.Allow(RateLimiter::Clock::now(), &held_back)) return;
  if (held_back > 0) {
    log::Errorf("session: %s (%d more not logged)", text, held_back);
  } else {
    log::Errorf("session: %s", text);
  }
}

Session Site::GetSession(const httplib::Request& req) const {
  const std::string value = CookieValue(req.get_header_value("Cookie"), kSessionCookie);
  if (value.empty()) return {};
  auto s = codec_.Decode(value, NowSeconds());
  if (!s.ok()) {
    LogSessionError(s.error().message());
    return {};
  }
  // A signed-in cookie from before this form, signed out, or from before a password change.
  if (s->auth.IsAuth && (!sessions_.Live(s->ID) || s->Generation != CurrentGeneration())) {
    LogSessionError("session cookie has been ended");
    return {};
  }
  return *s;
}

void Site::SaveSession(httplib::Response& res, const Session& s) const {
  res.set_header("Set-Cookie", codec_.SetCookie(s, NowSeconds()));
}

Site::Handler Site::Protect(Handler page) {
  return [this, page = std::move(page)](const httplib::Request& req, httplib::Response& res) {
    Session s = GetSession(req);
    if (s.auth.IsAuth) {
      SaveSession(res, s);  // each guarded view restarts the cookie's life
      page(req, res);
      return;
    }
    s.ReturnURI = req.target;
    SaveSession(res, s);
    Redirect(res, "/login");
  };
}

SiteNames Site::OwnNames() const {
  SiteNames own;
  own.names = [this] {
    std::vector<std::string> names;
    if (const std::string host = Hostname(); !host.empty()) {
      names.push_back(host);
      if (size_t dot = host.find('.'); dot != std::string::npos) names.push_back(host.substr(0, dot));
    }
    if (std::string mesh = AgentConfig().Wireguard.PrivateDNS; !mesh.empty())
      names.push_back(std::move(mesh));
    if (std::string ip = EdgeSettings().Server.IP; !ip.empty()) names.push_back(std::move(ip));  // a name too
    return names;
  };
  own.addresses = [this] {
    std::vector<std::string> addresses;
    if (deps_.local_addresses) addresses = deps_.local_addresses();
    // The configured listen address, also while it is not on an interface.
    if (std::string ip = EdgeSettings().Server.IP; !ip.empty() && ip != "0.0.0.0" && ip != "::") {
      addresses.push_back(std::move(ip));
    }
    return addresses;
  };
  return own;
}

void Site::RenderPage(httplib::Response& res, const std::string& page, mustache::data view) const {
  view.set("Version", config::Version());
  view.set("Build", config::Build());
  view.set("NodeType", config::NodeType());
  view.set("AdminSite", deps_.agent_config ? deps_.agent_config().ConfigServer : std::string());
  view.set("Hostname", Hostname());
  view.set("HelpURL", std::string(kHelpURL));
  RenderedPage p = renderer_.Render(page, std::move(view));
  res.status = p.status;
  res.set_content(p.body, p.content_type.c_str());
}

mustache::data Site::PageView(const httplib::Request& req) const {
  mustache::data view;
  view.set("Auth", AuthView(GetAuth(req)));
  return view;
}

models::Config Site::AgentConfig() const {
  return deps_.agent_config ? deps_.agent_config() : models::Config{};
}

emodels::EdgeConfig Site::EdgeSettings() const {
  return deps_.edge_config ? deps_.edge_config() : emodels::EdgeConfig{};
}

HostInfo Site::Host() const {
  return deps_.host ? deps_.host() : HostInfo{};
}

std::string Site::Hostname() const {
  return deps_.hostname ? deps_.hostname() : std::string();
}

void Redirect(httplib::Response& res, const std::string& to, int status) {
  res.status = status;
  // Whatever a caller passes, the browser is never sent to another host.
  res.set_header("Location", IsLocalPath(to) ? to : std::string("/"));
}

bool ShowsPage(const httplib::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

std::string SenderIP(const httplib::Request& req) {
  return netwk::GetSenderIP(req.remote_addr, req.get_header_value("X-Forwarded-For"));
}

void Site::Login(const httplib::Request& req, httplib::Response& res) {
  Session s = GetSession(req);
  const std::string remoteip = SenderIP(req);
  // Until the node has joined its account, the server has no account to check a user against.
  const bool enrolled = !AgentConfig().AccountID.empty();
  if (req.method == "POST") {
    if (!enrolled) {
      Redirect(res, "/login");
      return;
    }
    const Form form = Form::Of(req);
    const std::string user = util::ToLower(form.Get("username"));
    const std::string password = form.Get("password");
    // Throttled by the connection's own address (an IPv6 sender by its /64, which one host
    // holds whole): a forwarded-for header is the sender's word.
    if (!login_throttle_.Allow(httpfront::SourceKey(req.remote_addr), LoginThrottle::Clock::now())) {
      res.status = 429;
      res.set_content("Too many sign-in attempts; try again later.\n", "text/plain; charset=utf-8");
      return;
    }
    bool ok = false;
    if (!user.empty() && user.size() <= 128 && ValidName(user) && deps_.login) {
      auto r = deps_.login(user, password);
      if (!r.ok()) log::Debugf("LoginWebUI %v", r.error());
      ok = r.ok() && *r;
    }
    if (!ok) {
      Redirect(res, "/login");
      return;
    }
    s.auth = Auth{user, true, true};
    // A new id at each sign-in: a cookie planted before it is not the session that signed in.
    s.ID = SessionBook::NewID();
    s.Generation = CurrentGeneration();
    std::string back = s.ReturnURI;
    s.ReturnURI.clear();
    SaveSession(res, s);
    Redirect(res, IsLocalPath(back) ? back : "/status");
    return;
  }
  if (!ShowsPage(req)) return;
  mustache::data view;
  view.set("Auth", AuthView(s.auth));
  view.set("remoteip", remoteip);
  view.set("hostname", Hostname());
  view.set("NotEnrolled", !enrolled);
  mustache::data user;
  user.set("Username", "");
  user.set("Password", "");
  view.set("User", user);
  RenderPage(res, "login.gohtml", std::move(view));
}

void Site::Logout(const httplib::Request& req, httplib::Response& res) {
  // A sign-out changes state: only a POST, which passed the cross-site check, may do it.
  if (req.method != "POST") {
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  const Session s = GetSession(req);  // logs a bad cookie
  // Ended here, so that a copy of the cookie is refused too, not only the browser's own.
  if (s.auth.IsAuth) sessions_.End(s.ID, NowSeconds());
  res.set_header("Set-Cookie", codec_.RemoveCookie());
  Redirect(res, "/");
}

void Site::Static(const httplib::Request& req, httplib::Response& res) {
  // Only files compiled in: nothing on disk is reachable and no directory is listed.
  std::string name = req.path.substr(1);
  std::string data;
  if (name.empty() || !ReadAsset(name, data)) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Cache-Control", "public, max-age=3600");
  res.set_content(std::move(data), ContentType(name).c_str());
}

void Site::Placeholder(const std::string& title, const httplib::Request& req, httplib::Response& res) {
  if (!ShowsPage(req)) {
    Redirect(res, req.path);
    return;
  }
  mustache::data view = PageView(req);
  view.set("PageTitle", title);
  RenderPage(res, "placeholder.gohtml", std::move(view));
}

namespace {

// A request with a body that nothing reads before the answer.
bool DeclaresBody(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

}  // namespace

bool Site::Refused(const httplib::Request& req, httplib::Response& res) const {
  // Every answer: never inside another site's frame, and the addresses of its pages are not
  // handed to other sites.
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  // A refusal comes before the body is read; on a kept connection the body would be taken for the
  // next request, so the connection ends with the answer.
  auto refuse = [&res](int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
    res.set_header("Connection", "close");
    return true;
  };
  const std::string host = req.get_header_value("Host");
  if (!HostAllowed(host, OwnNames())) {
    return refuse(421, "Misdirected Request: this site does not answer to that name\n");
  }
  if (HasControlChars(req.target) || HasControlChars(req.path)) return refuse(400, "Bad Request\n");
  const size_t q = req.target.find('?');
  const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  if (req.path.find('\\') != std::string::npos || CleanPath(req.path) != req.path) {
    Redirect(res, LocalLocation(req.path, query), 301);
    res.set_header("Connection", "close");
    return true;
  }
  if (!ShowsPage(req) && CrossSite(host, req.get_header_value("Origin"), req.get_header_value("Referer"))) {
    return refuse(403, "Forbidden: cross-site request\n");
  }
  if (ShowsPage(req) && DeclaresBody(req)) res.set_header("Connection", "close");  // nothing reads it
  return false;
}

void Site::Mount(httplib::Server& srv) {
  // Requests are checked before any route: the Host, clean paths, same-site changes.
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Refused(req, res) ? httplib::Server::HandlerResponse::Handled
                             : httplib::Server::HandlerResponse::Unhandled;
  });

  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes = {
      {"/", [](const httplib::Request&, httplib::Response& res) { Redirect(res, "/status"); }},
      {"/login", [this](const auto& q, auto& r) { Login(q, r); }},
      {"/logout", [this](const auto& q, auto& r) { Logout(q, r); }},
      {"/status", Protect([this](const auto& q, auto& r) { Status(q, r); })},
      {"/network", Protect([this](const auto& q, auto& r) { Network(q, r); })},
      {"/forward/([^/]+)", Protect([this](const auto& q, auto& r) { Forward(q, r); })},
      {"/network/config", Protect([this](const auto& q, auto& r) { NetworkConfig(q, r); })},
      {"/socks", Protect([this](const auto& q, auto& r) { Socks(q, r); })},
      {"/monitor/config", Protect([this](const auto& q, auto& r) { MonitorConfig(q, r); })},
      {"/tools", Protect([this](const auto& q, auto& r) { Tools(q, r); })},
      {"/tools/stream", Protect([this](const auto& q, auto& r) { ToolsStream(q, r); })},
      {"/config", Protect([this](const auto& q, auto& r) { LocalConfig(q, r); })},
  };
  auto other = [](const httplib::Request&, httplib::Response&) {};  // other methods: empty 200
  for (const auto& r : routes) {
    srv.Get(r.pattern, r.handler);
    srv.Post(r.pattern, r.handler);
    if (r.pattern == "/" || r.pattern == "/logout") {
      srv.Put(r.pattern, r.handler);
      srv.Delete(r.pattern, r.handler);
      srv.Patch(r.pattern, r.handler);
      srv.Options(r.pattern, r.handler);
    } else {
      srv.Put(r.pattern, other);
      srv.Delete(r.pattern, other);
      srv.Patch(r.pattern, other);
      srv.Options(r.pattern, other);
    }
  }
  srv.Get(".*", [this](const auto& q, auto& r) { Static(q, r); });
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty())
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::Errorf("web: %s %s: %s", req.method, req.path, e.what());
    } catch (...) {
      log::Errorf("web: %s %s failed", req.method, req.path);
    }
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

}  // namespace tavrolin::web
