#include "httpfront/http_front.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "httpfront/conn_stream.h"
#include "logging/logging.h"

namespace tavrolin::httpfront {
namespace {

constexpr int kAcceptBurst = 64;  // accepts per wake-up, so that ready connections are not starved
constexpr char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kBodyTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Bodies are buffered whole before a worker sees them: a front whose routes set no smaller
// payload limit still caps them here.
constexpr size_t kMaxBody = 16 * 1024 * 1024;

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void Notify(int eventfd) {
  const uint64_t one = 1;
  (void)!::write(eventfd, &one, sizeof one);
}

Result<sys::UniqueFd> Listen(const std::string& host, uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0) {
    return Errorf("listen tcp %s: cannot resolve the address", HostPort(host, port));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sys::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    int yes = 1, no = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // One socket for IPv6 and IPv4, whatever the system default.
    if (ai->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), backlog) == 0) {
      return fd;
    }
  }
  return Errorf("listen tcp %s: bind: address already in use or not permitted", HostPort(host, port));
}

}  // namespace

// httplib's request parsing, routing and answer writing, on a stream we hand it.
class HttpFront::Router final : public httplib::Server {
 public:
  // httplib cuts chunked answers short while svr_sock_ is invalid, its sign of a server that
  // stops; this router never listens itself (stop() does nothing here), so mark it serving.
  Router() { svr_sock_ = 0; }
  using httplib::Server::process_request;
  size_t payload_limit() const { return payload_max_length_; }
};

struct HttpFront::Conn {
  Conn(BudgetTicket t, sys::UniqueFd fd, std::string ip, int port, int stop_fd, SSL_CTX* tls)
      : ticket(std::move(t)), stream(std::move(fd), std::move(ip), port, stop_fd, tls) {}
  BudgetTicket ticket;  // declared first: given back after the socket is closed
  ConnStream stream;
  Clock::time_point deadline;  // idle: for a request to start; started: for its head to arrive
  bool started = false;
  bool slow = false;      // served by the slow lane
  bool refuse = false;    // a slow request past its queue: the busy answer
  bool draining = false;  // refused by the front: read only to be discarded until closed
  short want = POLLIN;
  size_t served = 0;
};

size_t DefaultWorkers() {
  return std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

HttpFront::HttpFront(FrontLimits limits)
    : limits_(limits),
      router_(std::make_unique<Router>()),
      busy_router_(std::make_unique<Router>()),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      budget_(limits.max_connections, limits.per_source) {
  limits_.workers = std::max<size_t>(1, limits_.workers);
  if (limits_.busy_per_source == 0) limits_.busy_per_source = std::max<size_t>(1, limits_.workers / 2);
  limits_.keep_alive_max = std::max<size_t>(1, limits_.keep_alive_max);
  main_.per_source = limits_.busy_per_source;
}

HttpFront::~HttpFront() {
  Stop();
}

httplib::Server& HttpFront::routes() {
  return *router_;
}

Status HttpFront::UseTls(const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("TLS is not available");
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Errorf("TLS certificate %q or key %q cannot be loaded", cert_file, key_file);
  }
  tls_ = std::move(ctx);
  return Ok();
}

void HttpFront::UseSlowLane(SlowLane lane) {
  lane.workers = std::max<size_t>(1, lane.workers);
  slow_.per_source = std::max<size_t>(1, lane.workers / 2);
  auto busy = [handler = lane.busy](const httplib::Request& req, httplib::Response& res) {
    if (handler) {
      handler(req, res);
    } else {
      res.status = 503;
    }
  };
  for (const std::string& path : lane.paths) {
    busy_router_->Get(path, busy);
    busy_router_->Post(path, busy);
    busy_router_->Put(path, busy);
    busy_router_->Delete(path, busy);
  }
  slow_limits_ = std::move(lane);
}

Result<uint16_t> HttpFront::Bind(const std::string& host, uint16_t port) {
  Result<sys::UniqueFd> fd = Listen(host, port, limits_.backlog);
  if (!fd.ok() && host == "::") fd = Listen("0.0.0.0", port, limits_.backlog);  // IPv6 switched off
  if (!fd.ok()) return fd.error();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string ip;
  int bound = 0;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) FormatAddress(ss, ip, bound);
  listen_fd_ = std::move(*fd);
  return static_cast<uint16_t>(bound);
}

void HttpFront::Stop() {
  if (stopping_.exchange(true)) return;
  if (stop_fd_) Notify(stop_fd_.get());
}

