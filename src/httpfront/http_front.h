// A bounded front for our cpp-httplib servers. httplib's own accept loop queues every accepted
// connection without limit and lets each one hold a worker while it idles; this front accepts
// itself instead: a bounded number of open connections and a few per source address (the rest
// refused at once with 503), idle connections waited on in one poll loop rather than in
// workers, and each ready request handed to httplib's router on a small pool of workers.
// A request is ready once it is whole, head and body: every body, whatever its framing
// (Content-Length, chunked, or up to the end of the connection), is read in the poll loop and
// capped at the routes' payload limit (past it: 413, and closed), since httplib caps only bodies
// with a Content-Length.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "httpfront/conn_stream.h"
#include "httpfront/connection_budget.h"
#include "sys/unique_fd.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrolin::httpfront {

struct FrontLimits {
  size_t workers = 4;                             // requests served at once
  size_t max_connections = 256;                   // open connections, idle ones included
  size_t per_source = 16;                         // open connections from one address
  size_t busy_per_source = 0;                     // workers one address may hold at once; 0: half of them
  std::chrono::milliseconds idle_timeout{5000};   // for a first or next request to start
  std::chrono::milliseconds read_timeout{5000};   // for a whole request to arrive
  std::chrono::milliseconds write_timeout{5000};  // for a whole answer to be taken
  size_t keep_alive_max = 100;                    // requests on one connection
  int backlog = 512;
};

// Requests that are slow by design (a password hash) get workers and a queue of their own, so
// that a storm of them, even from the address the other requests come from, never holds the
// workers those need. Past the queue (or an address's half of it) they are answered at once by
// the busy handler, on a regular worker.
struct SlowLane {
  std::vector<std::string> paths;  // exact request paths, query aside
  size_t workers = 1;
  size_t queue = 2;  // requests waiting for a worker of the lane
  std::function<void(const httplib::Request&, httplib::Response&)> busy;
};

// A worker count for CPU-bound handlers on this machine: two per core, at least four.
size_t DefaultWorkers();

class HttpFront {
 public:
  explicit HttpFront(FrontLimits limits);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Where handlers, error handlers and the body limit (set_payload_max_length, the cap of every
  // body; at most 16 MiB) are set. Its own listen, timeouts and
  // keep-alive settings are not used: the limits above are.
  httplib::Server& routes();
  // Serves HTTPS with this certificate chain and key; call before Serve.
  Status UseTls(const std::string& cert_file, const std::string& key_file);
  // Gives these requests a lane of their own; call before Serve.
  void UseSlowLane(SlowLane lane);
  // Binds host:port ("::" is every IPv6 and IPv4 address, falling back to "0.0.0.0" where IPv6
  // is off); port 0 picks a free one. Returns the port.
  Result<uint16_t> Bind(const std::string& host, uint16_t port);
  // Serves until Stop(); returns at once if not bound or already stopped.
  void Serve();
  // Makes Serve return promptly, cutting short requests still being read; from any thread,
  // also before Serve has started.
  void Stop();
  // Connections open now (for tests and metrics).
  size_t open_connections() const { return budget_.open(); }

 private:
  class Router;
  struct Conn;
  using ConnPtr = std::unique_ptr<Conn>;
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  // Ready connections waiting for one kind of worker, and the workers each address holds.
  struct Lane {
    std::deque<ConnPtr> ready;
    std::unordered_map<std::string, size_t> busy;
    std::unordered_map<std::string, size_t> waiting;  // in ready, per address (slow lane only)
    size_t per_source = 1;
  };

  enum class Next { kIdle, kReady, kDrop };
  Next Step(Conn& conn, Clock::time_point now);
  Next Refuse(Conn& conn, std::string_view answer);
  void PollLoop();
  void Dispatch(std::vector<ConnPtr>& conns);
  void AcceptReady(std::vector<ConnPtr>& fresh);
  bool IsSlow(const Conn& conn) const;
  void Enqueue(ConnPtr conn, bool slow);
  void WorkLoop(bool slow);
  ConnPtr NextReady(Lane& lane);
  bool ServeExchanges(Conn& conn);
  void Finished(ConnPtr conn, bool keep);

  FrontLimits limits_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Router> busy_router_;  // answers slow requests past their queue
  SlowLane slow_limits_;
  size_t body_cap_ = 0;  // set by Serve
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
  sys::UniqueFd listen_fd_;
  sys::UniqueFd stop_fd_;  // an eventfd written once by Stop and never drained
  sys::UniqueFd wake_fd_;  // an eventfd: a connection came back to the poll loop
  std::atomic<bool> stopping_{false};
  ConnectionBudget budget_;
  std::vector<ConnPtr> idle_;  // poll loop only

  std::mutex mu_;  // guards main_, slow_, returned_ and workers_stop_
  std::condition_variable cv_;
  Lane main_, slow_;               // request heads waiting, for the workers
  std::vector<ConnPtr> returned_;  // kept alive, back to the poll loop
  bool workers_stop_ = false;
};

}  // namespace tavrolin::httpfront
