#include "server/server.h"

#include "logging/logging.h"
#include "server/crypto.h"
#include "server/hub.h"
#include "server/metrics.h"

namespace tavrolin::server {

Result<std::unique_ptr<Store>> OpenStore(const ServerConfig& cfg) {
  auto db = OpenDb(cfg.database);
  if (!db.ok()) return db.error();
  auto store = std::make_unique<Store>(std::move(*db));
  if (Status st = store->Migrate(); !st.ok()) return st.error();
  return store;
}

Result<ApiSettings> MakeApiSettings(const ServerConfig& cfg) {
  ApiSettings s;
  auto net = ParseMeshNet(cfg.network);
  if (!net.ok()) return net.error();
  s.net = *net;
  s.private_domain = cfg.private_domain;
  s.dns = cfg.dns;
  s.quotas = NodeQuotasOf(cfg);
  if (!cfg.hub_endpoint.empty()) {
    auto pub = PublicKeyOf(cfg.hub_private_key);
    if (!pub.ok()) return Errorf("HubPrivateKey: %v", pub.error());
    s.hub = HubInfo{"hub", cfg.hub_endpoint, *pub};
  }
  return s;
}

Result<std::unique_ptr<Server>> Server::Create(const ServerConfig& cfg, sys::ProcessRunner& runner) {
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = cfg;
  s->runner_ = &runner;
  auto settings = MakeApiSettings(cfg);
  if (!settings.ok()) return settings.error();
  auto store = OpenStore(cfg);
  if (!store.ok()) return store.error();
  s->store_ = std::move(*store);
  s->api_ = std::make_unique<Api>(*s->store_, *settings);
  HttpOptions http;
  if (!SplitHostPort(cfg.listen, http.host, http.port))
    return Errorf("Listen %q: want host:port", cfg.listen);
  http.tls_cert = cfg.tls_cert;
  http.tls_key = cfg.tls_key;
  http.threads = cfg.threads;
  s->http_ = std::make_unique<HttpServer>(*s->api_, http);
  if (settings->hub) {
    HubConfig hc;
    hc.interface = cfg.hub_interface;
    hc.listen_port = cfg.hub_listen_port;
    hc.private_key = cfg.hub_private_key;
    hc.address = settings->net.HubAddress() + "/" + std::to_string(settings->net.prefix);
    s->hub_ = std::make_unique<Hub>(*s->store_, hc, runner);
  }
  if (!cfg.metrics_listen.empty()) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(cfg.metrics_listen, host, port))
      return Errorf("MetricsListen %q: want host:port", cfg.metrics_listen);
    Server* self = s.get();
    s->metrics_ = std::make_unique<MetricsServer>([self] { return self->MetricsNow(); }, host, port);
  }
  return s;
}

Result<std::string> Server::MetricsNow() {
  MetricsSnapshot m;
  auto nodes = store_->ListNodes();
  if (!nodes.ok()) return nodes.error();
  m.nodes = std::move(*nodes);
  const ApiCounters& c = api_->counters();
  m.logins = c.logins;
  m.login_failures = c.login_failures;
  m.downloads = c.downloads;
  m.download_failures = c.download_failures;
  m.hub = hub_ != nullptr;
  m.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return MetricsText(m);
}

Server::~Server() {
  Stop();
}

Result<int> Server::Start() {
  if (hub_) {
    if (Status st = hub_->Start(); !st.ok()) return Errorf("hub: %w", st.error());
  }
  auto port = http_->Bind();
  if (!port.ok()) return port;
  const ApiCounters& c = api_->counters();
  trimmer_ = std::make_unique<IdleTrimmer>(
      [&c] { return c.logins + c.login_failures + c.downloads + c.download_failures; },
      std::chrono::seconds(2));
  if (!metrics_) return port;
  auto metrics_port = metrics_->Start();
  if (!metrics_port.ok()) return metrics_port.error();
  logging::Infof("metrics on %s (port %d)", cfg_.metrics_listen, *metrics_port);
  return port;
}

Status Server::Wait() {
  return http_->Run();
}

void Server::Stop() {
  if (metrics_) metrics_->Stop();
  if (http_) http_->Stop();
  if (hub_) hub_->Stop();
  trimmer_.reset();
}

}  // namespace tavrolin::server
