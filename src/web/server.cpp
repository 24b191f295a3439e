#include "web/server.h"

#include <httplib.h>

#include <algorithm>

#include "httpfront/http_front.h"
#include "logging/logging.h"

namespace tavrolin::web {

namespace log = logging;

WebServerInst::WebServerInst(std::shared_ptr<Site> site, std::string ip, std::string port,
                             ServerLimits limits, TlsFiles tls)
    : site_(std::move(site)),
      ip_(std::move(ip)),
      limits_(limits),
      tls_(std::move(tls)),
      port_(std::move(port)) {}

WebServerInst::~WebServerInst() {
  std::lock_guard lock(control_mu_);
  Stop();
}

std::string WebServerInst::Port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

void WebServerInst::ManageServer(bool start) {
  std::lock_guard lock(control_mu_);
  if (front_) Stop();
  if (start) Start();
}

void WebServerInst::Restart() {
  ManageServer(true);
}

void WebServerInst::SetPort(const std::string& port) {
  {
    std::lock_guard lock(port_mu_);
    port_ = port;
  }
  if (running_) Restart();
}

void WebServerInst::Stop() {
  if (!front_) return;
  front_->Stop();  // also before Serve has started
  if (serve_.joinable()) serve_.join();
  front_.reset();
  running_ = false;
  bound_port_ = 0;
  log::Debugf("Web server has stopped");
}

void WebServerInst::Start() {
  const std::string port_text = Port();
  const std::string addr = ip_ + ":" + port_text;
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    if (used != port_text.size() || port < 0 || port > 65535) port = -1;
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0) {
    log::Errorf("listen tcp %s: invalid port", addr);
    return;
  }
  httpfront::FrontLimits fl;
  // One address gets half the workers. Tool streams hold theirs while their program runs, so a
  // visitor with every stream allowed running still needs two for pages and the refusal.
  fl.workers = std::max<size_t>(httpfront::DefaultWorkers(), 2 * (kMaxToolStreams + 2));
  fl.max_connections = limits_.max_connections;
  fl.per_source = limits_.per_source;
  fl.idle_timeout = limits_.idle_timeout;
  fl.read_timeout = limits_.read_timeout;
  fl.write_timeout = limits_.write_timeout;
  auto front = std::make_unique<httpfront::HttpFront>(fl);
  front->routes().set_payload_max_length(limits_.max_body);
  site_->Mount(front->routes());
  if (tls_.enabled()) {
    // Never plain HTTP in its place: the visitor asked for passwords to travel encrypted.
    if (Status st = front->UseTls(tls_.cert, tls_.key); !st.ok()) {
      log::Errorf("listen tcp %s: %v", addr, st.error());
      return;
    }
  }
  auto bound = front->Bind(ip_, static_cast<uint16_t>(port));
  if (!bound.ok()) {
    log::Errorf("listen tcp %s: %v", addr, bound.error());
    return;
  }
  bound_port_ = *bound;
  front_ = std::move(front);
  running_ = true;
  serve_ = std::thread([f = front_.get()] { f->Serve(); });
  log::Debugf("Web server is listening on %s", addr);
  if (tls_.enabled()) log::Debugf("Web server speaks HTTPS only");
}

}  // namespace tavrolin::web
