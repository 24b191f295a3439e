#include "rpc/server.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "logging/logging.h"
#include "rpc/errno_text.h"
#include "sys/unique_fd.h"

namespace tavrolin::rpc {

// ---- method table and dispatch ----

void MethodTable::Register(const std::string& method, Handler handler, Access access, Runs runs) {
  methods_[method] = Method{std::move(handler), access, runs};
}

const Method* MethodTable::Find(const std::string& method) const {
  auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, m] : methods_) out.push_back(name);
  return out;
}

Response Dispatch(const MethodTable& table, const Caller& caller, Request request) {
  Response resp;
  resp.id = request.id;
  if (request.args_error) {
    resp.error = request.args_error->message();
    return resp;
  }
  const Method* m = table.Find(request.method);
  if (m == nullptr) {
    resp.error = "rpc: can't find method " + request.method;
    return resp;
  }
  if (m->access == Access::Privileged && !caller.privileged) {
    resp.error = Sprintf("rpc: permission denied for %s: only root and the operator group may call it",
                         request.method);
    return resp;
  }
  Map args;
  if (const Map* p = request.args.MapPtr()) {
    args = *p;
  } else if (!request.args.IsNil()) {
    resp.error = Sprintf("rpc: arguments of %s are %s, not a map", request.method, request.args.TypeName());
    return resp;
  }
  CallContext ctx{request.method, caller};
  Map reply;
  try {
    Status st = m->handler(ctx, args, reply);
    if (!st.ok()) {
      resp.error = st.error().message();
      return resp;
    }
  } catch (const std::exception& e) {
    logging::Errorf("rpc: %s failed: %s", request.method, e.what());
    resp.error = "rpc: internal error in " + request.method;
    return resp;
  } catch (...) {
    resp.error = "rpc: internal error in " + request.method;
    return resp;
  }
  resp.reply = Value(std::move(reply));
  return resp;
}

// ---- peer credentials ----

std::optional<gid_t> LookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  struct group gr;
  struct group* out = nullptr;
  std::vector<char> buf(16384);
  while (true) {
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr) return std::nullopt;
    return out->gr_gid;
  }
}

Result<Caller> PeerCaller(int fd, const std::string& operator_group) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error("rpc: cannot read peer credentials: " + ErrnoText(errno));
  }
  Caller c;
  c.has_credentials = true;
  c.pid = cred.pid;
  c.uid = cred.uid;
  c.gid = cred.gid;
  // The peer's supplementary groups as they were at connect time.
  std::vector<gid_t> groups(64);
  while (true) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno == ERANGE && groups.size() < 65536) {
      groups.resize(std::max<size_t>(groups.size() * 2, glen / sizeof(gid_t) + 1));
      continue;
    }
    groups.clear();
    break;
  }
  c.groups = std::move(groups);
  c.privileged = c.uid == 0;
  if (!c.privileged) {
    if (auto gid = LookupGroup(operator_group)) {
      c.privileged = c.gid == *gid || std::find(c.groups.begin(), c.groups.end(), *gid) != c.groups.end();
    }
  }
  return c;
}

// ---- the server loop ----

namespace {

using GenericSocket = asio::generic::stream_protocol::socket;

// Runs calls on reusable threads: an idle worker takes the next call, a new worker starts when
// none is idle (up to max_threads; beyond that calls wait their turn), and a worker idle for a
// while ends. The destructor lets queued calls finish and waits for every worker.
class CallPool {
 public:
  explicit CallPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}
  ~CallPool() {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    done_.wait(lock, [&] { return threads_ == 0; });
  }

  // Throws std::system_error when no thread can be started and none is running.
  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (...) {
      if (threads_ == 0) {
        queue_.pop_back();
        throw;
      }
      cv_.notify_one();  // a running worker will get to it
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      const bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty() || stop_; });
      --idle_;
      if (queue_.empty()) {
        if (stop_ || !got) break;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the call held before taking the lock again
      lock.lock();
    }
    --threads_;
    done_.notify_all();
  }

  const size_t max_threads_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

