// The agent's RPC server on its Unix socket: stale socket files are replaced, the socket is open
// to every local user (access is decided per method from the caller's credentials), and SIGINT or
// SIGTERM closes the listener and removes the file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "rpc/server.h"

namespace tavrolin::rpc {

// The service "Daemon": an empty table the agent fills with one Register("Daemon.X", handler,
// Access::…) per method.
std::shared_ptr<MethodTable> NewDaemonService();

// Serves table on path until a signal or Close() on the server handed to on_ready (called once
// the socket accepts connections and has its mode). Set-up failures come back with the agent's
// messages ("Error listening on %s: %s", "Error changing socket file permissions: %s").
Status RunAgentRpcServer(const std::string& path, std::shared_ptr<const MethodTable> table,
                         ServerOptions options = {}, std::function<void(Server&)> on_ready = {});

// The agent's form: a set-up failure is fatal (the process ends with status 1).
void AgentRpcServer(const std::string& path, std::shared_ptr<const MethodTable> table,
                    std::function<void(Server&)> on_ready = {});

// Removes the file when it exists; the error met, if any, is returned (and logged at debug level).
Status removeSocketFile(const std::string& path);

// On the first SIGINT/SIGTERM: close the listener and remove the socket file. The process is not
// ended (the service wrapper reacts to the same signals). Returns the signal subscription id.
int handleGracefulShutdown(Server& listener, const std::string& path);

}  // namespace tavrolin::rpc
