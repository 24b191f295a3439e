// TCP relay: accepts on the published port and moves each stream to the target with splice
// through a pipe per direction. A half-close is passed on; an error closes both sides.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "core/error.h"
#include "forward/relay_internal.h"
#include "logging/logging.h"
#include "sys/splice.h"
#include "sys/unique_fd.h"

namespace tavrolin::forward::detail {

namespace log = logging;
using asio::ip::tcp;

namespace {

constexpr int kPipeSize = 256 * 1024;
// Steps of one direction before it lets the other sessions run.
constexpr int kRoundsPerTurn = 16;
// Connections taken from the listen queue before the others get a turn.
constexpr int kAcceptsPerTurn = 64;

void StreamOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

class TcpRelay;

class TcpSession : public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(asio::io_context& io, std::weak_ptr<TcpRelay> owner, const tcp::endpoint& target,
             std::chrono::milliseconds dial_timeout)
      : io_(io),
        owner_(std::move(owner)),
        target_(target),
        dial_timeout_(dial_timeout),
        client_(io),
        upstream_(io),
        timer_(io) {}

  void Start(int client_fd);
  void Close();

 private:
  struct Pump {
    tcp::socket* from;
    tcp::socket* to;
    sys::UniqueFd rd, wr;  // the pipe
    size_t chunk = 0;
    size_t queued = 0;  // bytes in the pipe
    bool eof = false;
  };

  void Connected(const asio::error_code& ec);
  bool OpenPipe(Pump& p);
  void Step(Pump& p);
  void Wait(Pump& p, tcp::socket& s, tcp::socket::wait_type w);
  void EndOfStream(Pump& p);

  asio::io_context& io_;
  std::weak_ptr<TcpRelay> owner_;
  tcp::endpoint target_;
  std::chrono::milliseconds dial_timeout_;
  tcp::socket client_;
  tcp::socket upstream_;
  asio::steady_timer timer_;
  bool timed_out_ = false;
  bool closed_ = false;
  Pump up_{&client_, &upstream_};
  Pump down_{&upstream_, &client_};
};

class TcpRelay final : public Relay, public std::enable_shared_from_this<TcpRelay> {
 public:
  TcpRelay(asio::io_context& io, const tcp::endpoint& listen, const tcp::endpoint& target,
           const RelayOptions& opts)
      : io_(io), listen_(listen), target_(target), opts_(opts), acceptor_(io), retry_(io) {}

  Status Listen() override {
    auto fd = BoundSocket(SOCK_STREAM, listen_.address().to_v4(), listen_.port(), Text(listen_));
    if (!fd.ok()) return fd.error();
    asio::error_code ec;
    acceptor_.assign(tcp::v4(), fd.value(), ec);
    if (ec) {
      ::close(fd.value());
      return Errorf("listen tcp %s: %s", Text(listen_), ec.message());
    }
    Accept();
    return Ok();
  }

  void Stop() override {
    stopped_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    auto all = std::move(sessions_);
    sessions_.clear();
    per_source_.clear();
    sources_.clear();
    for (const auto& s : all) s->Close();
  }

  size_t Sessions() const override { return sessions_.size(); }

  void Ended(const std::shared_ptr<TcpSession>& s) {
    auto it = sessions_.find(s);
    if (it == sessions_.end()) return;
    auto src = sources_.find(s.get());
    if (src != sources_.end()) {
      if (--per_source_[src->second] == 0) per_source_.erase(src->second);
      sources_.erase(src);
    }
    sessions_.erase(it);
  }

 private:
  static std::string Text(const tcp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
  }

  void Accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [self = shared_from_this()](const asio::error_code& ec) { self->Ready(ec); });
  }

  void Ready(const asio::error_code& ec) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Admit(fd, ntohl(peer.sin_addr.s_addr));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Accept();
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: pause instead of spinning on the full queue.
      if (limiter_.Allow(RateLimiter::Clock::now()))
        std::cout << "ServeTCP: " << std::strerror(errno) << std::endl;
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](const asio::error_code& e) {
        if (!e) self->Ready({});
      });
      return;
    }
    asio::post(io_, [self = shared_from_this()] { self->Ready({}); });
  }

  void Admit(int fd, uint32_t source) {
    if (sessions_.size() >= opts_.tcp_max_connections || per_source_[source] >= opts_.tcp_max_per_source) {
      if (limiter_.Allow(RateLimiter::Clock::now())) {
        log::Debugf("relay %s: connection limit reached, refusing %s", Text(listen_),
                    asio::ip::address_v4(source).to_string());
      }
      if (per_source_[source] == 0) per_source_.erase(source);
      ::close(fd);
      return;
    }
    auto s = std::make_shared<TcpSession>(io_, weak_from_this(), target_, opts_.dial_timeout);
    sessions_.insert(s);
    sources_[s.get()] = source;
    ++per_source_[source];
    s->Start(fd);
  }

  asio::io_context& io_;
  tcp::endpoint listen_;
  tcp::endpoint target_;
  RelayOptions opts_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  bool stopped_ = false;
  std::set<std::shared_ptr<TcpSession>> sessions_;
  std::map<const TcpSession*, uint32_t> sources_;
  std::map<uint32_t, size_t> per_source_;
  RateLimiter limiter_{20, std::chrono::seconds(60)};
};

