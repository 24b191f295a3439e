// The site's HTTP server: listens on IP:Port, restarts on a port change, and bounds what a
// visitor can hold (time-outs, body size, connections) through the bounded HTTP front.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "web/site.h"

namespace tavrolin::httpfront {
class HttpFront;
}

namespace tavrolin::web {

struct ServerLimits {
  std::chrono::milliseconds read_timeout{10000};  // for a whole request (head and body) to arrive
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};  // for the next request on a kept-alive connection
  size_t max_body = 64 * 1024;
  size_t max_connections = 256;  // open connections, idle ones included
  size_t per_source = 32;        // from one address (a browser opens several)
};

// HTTPS: the certificate chain and key files; both empty: plain HTTP.
struct TlsFiles {
  std::string cert;
  std::string key;
  bool enabled() const { return !cert.empty(); }
};

class WebServerInst {
 public:
  WebServerInst(std::shared_ptr<Site> site, std::string ip, std::string port, ServerLimits limits = {},
                TlsFiles tls = {});
  ~WebServerInst();
  WebServerInst(const WebServerInst&) = delete;
  WebServerInst& operator=(const WebServerInst&) = delete;

  // true: (re)starts serving on IP:Port; false: stops. A listen failure is logged and leaves
  // the site stopped.
  void ManageServer(bool start);
  void Restart();
  // Sets the port and restarts when running; the stored configuration is not changed.
  void SetPort(const std::string& port);

  bool Running() const { return running_.load(); }
  std::string Port() const;
  // The port actually bound (differs from Port for "0").
  int BoundPort() const { return bound_port_.load(); }
  std::string IP() const { return ip_; }

 private:
  void Stop();
  void Start();

  std::shared_ptr<Site> site_;
  const std::string ip_;
  const ServerLimits limits_;
  const TlsFiles tls_;
  mutable std::mutex port_mu_;  // guards port_
  std::string port_;
  std::mutex control_mu_;  // orders starts and stops; guards front_ and serve_
  std::unique_ptr<httpfront::HttpFront> front_;
  std::thread serve_;
  std::atomic<bool> running_{false};
  std::atomic<int> bound_port_{0};
};

// The process's site and server, created on first use from the edge configuration.
WebServerInst& GetWebServer();
// Builds the templates of the process's site (once, at edge start-up).
void BuildTemplatesHTML();

}  // namespace tavrolin::web
