// The RPC server: a method table with access levels, and one Asio loop that serves it on
// Unix-domain and TCP stream sockets. Many calls per connection; each call runs on a thread of
// its own, taken from a pool (or, for the few methods that never block, on the loop itself), and
// answers go back in whatever order they finish, matched by sequence number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "rpc/codec.h"
#include "rpc/value.h"

namespace tavrolin::rpc {

// Who may call a method. Privileged methods change things, start work or hand out secrets; only
// root and members of the operator group may call them. Read-only methods are open to every
// local user.
enum class Access { ReadOnly, Privileged };

// Where a call runs. A call on a worker thread never holds up other calls or connections, but the
// hand-off to the worker and back costs more than a small method itself. A method that never
// blocks (no I/O, no lock held across I/O) and answers a few bytes may run on the connection's
// I/O thread instead.
enum class Runs { OnWorker, OnIoThread };

// The calling process as the kernel reports it on a Unix socket (SO_PEERCRED/SO_PEERGROUPS).
struct Caller {
  bool has_credentials = false;  // false on TCP
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  bool privileged = false;  // root or member of the operator group
  std::string remote;       // TCP peer "address:port", empty on Unix sockets
};

struct CallContext {
  std::string method;
  Caller caller;
  // Replies to callers without privileges must blank keys and tokens.
  bool MaySeeSecrets() const { return caller.privileged; }
};

using Handler = std::function<Status(const CallContext& ctx, const Map& args, Map& reply)>;

struct Method {
  Handler handler;
  Access access = Access::Privileged;
  Runs runs = Runs::OnWorker;
};

// Service.Method → handler. Filled once before serving; read concurrently afterwards.
class MethodTable {
 public:
  void Register(const std::string& method, Handler handler, Access access, Runs runs = Runs::OnWorker);
  const Method* Find(const std::string& method) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Method> methods_;
};

// Answers one decoded request: looks the method up, checks access, runs the handler. Never
// throws; a handler's exception becomes an error answer.
Response Dispatch(const MethodTable& table, const Caller& caller, Request request);

struct ServerOptions {
  std::string operator_group = "tavrolin";
  size_t max_call_threads = 128;            // calls beyond this wait for a free thread
  size_t max_inflight_per_connection = 64;  // reading pauses while this many calls run
  size_t max_connections = 512;             // further connections are closed at once
  size_t max_connections_per_user = 64;     // per non-root local user
  size_t max_connections_per_source = 0;    // per TCP source address; 0: no cap
  size_t max_pending_write = 64u << 20;     // a client that stops reading is dropped
  size_t max_frame = kMaxFrame;             // larger frames close the connection
  // A connection with no call running is closed when no whole frame arrives for this long
  // (zero: never), so silent or trickling clients do not hold a slot for ever.
  std::chrono::milliseconds idle_timeout{0};
};

class Server {
 public:
  explicit Server(std::shared_ptr<const MethodTable> table, ServerOptions options = {});
  ~Server();  // closes everything and waits for running calls
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the socket accepts connections once these return. ListenUnix does not
  // touch an existing file (the caller removes stale ones). Errors read like
  // "listen unix /path: bind: address already in use".
  Status ListenUnix(const std::string& path);
  // Returns the bound port (useful with port 0).
  Result<uint16_t> ListenTcp(const std::string& address, uint16_t port);

  // Serves until Close(); blocks the calling thread.
  void Serve();
  // Closes the listeners and every connection; Serve() then returns. Safe from any thread and
  // from signal-watching tasks; idempotent.
  void Close();
  bool Closed() const;

  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Credentials of the peer of a connected Unix socket, and the privilege decision.
Result<Caller> PeerCaller(int fd, const std::string& operator_group);
// Group id of a named group, or nothing when the group does not exist.
std::optional<gid_t> LookupGroup(const std::string& name);

}  // namespace tavrolin::rpc
