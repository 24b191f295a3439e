// The edge node's SOCKS5 proxy: no authentication, CONNECT only, on one Asio thread (no thread
// per connection). It serves loopback and mesh clients only and never connects to the node's
// own loopback, so it cannot be used as an open proxy from the LAN or into local services.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/config.h"
#include "socks/protocol.h"

namespace tavrolin::socks {

struct SocksOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 1080;
  // Which clients are served besides loopback (the node's own account); asked again at most
  // once per client_refresh, so each sync's peer list reaches the proxy without a restart.
  // Empty: loopback only.
  std::function<ClientCheck()> client_check;
  std::chrono::milliseconds client_refresh{5000};
  // From accept to the answer of the request, destination lookup and connect included.
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds connect_timeout{10000};
  size_t max_connections = 512;
  size_t max_connections_per_source = 64;
  size_t relay_buffer = 64 * 1024;  // per direction
};

class SocksServerInst {
 public:
  explicit SocksServerInst(SocksOptions options = {});
  // Cuts every connection and joins the proxy's thread.
  ~SocksServerInst();
  SocksServerInst(const SocksServerInst&) = delete;
  SocksServerInst& operator=(const SocksServerInst&) = delete;

  // Listens on address:port (stopping a running listener first). A failure to listen is
  // logged at error level and returned.
  Status Start();
  // Closes the listener; connections being relayed go on. Always succeeds.
  Status Stop();
  // Closes the listener and every connection (the edge node stopping).
  void Shutdown();

  bool IsRunning() const;
  std::string GetServer() const;
  int GetPort() const;
  // Client connections open right now.
  size_t Connections() const;

 private:
  struct Engine;
  SocksOptions options_;
  std::shared_ptr<Engine> engine_;
  mutable std::mutex mu_;  // orders Start/Stop; guards running_
  bool running_ = false;
};

// The clients of the node's own account: its own mesh address and its peers' (Wireguard.Peers,
// SecureIP). Not the mesh range: on a shared server that holds every account's nodes.
ClientCheck AccountClients(const models::Config& conf);

// The process's SOCKS server on 0.0.0.0:1080, serving loopback and the own account's peers of
// the agent's configuration. Created stopped on first use.
SocksServerInst& GetSocksServer();

}  // namespace tavrolin::socks
