#include "socks/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sys/splice.h"
#include "sys/unique_fd.h"

namespace tavrolin::socks {

namespace {

using asio::ip::tcp;

// Early data a client may send before our answer to its request; more is a misbehaving client.
constexpr size_t kMaxHandshakeBytes = 64 * 1024;

Reply ReplyFor(const asio::error_code& ec) {
  if (ec == asio::error::connection_refused) return Reply::kConnectionRefused;
  if (ec == asio::error::network_unreachable) return Reply::kNetworkUnreachable;
  return Reply::kHostUnreachable;
}

}  // namespace

Session::Session(SessionOwner& owner, tcp::socket client, asio::ip::address source)
    : owner_(owner),
      client_(std::move(client)),
      upstream_(client_.get_executor()),
      source_(std::move(source)),
      handshake_timer_(client_.get_executor()),
      connect_timer_(client_.get_executor()),
      resolver_(client_.get_executor()) {}

void Session::Begin() {
  handshake_timer_.expires_after(owner_.Options().handshake_timeout);
  handshake_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && self->state_ != State::kRelaying) self->Close();
  });
  Read();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  handshake_timer_.cancel();
  connect_timer_.cancel();
  resolver_.cancel();
  client_.close(ec);
  upstream_.close(ec);
  owner_.SessionEnded(shared_from_this());
}

void Session::Read() {
  client_.async_read_some(asio::buffer(read_buf_),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                            if (self->closed_) return;
                            self->in_.append(self->read_buf_.data(), n);
                            if (self->state_ == State::kRelaying)
                              return;  // cancelled for the relay; in_ goes first
                            if (ec == asio::error::eof && self->state_ == State::kConnecting) {
                              // The client sent all it has; it still gets its answer, and the destination the
                              // end.
                              self->client_eof_ = true;
                              return;
                            }
                            if (ec) return self->Close();
                            if (self->in_.size() > kMaxHandshakeBytes) return self->Close();
                            // Bytes that come while we connect are kept for the destination.
                            if (self->state_ == State::kConnecting) return self->Read();
                            self->Advance();
                          });
}

void Session::Advance() {
  if (state_ == State::kGreeting) return TakeMessage(ParseGreeting, &Session::OnGreeting);
  if (state_ == State::kRequest) return TakeMessage(ParseRequest, &Session::OnRequest);
}

template <typename Message>
void Session::TakeMessage(Parse (*parse)(std::string_view, Message&, size_t&),
                          void (Session::*handle)(const Message&)) {
  Message message;
  size_t used = 0;
  switch (parse(in_, message, used)) {
    case Parse::kNeedMore:
      return Read();
    case Parse::kBad:
      return Close();
    case Parse::kDone:
      in_.erase(0, used);
      return (this->*handle)(message);
  }
}

void Session::Answer(std::string bytes, void (Session::*next)()) {
  out_ = std::move(bytes);
  asio::async_write(client_, asio::buffer(out_),
                    [self = shared_from_this(), next](const asio::error_code& ec, size_t) {
                      if (self->closed_) return;
                      if (ec || next == nullptr) return self->Close();
                      ((*self).*next)();
                    });
}

void Session::OnGreeting(const Greeting& g) {
  if (!g.Offers(kMethodNoAuth)) return Answer(MethodReply(kMethodNone), nullptr);
  state_ = State::kRequest;
  Answer(MethodReply(kMethodNoAuth), &Session::Advance);
}

void Session::Fail(Reply code) {
  Answer(RequestReply(code), nullptr);
}

void Session::OnRequest(const Request& r) {
  if (r.command != static_cast<uint8_t>(Command::kConnect)) return Fail(Reply::kCommandNotSupported);
  if (r.address_type != 1 && r.address_type != 3 && r.address_type != 4) {
    return Fail(Reply::kAddressTypeNotSupported);
  }
  state_ = State::kConnecting;
  Read();  // keeps early data and notices a client that leaves while we connect
  asio::error_code ec;
  auto literal = asio::ip::make_address(r.host, ec);
  if (!ec) {
    const bool refused = DestinationRefused(literal);
    std::vector<tcp::endpoint> eps;
    if (!refused) eps.emplace_back(literal, r.port);
    return Resolved({}, std::move(eps), refused);
  }
  resolver_.async_resolve(
      r.host, std::to_string(r.port), tcp::resolver::numeric_service,
      [self = shared_from_this()](const asio::error_code& ec, tcp::resolver::results_type res) {
        if (self->closed_) return;
        std::vector<tcp::endpoint> eps;
        bool refused = false;
        for (const auto& e : res) {
          if (DestinationRefused(e.endpoint().address())) {
            refused = true;
          } else {
            eps.push_back(e.endpoint());
          }
        }
        self->Resolved(ec, std::move(eps), refused);
      });
}

void Session::Resolved(const asio::error_code& ec, std::vector<tcp::endpoint> endpoints, bool any_refused) {
  if (endpoints.empty()) return Fail(any_refused ? Reply::kNotAllowed : Reply::kHostUnreachable);
  (void)ec;
  targets_ = std::move(endpoints);
  next_target_ = 0;
  ConnectNext();
}

