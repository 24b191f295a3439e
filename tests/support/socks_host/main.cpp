// The edge node's SOCKS server on its own, for tests that run it inside a test host (with the
// host's own /etc/hosts for name look-ups). Logs at debug level to standard output.
//
//   tav-socks-host [--port N] [--mesh CIDR | --peers IP,IP...] [--handshake-ms N] [--max-connections N]
//
// --peers serves the given addresses as the agent serves its account's peers.
//
// Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/logging.h"
#include "socks/server.h"

int main(int argc, char** argv) {
  using namespace tavrolin;
  socks::SocksOptions o;
  std::string mesh, peers;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    if (k == "--mesh") mesh = v;
    if (k == "--peers") peers = v;
    if (k == "--handshake-ms") o.handshake_timeout = std::chrono::milliseconds(std::atoi(v.c_str()));
    if (k == "--max-connections") o.max_connections = static_cast<size_t>(std::atoi(v.c_str()));
  }
  if (!mesh.empty()) {
    auto net = socks::Network::Parse(mesh);
    if (!net) {
      std::fprintf(stderr, "bad --mesh %s\n", mesh.c_str());
      return 2;
    }
    o.client_check = [n = *net] {
      return
          [n](const asio::ip::address& a) { return socks::ClientAllowed(a, std::vector<socks::Network>{n}); };
    };
  }
  if (!peers.empty()) {
    models::Config conf;
    for (size_t at = 0; at <= peers.size();) {
      size_t comma = peers.find(',', at);
      if (comma == std::string::npos) comma = peers.size();
      models::Peer p;
      p.SecureIP = peers.substr(at, comma - at);
      conf.Wireguard.Peers.push_back(p);
      at = comma + 1;
    }
    o.client_check = [conf] { return socks::AccountClients(conf); };
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  logging::LogToStdoutOnly();
  logging::SetLevel(logging::Level::Debug);
  socks::SocksServerInst server(o);
  if (!server.Start().ok()) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown();
  return 0;
}
