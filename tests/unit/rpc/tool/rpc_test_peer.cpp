// A separate process for tests that need another user on one end of a socket:
//   rpc_test_peer call SOCKET METHOD   — calls without the root rule, prints "ok" or "error: TEXT"
//   rpc_test_peer elevate SOCKET METHOD — calls through RPCClient (root rule applies)
//   rpc_test_peer serve SOCKET          — serves Test.Echo until killed, prints "ready" first
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "rpc/rpcclient.h"
#include "rpc/server.h"

using namespace tavrolin;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string socket = argv[2];
  if (mode == "call" || mode == "elevate") {
    if (argc < 4) return 2;
    rpcclient::RPCClient client(socket, socket);
    auto r = mode == "call" ? rpcclient::CallUnix(argv[3], {}, socket, false)
                            : client.ElevateCall(argv[3], {}, socket);
    if (!r.ok()) {
      std::printf("error: %s\n", r.error().what());
      return 1;
    }
    std::printf("ok\n");
    return 0;
  }
  if (mode == "serve") {
    auto table = std::make_shared<rpc::MethodTable>();
    table->Register(
        "Test.Echo",
        [](const rpc::CallContext&, const rpc::Map& args, rpc::Map& reply) {
          reply = args;
          return Ok();
        },
        rpc::Access::ReadOnly);
    rpc::Server server(table);
    if (auto st = server.ListenUnix(socket); !st.ok()) {
      std::printf("error: %s\n", st.error().what());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    server.Serve();
    return 0;
  }
  return 2;
}
