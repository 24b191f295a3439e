// The client call every caller of the agent (and the agent calling the desktop program) uses:
// one connection per call, the reply map or the call's error. Every call has a time limit, and
// the serving process is checked before anything is sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/result.h"
#include "rpc/connection.h"
#include "rpc/value.h"

namespace tavrolin::rpcclient {

using rpc::Map;

// Decides from the socket file and the serving process whether a call may go ahead; an error
// says why not, and nothing is sent.
using ServerCheck =
    std::function<Status(const std::string& socket_path, const std::optional<rpc::ServerIdentity>& server)>;

// The agent runs as root: a socket served by another user is refused ("… is not served by
// root …") unless TAVROLIN_ALLOW_NONROOT_AGENT=1 (tests only).
Status CheckRootServer(const std::string& socket_path, const std::optional<rpc::ServerIdentity>& server);

// The desktop socket lives in /tmp, where any local user can create it. The agent talks to it
// only when it is served by a logged-in desktop user: not root, a uid of at least min_uid (not
// a system account) and not the overflow user, the owner of the socket file, and with a login
// session.
inline constexpr uid_t kMinDesktopUid = 1000;
struct DesktopFacts {
  std::optional<uid_t> server_uid;  // nothing when the kernel gave no credentials
  bool is_socket = false;           // the path is a socket, not a link or a file
  uid_t file_uid = 0;
  bool logged_in = false;
};
Status DesktopServerVerdict(const DesktopFacts& facts, uid_t min_uid = kMinDesktopUid);
// A login session of the user: systemd-logind's runtime directory /run/user/UID, owned by UID.
bool HasLoginSession(uid_t uid);
// The check for the desktop socket, gathering the facts from the socket file and logged_in.
ServerCheck DesktopServerCheck(std::function<bool(uid_t)> logged_in = HasLoginSession,
                               uid_t min_uid = kMinDesktopUid);

// Time limits: the change notification, and the command-line and desktop calls to the agent
// (long enough for a login whose server exchange takes its full 5 s, or a tunnel start).
inline constexpr std::chrono::milliseconds kNotifyTimeout{2000};
std::chrono::milliseconds AgentCallTimeout(const std::string& method);

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual Result<Map> ElevateCall(const std::string& method, const Map& args,
                                  const std::string& socket_path) = 0;
  virtual Result<Map> ElevateCallAgent(const std::string& method, const Map& args) = 0;
  virtual Result<Map> ElevateCallApp(const std::string& method, const Map& args) = 0;
};

// Calls over the two local sockets. The socket paths and the desktop check are parameters so
// tests use temp paths and their own servers.
class RPCClient : public ClientInterface {
 public:
  RPCClient(std::string agent_socket = config::AgentSocket, std::string client_socket = config::ClientSocket,
            ServerCheck app_check = DesktopServerCheck())
      : agent_socket_(std::move(agent_socket)),
        client_socket_(std::move(client_socket)),
        app_check_(std::move(app_check)) {}

  // Calls the agent (CheckRootServer) with AgentCallTimeout.
  Result<Map> ElevateCall(const std::string& method, const Map& args,
                          const std::string& socket_path) override;
  Result<Map> ElevateCallAgent(const std::string& method, const Map& args) override;
  // Calls the desktop program (the desktop check) with kNotifyTimeout.
  Result<Map> ElevateCallApp(const std::string& method, const Map& args) override;

  const std::string& agent_socket() const { return agent_socket_; }
  const std::string& client_socket() const { return client_socket_; }

 private:
  std::string agent_socket_;
  std::string client_socket_;
  ServerCheck app_check_;
};

// The process's client on the standard socket paths.
RPCClient& DefaultClient();

// Tells the desktop program that something changed; silent when no desktop program runs. Waits
// at most kNotifyTimeout; the agent sends it from its UiNotifier worker, never from a caller.
void NotifyUIofChange(ClientInterface& client);
void NotifyUIofChange();

// One call: connect, check the server (an empty check accepts any), call within timeout; an
// answer above max_answer bytes fails the call.
Result<Map> CallUnix(const std::string& method, const Map& args, const std::string& socket_path,
                     const ServerCheck& check, std::chrono::milliseconds timeout,
                     size_t max_answer = rpc::kMaxFrame);
// The same with the agent's time limit for method, and with the root rule or no check (with the
// root rule, answers up to rpc::kMaxAgentAnswer).
Result<Map> CallUnix(const std::string& method, const Map& args, const std::string& socket_path,
                     bool require_root_server);

}  // namespace tavrolin::rpcclient
