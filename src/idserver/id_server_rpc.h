// The RPC identity listener as an object, for hosts (and tests) that need to stop it.
#pragma once

#include <memory>
#include <thread>

#include "core/result.h"
#include "idserver/id_server.h"

namespace tavrolin::rpc {
class Server;
}

namespace tavrolin::idserver {

// The RPC listener as an object with Start/Stop.
class IdentityRpcService {
 public:
  IdentityRpcService();
  ~IdentityRpcService();
  Result<uint16_t> Start(const ListenerAddress& address);
  void Stop();

 private:
  std::unique_ptr<rpc::Server> server_;
  std::thread thread_;
};

}  // namespace tavrolin::idserver
