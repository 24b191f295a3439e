// A separate process for tests that need another user on one end of a socket:
//   rpc_test_peer call SOCKET METHOD   — calls without the root rule, prints "ok" or "error: TEXT"
//   rpc_test_peer elevate SOCKET METHOD — calls through RPCClient (root rule applies)
//   rpc_test_peer serve SOCKET          — serves Test.Echo until killed, prints "ready" first
//   rpc_test_peer hold SOCKET METHOD N  — opens N connections at once, calls on each, prints
//                                         "ok"/"error" per connection
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rpc/connection.h"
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
  if (mode == "hold" && argc >= 5) {
    std::vector<std::unique_ptr<rpc::Connection>> open;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      auto c = rpc::Connection::DialUnix(socket);
      if (c.ok()) open.push_back(std::move(*c));
    }
    std::string out;
    for (auto& c : open)
      out += std::string(out.empty() ? "" : " ") + (c->CallMap(argv[3], {}).ok() ? "ok" : "error");
    std::printf("%s\n", out.c_str());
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
