#include "rpc/rpcclient.h"

#include <algorithm>
#include <cctype>

#include "core/settings.h"
#include "logging/logging.h"
#include "rpc/connection.h"

namespace tavrolin::rpcclient {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<Map> CallUnix(const std::string& method, const Map& args, const std::string& socket_path,
                     bool require_root_server) {
  auto conn = rpc::Connection::DialUnix(socket_path);
  if (!conn.ok()) {
    const Error& err = conn.error();
    // No agent (or no desktop program) is an everyday case the caller handles itself.
    if (err.Contains("no such file or directory") || err.Contains("connection refused")) return err;
    logging::Debugf("RPC server not available: %s%v", method, err);
    return Errorf("RPC server not available: %s %v", method, err);
  }
  if (require_root_server) {
    auto server = (*conn)->Server();
    const bool allowed = settings::TestOverride("TAVROLIN_ALLOW_NONROOT_AGENT") == "1";
    if (!server || (server->uid != 0 && !allowed)) {
      return Errorf("RPC server on %s is not served by root (uid %d); refusing to talk to it", socket_path,
                    server ? static_cast<long long>(server->uid) : -1LL);
    }
  }
  auto reply = (*conn)->CallMap(method, args);
  (*conn)->Close();
  return reply;
}

Result<Map> RPCClient::ElevateCall(const std::string& method, const Map& args,
                                   const std::string& socket_path) {
  return CallUnix(method, args, socket_path, true);
}

Result<Map> RPCClient::ElevateCallAgent(const std::string& method, const Map& args) {
  return ElevateCall(method, args, agent_socket_);
}

Result<Map> RPCClient::ElevateCallApp(const std::string& method, const Map& args) {
  return CallUnix(method, args, client_socket_, false);
}

RPCClient& DefaultClient() {
  static RPCClient client;
  return client;
}

void NotifyUIofChange(ClientInterface& client) {
  auto r = client.ElevateCallApp("App.ConfigChanged", {});
  if (r.ok()) return;
  const std::string text = Lower(r.error().message());
  if (text.find("connection refused") != std::string::npos ||
      text.find("cannot find the file") != std::string::npos ||
      text.find("no such file or directory") != std::string::npos) {
    return;
  }
  logging::Debugf("sync - %s", r.error());
}

void NotifyUIofChange() {
  NotifyUIofChange(DefaultClient());
}

}  // namespace tavrolin::rpcclient
