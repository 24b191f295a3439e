// The identity service every agent runs: the HTTP listener that records peer contacts and
// answers with this node's GUID, and the RPC listener beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "idserver/http_listener.h"
#include "idserver/identity.h"
#include "idserver/presence.h"

namespace tavrolin::idserver {

// Handles one request to the HTTP listener: a POST from a configured peer (NodeID and GUID both
// matching) records the contact and recalculates that peer; every request gets this node's
// GUID line.
IdResponse HostIDHandler(const IdRequest& request, const PresenceEnv& env);
IdResponse HostIDHandler(const IdRequest& request);

// Where the listeners bind; the agent uses the defaults, tests their own ports.
struct ListenerAddress {
  std::string host;
  uint16_t port = 0;
};

// The HTTP listener on every address of HostIDPort with HostIDHandler. Logs "Host ID Server
// listening on 0.0.0.0:51820", serves until the process ends; a failure to listen is fatal.
void HostIDServer();
void HostIDServer(const ListenerAddress& address);

// The RPC listener on 0.0.0.0:HostIDRPCPort. It offers no service, so every call is answered
// with the unknown-service error. A failure to listen is logged and the listener ends; SIGINT
// and SIGTERM close it.
void HostIDServerRPC();
void HostIDServerRPC(const ListenerAddress& address, bool watch_signals);

// The HTTP listener as an object with Start/Stop, for hosts that need to end it.
class IdentityHttpService {
 public:
  // env_factory is called per request (default: the process-wide stores).
  explicit IdentityHttpService(std::function<PresenceEnv()> env_factory = &PresenceEnv::Default);
  ~IdentityHttpService();
  Status Start(const ListenerAddress& address);
  uint16_t port() const { return listener_.port(); }
  void Stop();

 private:
  std::function<PresenceEnv()> env_factory_;
  HttpIdListener listener_;
  std::thread thread_;
};

}  // namespace tavrolin::idserver
