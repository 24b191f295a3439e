#include "rpc/agent_server.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "logging/logging.h"
#include "rpc/errno_text.h"
#include "sys/service_signals.h"

namespace tavrolin::rpc {

std::shared_ptr<MethodTable> NewDaemonService() {
  return std::make_shared<MethodTable>();
}

Status removeSocketFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    Error err("stat " + path + ": " + ErrnoText(errno));
    logging::Debugf("Error checking socket file: %v", err);
    return err;
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Ok();  // someone else removed it first
    Error err("remove " + path + ": " + ErrnoText(errno));
    logging::Debugf("Error removing socket file: %v", err);
    return err;
  }
  return Ok();
}

int handleGracefulShutdown(Server& listener, const std::string& path) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return sys::SubscribeSignals([&listener, path, once](int) {
    if (once->exchange(true)) return;
    listener.Close();
    (void)removeSocketFile(path);
  });
}

Status RunAgentRpcServer(const std::string& path, std::shared_ptr<const MethodTable> table,
                         ServerOptions options, std::function<void(Server&)> on_ready) {
  logging::Debugf("Starting RpcAgentServer on %s...", path);
  (void)removeSocketFile(path);
  Server server(std::move(table), std::move(options));
  if (Status st = server.ListenUnix(path); !st.ok()) {
    return Errorf("Error listening on %s: %s", path, st.error());
  }
  const int subscription = handleGracefulShutdown(server, path);
  // Every local user may connect; what each may call is decided per method.
  if (::chmod(path.c_str(), 0666) != 0) {
    Error err("chmod " + path + ": " + ErrnoText(errno));
    sys::UnsubscribeSignals(subscription);
    (void)removeSocketFile(path);
    return Errorf("Error changing socket file permissions: %s", err);
  }
  if (on_ready) on_ready(server);
  server.Serve();
  sys::UnsubscribeSignals(subscription);
  // The file may already be gone (signal); only remove what is still ours.
  (void)removeSocketFile(path);
  return Ok();
}

void AgentRpcServer(const std::string& path, std::shared_ptr<const MethodTable> table,
                    std::function<void(Server&)> on_ready) {
  Status st = RunAgentRpcServer(path, std::move(table), {}, std::move(on_ready));
  if (!st.ok()) logging::Fatalf("%s", st.error());
}

}  // namespace tavrolin::rpc
