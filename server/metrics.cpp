#include "server/metrics.h"

#include <httplib.h>

#include "core/error.h"
#include "logging/logging.h"

namespace tavrolin::server {

namespace {

std::string Label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void Sample(std::string& out, const std::string& name, uint64_t v) {
  out += name + " " + std::to_string(v) + "\n";
}

}  // namespace

std::string MetricsText(const MetricsSnapshot& m) {
  const int64_t window_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.online_window).count();
  auto recent = [&](int64_t t) { return t > 0 && m.now_ns - t <= window_ns; };
  uint64_t online = 0, peers = 0;
  for (const auto& n : m.nodes) {
    if (recent(n.last_seen) || recent(n.hub_handshake)) ++online;
    if (!n.public_key.empty()) ++peers;
  }
  std::string out;
  Family(out, "tavrolin_server_nodes", "gauge", "Nodes registered.");
  Sample(out, "tavrolin_server_nodes", m.nodes.size());
  Family(out, "tavrolin_server_nodes_online", "gauge", "Nodes heard from within the online window.");
  Sample(out, "tavrolin_server_nodes_online", online);
  Family(out, "tavrolin_server_logins_total", "counter", "Logins that succeeded.");
  Sample(out, "tavrolin_server_logins_total", m.logins);
  Family(out, "tavrolin_server_login_failures_total", "counter", "Logins refused or failed.");
  Sample(out, "tavrolin_server_login_failures_total", m.login_failures);
  Family(out, "tavrolin_server_downloads_total", "counter", "Configuration downloads served.");
  Sample(out, "tavrolin_server_downloads_total", m.downloads);
  Family(out, "tavrolin_server_download_failures_total", "counter",
         "Configuration downloads refused or failed.");
  Sample(out, "tavrolin_server_download_failures_total", m.download_failures);
  if (!m.hub) return out;
  Family(out, "tavrolin_server_hub_peers", "gauge", "Peers of the hub's WireGuard interface.");
  Sample(out, "tavrolin_server_hub_peers", peers);
  Family(out, "tavrolin_server_hub_handshake_age_seconds", "gauge",
         "Seconds since the hub's last handshake with a node.");
  for (const auto& n : m.nodes) {
    if (n.hub_handshake <= 0) continue;
    double age = static_cast<double>(m.now_ns - n.hub_handshake) / 1e9;
    out += Sprintf("tavrolin_server_hub_handshake_age_seconds{node=\"%s\",address=\"%s\"} %.3f\n",
                   Label(n.name), Label(n.secure_ip), age < 0 ? 0.0 : age);
  }
  return out;
}

namespace {

// A scrape endpoint: a few scrapers, small GET requests.
httpfront::FrontLimits ScrapeLimits() {
  httpfront::FrontLimits l;
  l.workers = 2;
  l.max_connections = 32;
  l.per_source = 8;
  l.idle_timeout = std::chrono::seconds(5);
  l.read_timeout = std::chrono::seconds(5);
  l.write_timeout = std::chrono::seconds(5);
  l.backlog = 64;
  return l;
}

constexpr size_t kMaxScrapeBody = 4096;

}  // namespace

MetricsServer::MetricsServer(std::function<Result<std::string>()> render, std::string host, int port)
    : render_(std::move(render)), host_(std::move(host)), port_(port) {}

MetricsServer::~MetricsServer() {
  Stop();
}

Result<int> MetricsServer::Start() {
  // Behind the same bounded front as the API, so that the scrape port caps connections and
  // bodies as the API does.
  front_ = std::make_unique<httpfront::HttpFront>(ScrapeLimits());
  front_->routes().set_payload_max_length(kMaxScrapeBody);
  front_->routes().Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    auto text = render_();
    if (!text.ok()) {
      logging::Errorf("metrics: %v", text.error());
      res.status = 500;
      res.set_content("metrics unavailable\n", "text/plain");
      return;
    }
    res.set_content(*text, "text/plain; version=0.0.4; charset=utf-8");
  });
  auto port = front_->Bind(host_, static_cast<uint16_t>(port_));
  if (!port.ok()) return Errorf("metrics: cannot listen on %s:%d", host_, port_);
  thread_ = std::jthread([f = front_.get()] { f->Serve(); });
  return static_cast<int>(*port);
}

void MetricsServer::Stop() {
  if (front_) front_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavrolin::server