void Session::ConnectNext() {
  if (next_target_ >= targets_.size()) return Fail(ReplyFor(last_connect_error_));
  const tcp::endpoint ep = targets_[next_target_++];
  asio::error_code ec;
  upstream_.close(ec);
  // Our own descriptor, opened close-on-exec (Asio's open() is not).
  sys::UniqueFd fd(
      ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    last_connect_error_ = asio::error_code(errno, asio::system_category());
    return ConnectNext();
  }
  upstream_.assign(ep.protocol(), fd.release(), ec);
  if (ec) {
    last_connect_error_ = ec;
    return ConnectNext();
  }
  connect_timer_.expires_after(owner_.Options().connect_timeout);
  connect_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closed_ || self->state_ != State::kConnecting) return;
    asio::error_code ignored;
    self->upstream_.cancel(ignored);
  });
  upstream_.async_connect(ep, [self = shared_from_this()](const asio::error_code& ec) {
    if (self->closed_) return;
    self->connect_timer_.cancel();
    if (ec) {
      self->last_connect_error_ = ec == asio::error::operation_aborted ? asio::error::timed_out : ec;
      return self->ConnectNext();
    }
    self->Connected();
  });
}

void Session::Connected() {
  asio::error_code ec;
  tcp::endpoint local = upstream_.local_endpoint(ec);
  if (ec) return Fail(Reply::kGeneralFailure);
  state_ = State::kRelaying;
  handshake_timer_.cancel();
  const asio::socket_base::keep_alive keep(true);
  client_.set_option(keep, ec);
  upstream_.set_option(keep, ec);
  // The handshake read still pending (and whatever it brings) belongs to the relay now.
  client_.cancel(ec);
  Answer(RequestReply(Reply::kSucceeded, local.address(), local.port()), &Session::StartRelay);
}

namespace {

// A non-blocking, close-on-exec pipe for splice; false when none can be had (descriptors).
bool MakePipe(sys::UniqueFd& rd, sys::UniqueFd& wr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  rd.reset(fds[0]);
  wr.reset(fds[1]);
  return true;
}

// Moves per splice call; steps of one direction before other sessions get a turn.
constexpr size_t kSpliceChunk = 64 * 1024;
constexpr int kStepsPerTurn = 16;

}  // namespace

void Session::StartRelay() {
  pumps_[0].from = &client_;
  pumps_[0].to = &upstream_;
  pumps_[1].from = &upstream_;
  pumps_[1].to = &client_;
  // splice keeps the bytes in the kernel; without pipes the relay copies through buffers.
  const bool spliced = MakePipe(pumps_[0].rd, pumps_[0].wr) && MakePipe(pumps_[1].rd, pumps_[1].wr);
  for (Pump& p : pumps_) {
    if (!spliced) {
      p.rd.reset();
      p.wr.reset();
      p.buf.resize(owner_.Options().relay_buffer);
    }
  }
  if (in_.empty() && client_eof_) {
    asio::error_code ignored;
    upstream_.shutdown(tcp::socket::shutdown_send, ignored);
    pumps_[0].done = true;
  } else if (in_.empty()) {
    Pipe(0);
  } else {
    out_ = std::move(in_);
    asio::async_write(upstream_, asio::buffer(out_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        if (!self->client_eof_) return self->Pipe(0);
                        asio::error_code ignored;
                        self->upstream_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->pumps_[0].done = true;
                      });
  }
  Pipe(1);
}

void Session::Pipe(int dir) {
  if (pumps_[dir].rd) return Splice(dir);
  Copy(dir);
}

void Session::EndOfStream(int dir) {
  // Half-close: the other side learns that no more data comes, and may still answer.
  asio::error_code ignored;
  pumps_[dir].to->shutdown(tcp::socket::shutdown_send, ignored);
  pumps_[dir].done = true;
  if (pumps_[0].done && pumps_[1].done) Close();
}

void Session::Splice(int dir) {
  Pump& p = pumps_[dir];
  const auto wait = [this, dir](tcp::socket& s, tcp::socket::wait_type w) {
    s.async_wait(w, [self = shared_from_this(), dir](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      self->Splice(dir);
    });
  };
  for (int step = 0; step < kStepsPerTurn; ++step) {
    if (closed_) return;
    int err = 0;
    switch (sys::SpliceStep(p.from->native_handle(), p.to->native_handle(), p.rd.get(), p.wr.get(), p.queued,
                            kSpliceChunk, &err)) {
      case sys::SpliceResult::kMoved:
        continue;
      case sys::SpliceResult::kEndOfStream:
        return EndOfStream(dir);
      case sys::SpliceResult::kWaitRead:
        return wait(*p.from, tcp::socket::wait_read);
      case sys::SpliceResult::kWaitWrite:
        return wait(*p.to, tcp::socket::wait_write);
      case sys::SpliceResult::kFailed:
        return Close();
    }
  }
  asio::post(client_.get_executor(), [self = shared_from_this(), dir] {
    if (!self->closed_) self->Splice(dir);
  });
}

void Session::Copy(int dir) {
  Pump& p = pumps_[dir];
  p.from->async_read_some(asio::buffer(p.buf), [self = shared_from_this(), dir](const asio::error_code& ec,
                                                                                size_t n) {
    if (self->closed_) return;
    if (ec == asio::error::eof) return self->EndOfStream(dir);
    if (ec) return self->Close();
    Pump& p = self->pumps_[dir];
    asio::async_write(*p.to, asio::buffer(p.buf.data(), n), [self, dir](const asio::error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Copy(dir);
    });
  });
}

}  // namespace tavrolin::socks
