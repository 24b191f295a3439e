// The edge web site: route table, sign-in and session guard, static files and the pages.
// Everything outside the site (the agent's sign-in, the store, the edge services) comes in
// through SiteDeps, so tests can run the real site against fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/rate_limiter.h"
#include "core/result.h"
#include "core/timefmt.h"
#include "diag/line_stream.h"
#include "emodels/edge_config.h"
#include "emodels/monitor_files.h"
#include "emodels/store.h"
#include "models/config.h"
#include "web/host_check.h"
#include "web/login_throttle.h"
#include "web/render.h"
#include "web/session.h"
#include "web/session_book.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrolin::web {

class Form;

struct HostInfo {
  std::string Interface;  // default interface
  std::string IP;         // its IPv4 address
  std::string MAC;
};

// Switches of the running edge services. An empty function: the service is not in this build.
struct EdgeServices {
  std::function<bool()> scanner_running;
  std::function<void(bool continuous)> scanner_start;
  std::function<void()> scanner_stop;
  std::function<bool()> socks_running;
  std::function<void()> socks_start;
  std::function<void()> socks_stop;
  std::function<bool()> monitor_running;
  std::function<void(bool on)> monitor_manage;
  // Active publishing rules; empty: derived from the store.
  std::function<std::vector<emodels::Forward>()> get_forwards;
  // Applies the publishing rules again after a change.
  std::function<void()> setup_forwards;
  // Ok, or why a mesh-side port cannot be published (outside the range, used by the node).
  std::function<Status(int)> check_source_port;
  // Finds and saves the networks on the node's interfaces.
  std::function<void()> scanner_discover;
  // The smart plug: check, program and power-cycle (each bounded by the plug client's time-outs).
  std::function<bool()> plug_okay;
  std::function<bool()> plug_program;
  std::function<void()> plug_reboot;
  // The tools page's streams: action "ping", "trace" or "speed" for a destination.
  std::function<Result<std::unique_ptr<diag::LineStream>>(const std::string& action, const std::string& dest)>
      tool_stream;
};

// The host's addresses as the settings pages show them.
struct LocalNetInfo {
  std::string CIDR;  // default address with its prefix length
  std::string Gateway;
  std::string DNS;
};
struct InterfaceAddress {
  std::string Name;
  std::string CIDR;
  std::string Type;
};
struct NetworkFacts {
  std::vector<InterfaceAddress> AllIfs;
  std::string DefaultInterface;
  std::vector<InterfaceAddress> LocalIPs;
};

struct SiteDeps {
  // Checks credentials with the central server through the agent (AuthOnly, role "Tech").
  std::function<Result<bool>(const std::string& user, const std::string& password)> login;
  std::function<models::Config()> agent_config;
  std::function<emodels::EdgeConfig()> edge_config;
  // Changes the edge configuration under its lock and stores it.
  std::function<Status(const std::function<void(emodels::EdgeConfig&)>&)> edge_update;
  emodels::MonitorFiles* monitor_files = nullptr;
  std::function<LocalNetInfo()> local_net;
  std::function<NetworkFacts()> network_facts;
  std::string hosts_file = "/etc/hosts";
  emodels::Store* store = nullptr;
  std::function<std::string()> hostname;
  std::function<HostInfo()> host;
  EdgeServices services;
  // Addresses of the node's interfaces: Host values the site answers besides loopback and the
  // node's names. Empty function: none.
  std::function<std::vector<std::string>()> local_addresses;
  std::function<timefmt::Time()> now = timefmt::Now;
  std::string session_key;
  int session_life = kSessionLifeSeconds;
  // Where ended sessions are remembered across restarts ("": in memory only).
  std::string session_file;
  // The site is served over HTTPS: its cookie is marked Secure.
  bool secure_cookie = false;
  // Sign-in attempts per client address: a burst, then one per period / burst.
  size_t login_burst = 5;
  std::chrono::seconds login_period{60};
  size_t login_clients = kMaxLoginClients;
  Renderer::Options render;
};

inline constexpr char kHelpURL[] = "https://docs.tavrolin.net/edge-node";
// Tool streams at once: each holds a server worker until its program ends.
inline constexpr int kMaxToolStreams = 2;
inline constexpr size_t kMaxNameLength = 64;