void HttpFront::Serve() {
  if (!listen_fd_ || !stop_fd_ || !wake_fd_ || stopping_) return;
  {
    std::lock_guard lock(mu_);
    workers_stop_ = false;
  }
  body_cap_ = std::min(router_->payload_limit(), kMaxBody);
  busy_router_->set_payload_max_length(body_cap_);  // it reads the same bodies
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < limits_.workers; ++i) workers.emplace_back([this] { WorkLoop(false); });
  if (!slow_limits_.paths.empty()) {
    for (size_t i = 0; i < slow_limits_.workers; ++i) workers.emplace_back([this] { WorkLoop(true); });
  }
  PollLoop();
  {
    std::lock_guard lock(mu_);
    workers_stop_ = true;
  }
  cv_.notify_all();
  workers.clear();  // joins; requests being read end at once on the stop
  std::deque<ConnPtr> ready, slow;
  std::vector<ConnPtr> returned;
  {
    std::lock_guard lock(mu_);
    ready.swap(main_.ready);
    slow.swap(slow_.ready);
    slow_.waiting.clear();
    returned.swap(returned_);
  }
  idle_.clear();
}

HttpFront::Next HttpFront::Step(Conn& conn, Clock::time_point now) {
  if (conn.draining) return conn.stream.Drain() && conn.deadline > now ? Next::kIdle : Next::kDrop;
  const ConnStream::Head head = conn.stream.ReadRequest(conn.want, body_cap_);
  if (!conn.started && conn.stream.HasBuffered()) {
    conn.started = true;
    conn.deadline = now + limits_.read_timeout;
  }
  switch (head) {
    case ConnStream::Head::kComplete:
      return Next::kReady;
    case ConnStream::Head::kWaiting:
      return conn.deadline <= now ? Next::kDrop : Next::kIdle;
    case ConnStream::Head::kTooLarge:
      return Refuse(conn, kHeadTooLarge);
    case ConnStream::Head::kBodyTooLarge:
      return Refuse(conn, kBodyTooLarge);
    case ConnStream::Head::kBadRequest:
      return Refuse(conn, kBadRequest);
    case ConnStream::Head::kClosed:
      break;
  }
  return Next::kDrop;
}

// The refused request's remaining bytes are read and dropped until the peer is done, its
// request's time is up or it has sent too much, so that it reads the answer rather than a reset
// and none of those bytes is ever taken for a request.
HttpFront::Next HttpFront::Refuse(Conn& conn, std::string_view answer) {
  conn.stream.Refuse(answer);
  conn.draining = true;
  conn.want = POLLIN;
  return Next::kIdle;
}

