// Prometheus text metrics of the server: nodes, logins, downloads and the hub's peers, served
// on a listener of their own so that they can stay on loopback while the API faces the nodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "httpfront/http_front.h"
#include "server/api.h"
#include "server/store.h"

namespace tavrolin::server {

struct MetricsSnapshot {
  std::vector<Node> nodes;
  uint64_t logins = 0, login_failures = 0, downloads = 0, download_failures = 0;
  bool hub = false;
  int64_t now_ns = 0;
  std::chrono::seconds online_window{300};  // a node heard from within this counts as online
};

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string MetricsText(const MetricsSnapshot& m);

// Serves GET /metrics with render()'s text until Stop.
class MetricsServer {
 public:
  MetricsServer(std::function<Result<std::string>()> render, std::string host, int port);
  ~MetricsServer();
  // Binds and starts serving on a thread of its own; returns the port.
  Result<int> Start();
  void Stop();

 private:
  std::function<Result<std::string>()> render_;
  std::string host_;
  int port_;
  std::unique_ptr<httpfront::HttpFront> front_;
  std::jthread thread_;
};

}  // namespace tavrolin::server
