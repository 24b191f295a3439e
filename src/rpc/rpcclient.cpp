#include "rpc/rpcclient.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/settings.h"
#include "core/text.h"
#include "logging/logging.h"

namespace tavrolin::rpcclient {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOverflowUid = 65534;  // "nobody": never a desktop user

}  // namespace

Status CheckRootServer(const std::string& socket_path, const std::optional<rpc::ServerIdentity>& server) {
  const bool allowed = settings::TestOverride("TAVROLIN_ALLOW_NONROOT_AGENT") == "1";
  if (!server || (server->uid != 0 && !allowed)) {
    return Errorf("RPC server on %s is not served by root (uid %d); refusing to talk to it", socket_path,
                  server ? static_cast<long long>(server->uid) : -1LL);
  }
  return Ok();
}

Status DesktopServerVerdict(const DesktopFacts& f, uid_t min_uid) {
  if (!f.server_uid) return Error("its server's credentials are unknown");
  const uid_t uid = *f.server_uid;
  if (uid == 0) return Error("it is served by root, not a desktop user");
  if (uid < min_uid || uid == kOverflowUid) return Errorf("it is served by the system account %d", uid);
  if (!f.is_socket) return Error("it is not a socket");
  if (f.file_uid != uid) return Errorf("its file belongs to uid %d, not to its server %d", f.file_uid, uid);
  if (!f.logged_in) return Errorf("its server %d has no login session", uid);
  return Ok();
}

bool HasLoginSession(uid_t uid) {
  struct stat st {};
  const std::string dir = "/run/user/" + std::to_string(uid);
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

ServerCheck DesktopServerCheck(std::function<bool(uid_t)> logged_in, uid_t min_uid) {
  return [logged_in = std::move(logged_in), min_uid](
             const std::string& path, const std::optional<rpc::ServerIdentity>& server) -> Status {
    DesktopFacts f;
    if (server) f.server_uid = server->uid;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      f.is_socket = S_ISSOCK(st.st_mode);
      f.file_uid = st.st_uid;
    }
    if (f.server_uid && *f.server_uid != 0) f.logged_in = logged_in(*f.server_uid);
    Status verdict = DesktopServerVerdict(f, min_uid);
    if (!verdict) return Errorf("not calling the desktop program on %s: %s", path, verdict.error().message());
    return Ok();
  };
}

std::chrono::milliseconds AgentCallTimeout(const std::string& method) {
  if (method == "Daemon.LoginCentral") return 30s;   // server exchange of up to 5 s, then a save
  if (method == "Daemon.TunnelControl") return 60s;  // starting the userspace tunnel and its peers
  return 15s;
}

Result<Map> CallUnix(const std::string& method, const Map& args, const std::string& socket_path,
                     const ServerCheck& check, std::chrono::milliseconds timeout, size_t max_answer) {
  auto conn = rpc::Connection::DialUnix(socket_path, timeout, max_answer);
  if (!conn.ok()) {
    const Error& err = conn.error();
    // No agent (or no desktop program) is an everyday case the caller handles itself.
    if (err.Contains("no such file or directory") || err.Contains("connection refused")) return err;
    logging::Debugf("RPC server not available: %s%v", method, err);
    return Errorf("RPC server not available: %s %v", method, err);
  }
  if (check) {
    if (Status st = check(socket_path, (*conn)->Server()); !st) return st.error();
  }
  auto reply = (*conn)->CallMap(method, args, timeout);
  (*conn)->Close();
  return reply;
}

Result<Map> CallUnix(const std::string& method, const Map& args, const std::string& socket_path,
                     bool require_root_server) {
  return CallUnix(method, args, socket_path,
                  require_root_server ? ServerCheck(CheckRootServer) : ServerCheck(),
                  AgentCallTimeout(method), require_root_server ? rpc::kMaxAgentAnswer : rpc::kMaxFrame);
}

Result<Map> RPCClient::ElevateCall(const std::string& method, const Map& args,
                                   const std::string& socket_path) {
  return CallUnix(method, args, socket_path, CheckRootServer, AgentCallTimeout(method), rpc::kMaxAgentAnswer);
}

Result<Map> RPCClient::ElevateCallAgent(const std::string& method, const Map& args) {
  return ElevateCall(method, args, agent_socket_);
}

Result<Map> RPCClient::ElevateCallApp(const std::string& method, const Map& args) {
  return CallUnix(method, args, client_socket_, app_check_, kNotifyTimeout);
}

RPCClient& DefaultClient() {
  static RPCClient client;
  return client;
}

void NotifyUIofChange(ClientInterface& client) {
  auto r = client.ElevateCallApp("App.ConfigChanged", {});
  if (r.ok()) return;
  const std::string text = text::ToLower(r.error().message());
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
