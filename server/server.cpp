#include "server/server.h"

#include "logging/logging.h"
#include "server/crypto.h"
#include "server/hub.h"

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
  return s;
}

Server::~Server() {
  Stop();
}

Result<int> Server::Start() {
  if (hub_) {
    if (Status st = hub_->Start(); !st.ok()) return Errorf("hub: %w", st.error());
  }
  return http_->Bind();
}

Status Server::Wait() {
  return http_->Run();
}

void Server::Stop() {
  if (http_) http_->Stop();
  if (hub_) hub_->Stop();
}

}  // namespace tavrolin::server