// The framed answer to one request (an encoding failure becomes an error answer).
std::string Answer(const MethodTable& table, const Caller& caller, Request request) {
  Response resp = Dispatch(table, caller, std::move(request));
  try {
    return Frame(EncodeResponse(resp));
  } catch (const std::exception& e) {
    return Frame(EncodeResponse(Response{resp.id, std::string("rpc: cannot encode reply: ") + e.what(), {}}));
  }
}

// What a call's thread needs after the server object may be gone.
struct Shared {
  std::shared_ptr<const MethodTable> table;
  ServerOptions options;
  std::mutex mu;
  std::condition_variable cv;
  size_t running_calls = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(size_t max_threads) : pool(max_threads) {}

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  CallPool pool;  // outlives the io context declared below
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp_acceptors;
  std::atomic<bool> closed{false};
  std::atomic<size_t> connection_count{0};

  std::mutex serve_mu;
  std::condition_variable serve_cv;
  bool serving = false;

  struct Conn;
  std::set<std::shared_ptr<Conn>> conns;     // io thread only
  std::map<uid_t, size_t> per_user;          // io thread only: open connections of non-root users
  std::map<std::string, size_t> per_source;  // io thread only: open TCP connections per address

  void AcceptUnix();
  void AcceptTcp(asio::ip::tcp::acceptor* acceptor);
  void AcceptFailed(const asio::error_code& ec, std::function<void()> again);
  void Start(GenericSocket socket, Caller caller, std::string source);
  void CloseAll();
};

struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl* owner, GenericSocket s, Caller c, std::string src)
      : impl(owner),
        socket(std::move(s)),
        caller(std::move(c)),
        source(std::move(src)),
        reader(owner->shared->options.max_frame),
        idle(owner->io) {}

  Impl* impl;  // valid while the io context runs: Conn work only happens on the io thread
  GenericSocket socket;
  Caller caller;
  std::string source;  // TCP peer address, counted per source; empty on Unix sockets
  FrameReader reader;  // holds only the bytes received so far
  asio::steady_timer idle;
  uint64_t idle_generation = 0;
  size_t inflight = 0;
  bool reading = false;
  bool paused = false;
  bool closed = false;
  // Answers waiting for the socket. A call's worker may write its answer itself, so these (and
  // the descriptor, which Shutdown closes) are guarded by out_mu.
  std::mutex out_mu;
  std::deque<std::string> outq;
  size_t out_bytes = 0;
  bool writing = false;  // the io thread owns the stream: queued bytes go before any other
  bool held = false;     // a worker queued the rest of its answer; its Finished starts the write

  void Begin() {
    std::error_code ec;
    socket.non_blocking(true, ec);  // reads below take what is there and never wait
    ArmIdle();
    ReadMore();
  }

  // Waits until bytes arrive, without holding a buffer while the peer is silent.
  void ReadMore() {
    if (closed || paused || reading) return;
    reading = true;
    auto self = shared_from_this();
    socket.async_wait(asio::socket_base::wait_read, [self](const asio::error_code& ec) {
      self->reading = false;
      if (ec || self->closed) return self->Shutdown();
      char buf[16384];
      asio::error_code rec;
      const size_t n = self->socket.read_some(asio::buffer(buf), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->ReadMore();
      if (rec) return self->Shutdown();
      self->reader.Feed(buf, n);
      self->Drain();
    });
  }

  // Starts the calls of every whole frame received, then reads on unless paused.
  void Drain() {
    while (!closed && !paused) {
      auto frame = reader.Next();
      if (!frame.ok()) {
        logging::Debugf("rpc: dropping connection: %v", frame.error());
        return Shutdown();
      }
      if (!frame->has_value()) break;
      OnFrame(**frame);
    }
    ReadMore();
  }

  void ArmIdle() {
    const auto limit = impl->shared->options.idle_timeout;
    if (limit.count() <= 0 || closed) return;
    const uint64_t generation = ++idle_generation;
    idle.expires_after(limit);
    auto self = shared_from_this();
    idle.async_wait([self, generation](const asio::error_code& ec) {
      if (ec || self->closed || generation != self->idle_generation || self->inflight > 0) return;
      logging::Debugf("rpc: closing idle connection %s", self->source);
      self->Shutdown();
    });
  }

  void OnFrame(const std::string& payload) {
    auto req = DecodeRequest(payload);
    if (!req.ok()) {
      logging::Debugf("rpc: dropping connection: %v", req.error());
      return Shutdown();
    }
    if (const Method* m = impl->shared->table->Find(req->method);
        m != nullptr && m->runs == Runs::OnIoThread) {
      return AnswerHere(std::move(*req));
    }
    const ServerOptions& opts = impl->shared->options;
    const uint64_t id = req->id;
    ++inflight;
    auto self = shared_from_this();
    auto shared = impl->shared;
    {
      std::lock_guard lock(shared->mu);
      ++shared->running_calls;
    }
    auto task = [self, shared, request = std::move(*req)]() mutable {
      auto conn = self;
      self.reset();
      std::string frame = Answer(*shared->table, conn->caller, std::move(request));
      // The answer goes out from this thread when nothing is queued before it; the io thread
      // then only settles the count (and writes what the socket did not take).
      conn->WriteNow(frame);
      asio::post(conn->socket.get_executor(),
                 [conn, f = std::move(frame)]() mutable { conn->Finished(std::move(f)); });
      conn.reset();
      std::lock_guard lock(shared->mu);
      --shared->running_calls;
      shared->cv.notify_all();
    };
    try {
      impl->pool.Submit(std::move(task));
    } catch (const std::exception& e) {
      // No thread to run it on: answer at once and keep serving.
      {
        std::lock_guard lock(shared->mu);
        --shared->running_calls;
      }
      --inflight;
      Send(Frame(EncodeResponse(Response{id, std::string("rpc: cannot run call: ") + e.what(), {}})));
    }
    if (inflight >= opts.max_inflight_per_connection) paused = true;
  }

  // A method that never blocks: answered at once, on this thread, in the order of its request.
  void AnswerHere(Request request) {
    std::string frame = Answer(*impl->shared->table, caller, std::move(request));
    ++inflight;  // settled by Finished, as a worker's call is
    WriteNow(frame);
    Finished(std::move(frame));
  }

  // A worker's write of its whole answer: done when nothing else is queued and the socket takes
  // every byte (frame is emptied); what the socket did not take is queued first, in order.
  void WriteNow(std::string& frame) {
    std::lock_guard lock(out_mu);
    if (closed || writing || !outq.empty()) return;
    size_t off = 0;
    while (off < frame.size()) {
      const ssize_t n =
          ::send(socket.native_handle(), frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // full or failed: the io thread's write carries on (and sees a failure)
      }
    }
    if (off == frame.size()) {
      frame.clear();
      return;
    }
    if (off == 0) return;
    // Part of it is out: the rest must go before any other answer.
    out_bytes += frame.size() - off;
    outq.push_back(frame.substr(off));
    frame.clear();
    writing = true;
    held = true;
  }

  void Finished(std::string frame) {
    --inflight;
    if (closed) return;
    bool resume = false;
    {
      std::lock_guard lock(out_mu);
      resume = held;
      held = false;
    }
    if (resume) WriteNext();
    if (!frame.empty()) Send(std::move(frame));
    if (closed) return;
    if (inflight == 0) ArmIdle();
    if (paused && inflight < impl->shared->options.max_inflight_per_connection) {
      paused = false;
      Drain();
    }
  }

  void Send(std::string frame) {
    if (closed) return;
    bool start = false, over = false;
    {
      std::lock_guard lock(out_mu);
      out_bytes += frame.size();
      outq.push_back(std::move(frame));
      over = out_bytes > impl->shared->options.max_pending_write;
      start = !writing;
    }
    if (over) {
      logging::Debugf("rpc: dropping connection that does not read its answers");
      return Shutdown();
    }
    if (start) WriteNext();
  }

  void WriteNext() {
    std::unique_lock lock(out_mu);
    if (outq.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    // Workers only append: the front element stays where it is while the write reads it.
    const asio::const_buffer front = asio::buffer(outq.front());
    lock.unlock();
    auto self = shared_from_this();
    asio::async_write(socket, front, [self](const asio::error_code& ec, size_t) {
      {
        std::lock_guard lock(self->out_mu);
        if (self->closed) {
          // The queue was kept alive for this write; nothing more goes out.
          self->writing = false;
          self->outq.clear();
          return;
        }
        if (!ec) {
          self->out_bytes -= self->outq.front().size();
          self->outq.pop_front();
        }
      }
      if (ec) return self->Shutdown();
      self->WriteNext();
    });
  }

  void Shutdown() {
    if (closed) return;
    asio::error_code ec;
    idle.cancel();
    {
      // Not while a worker writes: the descriptor could be reused under it.
      std::lock_guard lock(out_mu);
      closed = true;
      socket.shutdown(asio::socket_base::shutdown_both, ec);
      socket.close(ec);
      if (!writing || held) outq.clear();  // a write in flight still reads its buffer
    }
    auto self = shared_from_this();
    if (impl->conns.erase(self) > 0) {
      --impl->connection_count;
      if (caller.has_credentials && caller.uid != 0 && --impl->per_user[caller.uid] == 0) {
        impl->per_user.erase(caller.uid);
      }
      if (!source.empty() && --impl->per_source[source] == 0) impl->per_source.erase(source);
    }
  }
};

void Server::Impl::Start(GenericSocket socket, Caller caller, std::string source) {
  // One local user, or one remote address, cannot take every connection slot (root's are never
  // counted).
  const ServerOptions& opts = shared->options;
  const bool counted = caller.has_credentials && caller.uid != 0;
  const bool source_full = !source.empty() && opts.max_connections_per_source > 0 &&
                           per_source[source] >= opts.max_connections_per_source;
  if (closed || connection_count >= opts.max_connections || source_full ||
      (counted && per_user[caller.uid] >= opts.max_connections_per_user)) {
    if (!source.empty() && per_source[source] == 0) per_source.erase(source);
    asio::error_code ec;
    socket.close(ec);
    return;
  }
  if (counted) ++per_user[caller.uid];
  if (!source.empty()) ++per_source[source];
  auto conn = std::make_shared<Conn>(this, std::move(socket), std::move(caller), std::move(source));
  conns.insert(conn);
  ++connection_count;
  conn->Begin();
}

void Server::Impl::AcceptFailed(const asio::error_code& ec, std::function<void()> again) {
  // Out of descriptors and the like: say so and retry a little later instead of spinning.
  logging::Errorf("Error accepting connection: %s", ec.message());
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
  timer->async_wait([timer, again = std::move(again)](const asio::error_code&) { again(); });
}

void Server::Impl::AcceptUnix() {
  if (closed || !unix_acceptor) return;
  unix_acceptor->async_accept([this](const asio::error_code& ec, asio::local::stream_protocol::socket s) {
    if (closed || ec == asio::error::operation_aborted || !unix_acceptor || !unix_acceptor->is_open()) return;
    if (ec) return AcceptFailed(ec, [this] { AcceptUnix(); });
    sys::SetCloseOnExec(s.native_handle());
    auto caller = PeerCaller(s.native_handle(), shared->options.operator_group);
    if (caller.ok()) {
      Start(GenericSocket(std::move(s)), std::move(*caller), "");
    } else {
      logging::Debugf("%v", caller.error());
    }
    AcceptUnix();
  });
}

void Server::Impl::AcceptTcp(asio::ip::tcp::acceptor* acceptor) {
  if (closed) return;
  acceptor->async_accept([this, acceptor](const asio::error_code& ec, asio::ip::tcp::socket s) {
    if (closed || ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) return AcceptFailed(ec, [this, acceptor] { AcceptTcp(acceptor); });
    sys::SetCloseOnExec(s.native_handle());
    Caller caller;
    asio::error_code ec2;
    auto ep = s.remote_endpoint(ec2);
    if (ec2) {
      s.close(ec2);  // already gone
      return AcceptTcp(acceptor);
    }
    std::string source = ep.address().to_string();
    caller.remote = source + ":" + std::to_string(ep.port());
    Start(GenericSocket(std::move(s)), std::move(caller), std::move(source));
    AcceptTcp(acceptor);
  });
}

void Server::Impl::CloseAll() {
  asio::error_code ec;
  if (unix_acceptor) unix_acceptor->close(ec);
  for (auto& a : tcp_acceptors) a->close(ec);
  auto copy = conns;
  for (auto& c : copy) c->Shutdown();
  work.reset();
}

Server::Server(std::shared_ptr<const MethodTable> table, ServerOptions options)
    : impl_(std::make_shared<Impl>(options.max_call_threads)) {
  impl_->shared->table = std::move(table);
  impl_->shared->options = std::move(options);
}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(impl_->serve_mu);
    impl_->serve_cv.wait(lock, [&] { return !impl_->serving; });
  }
  // Calls still running post their answers to the io context: let them finish first.
  {
    std::unique_lock lock(impl_->shared->mu);
    impl_->shared->cv.wait(lock, [&] { return impl_->shared->running_calls == 0; });
  }
  // Run what they posted (answers to closed connections) so that nothing refers to the context.
  impl_->io.restart();
  impl_->io.poll();
}

