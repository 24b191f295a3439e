// One running server: store, API, HTTP front and (when configured) the hub.
#pragma once

#include <memory>

#include "server/api.h"
#include "server/http_server.h"
#include "server/memory_trim.h"
#include "server/server_config.h"
#include "server/store.h"
#include "sys/process_runner.h"

namespace tavrolin::server {

class Hub;
class MetricsServer;

// Opens the configured database and brings its tables up to date.
Result<std::unique_ptr<Store>> OpenStore(const ServerConfig& cfg);
// API settings from the server settings (the hub's public key from its private key).
Result<ApiSettings> MakeApiSettings(const ServerConfig& cfg);

class Server {
 public:
  static Result<std::unique_ptr<Server>> Create(const ServerConfig& cfg, sys::ProcessRunner& runner);
  ~Server();
  // Brings the hub up (if any) and binds the API; returns the API port.
  Result<int> Start();
  // Serves until Stop().
  Status Wait();
  void Stop();
  Store& store() { return *store_; }
  // The metrics text as a scrape sees it now.
  Result<std::string> MetricsNow();

 private:
  Server() = default;
  ServerConfig cfg_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<MetricsServer> metrics_;
  std::unique_ptr<IdleTrimmer> trimmer_;
  sys::ProcessRunner* runner_ = nullptr;
};

}  // namespace tavrolin::server