// "/a//b/./c/../d/" as "/a/b/d/"; empty as "/".
std::string CleanPath(const std::string& path);
// A path on this site ("/x?y"), not one that a browser would take to another host.
bool IsLocalPath(const std::string& uri);
// True when the request's Origin (or, without one, Referer) names a site other than its Host.
bool CrossSite(const std::string& host, const std::string& origin, const std::string& referer);
// True only when the browser says that one of this site's own pages made the request: its
// Sec-Fetch-Site is "same-origin", or, from browsers that send none (plain HTTP), its Origin or
// else its Referer names this Host. A request with none of them is refused.
bool SameOriginFetch(const std::string& host, const std::string& fetch_site, const std::string& origin,
                     const std::string& referer);
// The Location for a path on this site: backslashes read as separators, the path cleaned and
// percent-encoded where a browser could read it otherwise; always "/" and then neither "/" nor
// "\\".
std::string LocalLocation(const std::string& path, const std::string& query);
// Control characters: a browser drops tabs and line breaks from an address, which could turn
// "/\t/evil" into "//evil".
bool HasControlChars(const std::string& text);
// A name a visitor may give a device or a rule: printable, at most kMaxNameLength bytes.
bool ValidName(const std::string& name);
// Sends the browser to another page (303: a GET whatever the request was).
void Redirect(httplib::Response& res, const std::string& to, int status = 303);
// GET or HEAD: a request that only shows a page.
bool ShowsPage(const httplib::Request& req);
// The visitor's address as the pages show it (a forwarded-for header counts here).
std::string SenderIP(const httplib::Request& req);

class Site {
 public:
  explicit Site(SiteDeps deps);
  ~Site();

  // Builds the template map; call once before serving.
  void BuildTemplates();
  // Registers the routes on the server.
  void Mount(httplib::Server& srv);

  // The visitor's session (empty when the cookie is missing or invalid) and its Auth.
  Session GetSession(const httplib::Request& req) const;
  Auth GetAuth(const httplib::Request& req) const { return GetSession(req).auth; }

  const SiteDeps& deps() const { return deps_; }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Handler Protect(Handler page);
  void SaveSession(httplib::Response& res, const Session& s) const;
  int64_t NowSeconds() const;
  // Sessions made before the current generation, or before the administrator password changed,
  // are over.
  std::string CurrentGeneration() const;
  void LogSessionError(const std::string& text) const;
  // The names and addresses the site answers to.
  SiteNames OwnNames() const;
  // The checks before any route; Handled when the request was answered.
  bool Refused(const httplib::Request& req, httplib::Response& res) const;

  void Login(const httplib::Request& req, httplib::Response& res);
  void Logout(const httplib::Request& req, httplib::Response& res);
  void Static(const httplib::Request& req, httplib::Response& res);
  void Placeholder(const std::string& title, const httplib::Request& req, httplib::Response& res);
  void Status(const httplib::Request& req, httplib::Response& res);
  void Network(const httplib::Request& req, httplib::Response& res);
  void Forward(const httplib::Request& req, httplib::Response& res);
  void LocalConfig(const httplib::Request& req, httplib::Response& res);
  void NetworkConfig(const httplib::Request& req, httplib::Response& res);
  void MonitorConfig(const httplib::Request& req, httplib::Response& res);
  void Socks(const httplib::Request& req, httplib::Response& res);
  void Tools(const httplib::Request& req, httplib::Response& res);
  void ToolsStream(const httplib::Request& req, httplib::Response& res);

  void RenderPage(httplib::Response& res, const std::string& page, mustache::data view) const;
  // A page's view, started with what every page shows: the visitor's sign-in.
  mustache::data PageView(const httplib::Request& req) const;
  // The node's facts as the pages read them; empty where this build has no such source.
  models::Config AgentConfig() const;
  emodels::EdgeConfig EdgeSettings() const;
  HostInfo Host() const;
  std::string Hostname() const;
  std::vector<emodels::Forward> Forwards() const;
  void ApplyScanField(const Form& form);
  void ApplySwitch(const Form& form);

  SiteDeps deps_;
  SessionCodec codec_;
  Renderer renderer_;
  mutable RateLimiter session_log_limit_{10, std::chrono::seconds(60)};
  LoginThrottle login_throttle_;
  SessionBook sessions_;
  // Tool streams open now: each holds one of the server's few workers while it runs.
  std::shared_ptr<std::atomic<int>> tool_streams_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tavrolin::web
