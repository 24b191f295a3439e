// The client call every caller of the agent (and the agent calling the desktop program) uses:
// one connection per call, the reply map or the call's error.
#pragma once

#include <string>

#include "core/paths.h"
#include "core/result.h"
#include "rpc/value.h"

namespace tavrolin::rpcclient {

using rpc::Map;

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual Result<Map> ElevateCall(const std::string& method, const Map& args,
                                  const std::string& socket_path) = 0;
  virtual Result<Map> ElevateCallAgent(const std::string& method, const Map& args) = 0;
  virtual Result<Map> ElevateCallApp(const std::string& method, const Map& args) = 0;
};

// Calls over the two local sockets. The socket paths are parameters so tests use temp paths.
class RPCClient : public ClientInterface {
 public:
  RPCClient(std::string agent_socket = config::AgentSocket, std::string client_socket = config::ClientSocket)
      : agent_socket_(std::move(agent_socket)), client_socket_(std::move(client_socket)) {}

  // The agent runs as root: a socket served by another user is refused ("… is not served by
  // root …") unless TAVROLIN_ALLOW_NONROOT_AGENT=1 (tests only).
  Result<Map> ElevateCall(const std::string& method, const Map& args,
                          const std::string& socket_path) override;
  Result<Map> ElevateCallAgent(const std::string& method, const Map& args) override;
  // The desktop program runs as the desktop user, so its socket is not held to the root rule.
  Result<Map> ElevateCallApp(const std::string& method, const Map& args) override;

  const std::string& agent_socket() const { return agent_socket_; }
  const std::string& client_socket() const { return client_socket_; }

 private:
  std::string agent_socket_;
  std::string client_socket_;
};

// The process's client on the standard socket paths.
RPCClient& DefaultClient();

// Tells the desktop program that something changed; silent when no desktop program runs.
void NotifyUIofChange(ClientInterface& client);
void NotifyUIofChange();

// The call without the root rule (the caller decides whom it talks to).
Result<Map> CallUnix(const std::string& method, const Map& args, const std::string& socket_path,
                     bool require_root_server);

}  // namespace tavrolin::rpcclient