void HttpFront::PollLoop() {
  std::vector<pollfd> fds;
  std::vector<ConnPtr> fresh, woke, back;
  while (!stopping_) {
    {
      std::lock_guard lock(mu_);
      back.swap(returned_);
    }
    // A kept-alive connection may hold its next request already (or TLS may have it decrypted).
    for (ConnPtr& c : back) {
      const Next next = Step(*c, Clock::now());
      if (next == Next::kReady) woke.push_back(std::move(c));
      if (next == Next::kIdle) idle_.push_back(std::move(c));
    }
    back.clear();
    if (!woke.empty()) Dispatch(woke);
    const auto now = Clock::now();
    auto next = now + std::chrono::minutes(1);
    fds.assign({{stop_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}});
    for (const ConnPtr& c : idle_) {
      fds.push_back({c->stream.fd(), c->want, 0});
      next = std::min(next, c->deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
    if (n < 0 && errno != EINTR) {
      logging::Errorf("http front: poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      uint64_t drained = 0;
      (void)!::read(wake_fd_.get(), &drained, sizeof drained);
    }
    if (fds[2].revents != 0) AcceptReady(fresh);
    // Read what arrived; whole request heads go to the workers, expired connections close.
    const auto later = Clock::now();
    size_t keep = 0;
    for (size_t i = 0; i < idle_.size(); ++i) {
      ConnPtr& c = idle_[i];
      const Next step = fds[3 + i].revents != 0 ? Step(*c, later)
                        : c->deadline <= later  ? Next::kDrop
                                                : Next::kIdle;
      if (step == Next::kReady) {
        woke.push_back(std::move(c));
      } else if (step == Next::kIdle) {
        if (keep != i) idle_[keep] = std::move(c);
        ++keep;
      } else {
        c.reset();  // closes
      }
    }
    idle_.resize(keep);
    for (ConnPtr& c : fresh) idle_.push_back(std::move(c));
    fresh.clear();
    if (!woke.empty()) Dispatch(woke);
  }
}

bool HttpFront::IsSlow(const Conn& conn) const {
  if (slow_limits_.paths.empty()) return false;
  // The path as the router will match it, decoded: "/%6cogin" is "/login" to both.
  const std::string& path = conn.stream.path();
  return std::find(slow_limits_.paths.begin(), slow_limits_.paths.end(), path) != slow_limits_.paths.end();
}

void HttpFront::Dispatch(std::vector<ConnPtr>& conns) {
  std::vector<bool> slow;
  for (const ConnPtr& c : conns) slow.push_back(IsSlow(*c));
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < conns.size(); ++i) Enqueue(std::move(conns[i]), slow[i]);
  }
  conns.clear();
  cv_.notify_all();
}

// Under mu_. A slow request waits in its own lane while the lane's queue, and its address's
// half of it, have room; past that it is refused on a regular worker, which reads it whole
// first, so the answer is not lost to a reset.
void HttpFront::Enqueue(ConnPtr conn, bool slow) {
  conn->slow = false;
  conn->refuse = false;
  if (slow) {
    size_t& waiting = slow_.waiting[conn->ticket.source()];
    const size_t share = std::max<size_t>(1, slow_limits_.queue / 2);
    if (slow_.ready.size() < slow_limits_.queue && waiting < share) {
      ++waiting;
      conn->slow = true;
      slow_.ready.push_back(std::move(conn));
      return;
    }
    if (waiting == 0) slow_.waiting.erase(conn->ticket.source());
    conn->refuse = true;
  }
  main_.ready.push_back(std::move(conn));
}

void HttpFront::AcceptReady(std::vector<ConnPtr>& fresh) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    sys::UniqueFd fd(
        ::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;  // EAGAIN, or out of descriptors: the backlog holds the rest meanwhile
    std::string ip;
    int port = 0;
    FormatAddress(ss, ip, port);
    if (budget_.TryAdmit(ip) != Admission::kAdmitted) {
      (void)!::send(fd.get(), kBusyAnswer, sizeof kBusyAnswer - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;  // closed here
    }
    int yes = 1;  // answers leave in one write; no reason to wait for more
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto conn = std::make_unique<Conn>(BudgetTicket(&budget_, ip), std::move(fd), ip, port, stop_fd_.get(),
                                       tls_.get());
    conn->deadline = Clock::now() + limits_.idle_timeout;
    fresh.push_back(std::move(conn));
  }
}

HttpFront::ConnPtr HttpFront::NextReady(Lane& lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (workers_stop_) return nullptr;
    // First come, first served, but one address never holds more than its share of workers.
    for (auto it = lane.ready.begin(); it != lane.ready.end(); ++it) {
      const std::string& source = (*it)->ticket.source();
      size_t& busy = lane.busy[source];
      if (busy >= lane.per_source) continue;
      ++busy;
      if (auto w = lane.waiting.find(source); w != lane.waiting.end() && --w->second == 0) {
        lane.waiting.erase(w);
      }
      ConnPtr conn = std::move(*it);
      lane.ready.erase(it);
      return conn;
    }
    cv_.wait(lock);
  }
}

void HttpFront::WorkLoop(bool slow) {
  Lane& lane = slow ? slow_ : main_;
  while (ConnPtr conn = NextReady(lane)) {
    bool keep = false;
    try {
      keep = ServeExchanges(*conn);
    } catch (const std::exception& e) {
      logging::Errorf("http front: %s", e.what());
    } catch (...) {
      logging::Errorf("http front: unknown failure");
    }
    Finished(std::move(conn), keep);
  }
}

// One request; true when the connection stays open for the next.
bool HttpFront::ServeExchanges(Conn& conn) {
  static const std::function<void(httplib::Request&)> kNoSetup;
  conn.stream.BeginExchange(conn.deadline, limits_.write_timeout);
  const bool last = ++conn.served >= limits_.keep_alive_max || stopping_;
  bool closed = false;
  Router& router = conn.refuse ? *busy_router_ : *router_;
  const bool answered = router.process_request(conn.stream, last, closed, kNoSetup);
  const bool sent = conn.stream.Flush();
  const bool whole = conn.stream.EndExchange();
  return answered && sent && whole && !closed && !last;
}

void HttpFront::Finished(ConnPtr conn, bool keep) {
  const std::string source = conn->ticket.source();
  Lane& lane = conn->slow ? slow_ : main_;
  if (keep && !stopping_) {
    conn->stream.ReleaseBuffers();
    conn->started = false;
    conn->want = POLLIN;
    conn->deadline = Clock::now() + limits_.idle_timeout;
  } else {
    conn.reset();  // closes before the worker is counted free
  }
  {
    std::lock_guard lock(mu_);
    auto it = lane.busy.find(source);
    if (it != lane.busy.end() && --it->second == 0) lane.busy.erase(it);
    if (conn) returned_.push_back(std::move(conn));
  }
  if (keep) Notify(wake_fd_.get());
  cv_.notify_all();
}

}  // namespace tavrolin::httpfront