void TcpSession::Start(int client_fd) {
  asio::error_code ec;
  client_.assign(tcp::v4(), client_fd, ec);
  if (ec) {
    ::close(client_fd);
    return Close();
  }
  StreamOptions(client_fd);
  sys::UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!up) {
    log::Errorf("dial tcp %s: socket: %s",
                target_.address().to_string() + ":" + std::to_string(target_.port()), std::strerror(errno));
    return Close();
  }
  StreamOptions(up.get());
  upstream_.assign(tcp::v4(), up.get(), ec);
  if (ec) return Close();
  up.release();
  auto self = shared_from_this();
  timer_.expires_after(dial_timeout_);
  timer_.async_wait([self](const asio::error_code& e) {
    if (e || self->closed_) return;
    self->timed_out_ = true;
    asio::error_code ignored;
    self->upstream_.cancel(ignored);
  });
  upstream_.async_connect(target_, [self](const asio::error_code& e) { self->Connected(e); });
}

void TcpSession::Connected(const asio::error_code& ec) {
  if (closed_) return;
  timer_.cancel();
  if (ec) {
    log::Errorf("dial tcp %s: %s", target_.address().to_string() + ":" + std::to_string(target_.port()),
                timed_out_ ? std::string("i/o timeout") : ec.message());
    return Close();
  }
  if (!OpenPipe(up_) || !OpenPipe(down_)) {
    log::Errorf("relay: pipe: %s", std::strerror(errno));
    return Close();
  }
  Step(up_);
  Step(down_);
}

bool TcpSession::OpenPipe(Pump& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  p.rd.reset(fds[0]);
  p.wr.reset(fds[1]);
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // a larger pipe moves more per wake-up; optional
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  p.chunk = size > 0 ? static_cast<size_t>(size) : 65536;
  return true;
}

void TcpSession::Step(Pump& p) {
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    if (closed_) return;
    int err = 0;
    switch (sys::SpliceStep(p.from->native_handle(), p.to->native_handle(), p.rd.get(), p.wr.get(), p.queued,
                            p.chunk, &err)) {
      case sys::SpliceResult::kMoved:
        continue;
      case sys::SpliceResult::kEndOfStream:
        return EndOfStream(p);
      case sys::SpliceResult::kWaitRead:
        return Wait(p, *p.from, tcp::socket::wait_read);
      case sys::SpliceResult::kWaitWrite:
        return Wait(p, *p.to, tcp::socket::wait_write);
      case sys::SpliceResult::kFailed:
        log::Debugf("Error in copy: %s", std::strerror(err));
        return Close();
    }
  }
  asio::post(io_, [self = shared_from_this(), &p] { self->Step(p); });
}

void TcpSession::Wait(Pump& p, tcp::socket& s, tcp::socket::wait_type w) {
  s.async_wait(w, [self = shared_from_this(), &p](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    self->Step(p);
  });
}

void TcpSession::EndOfStream(Pump& p) {
  p.eof = true;
  if (up_.eof && down_.eof) return Close();
  // The other side learns that no more data comes, and may still answer.
  ::shutdown(p.to->native_handle(), SHUT_WR);
}

void TcpSession::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  asio::error_code ec;
  client_.close(ec);
  upstream_.close(ec);
  up_.rd.reset();
  up_.wr.reset();
  down_.rd.reset();
  down_.wr.reset();
  if (auto owner = owner_.lock()) owner->Ended(shared_from_this());
}

}  // namespace

std::shared_ptr<Relay> MakeTcpRelay(asio::io_context& io, const tcp::endpoint& listen,
                                    const tcp::endpoint& target, const RelayOptions& opts) {
  return std::make_shared<TcpRelay>(io, listen, target, opts);
}

}  // namespace tavrolin::forward::detail