Status Server::ListenUnix(const std::string& path) {
  using asio::local::stream_protocol;
  auto acc = std::make_unique<stream_protocol::acceptor>(impl_->io);
  asio::error_code ec;
  acc->open(stream_protocol(), ec);
  if (!ec) sys::SetCloseOnExec(acc->native_handle());
  if (!ec) acc->bind(stream_protocol::endpoint(path), ec);
  if (ec) return Error("listen unix " + path + ": bind: " + ErrnoText(ec.value()));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen unix " + path + ": listen: " + ErrnoText(ec.value()));
  impl_->unix_acceptor = std::move(acc);
  return Ok();
}

Result<uint16_t> Server::ListenTcp(const std::string& address, uint16_t port) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Error("listen tcp " + address + ": invalid address");
  asio::ip::tcp::endpoint ep(addr, port);
  auto acc = std::make_unique<asio::ip::tcp::acceptor>(impl_->io);
  acc->open(ep.protocol(), ec);
  if (!ec) sys::SetCloseOnExec(acc->native_handle());
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (ec) return Error(Sprintf("listen tcp %s:%d: bind: %s", address, port, ErrnoText(ec.value())));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(Sprintf("listen tcp %s:%d: listen: %s", address, port, ErrnoText(ec.value())));
  const uint16_t bound = acc->local_endpoint(ec).port();
  impl_->tcp_acceptors.push_back(std::move(acc));
  return bound;
}

void Server::Serve() {
  {
    std::lock_guard lock(impl_->serve_mu);
    impl_->serving = true;
  }
  if (!impl_->closed) {
    asio::post(impl_->io, [impl = impl_.get()] {
      impl->AcceptUnix();
      for (auto& a : impl->tcp_acceptors) impl->AcceptTcp(a.get());
    });
  }
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    logging::Errorf("rpc: server loop failed: %s", e.what());
  }
  {
    std::lock_guard lock(impl_->serve_mu);
    impl_->serving = false;
  }
  impl_->serve_cv.notify_all();
}

void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->CloseAll(); });
}

bool Server::Closed() const {
  return impl_->closed;
}

size_t Server::ConnectionCount() const {
  return impl_->connection_count;
}

}  // namespace tavrolin::rpc
