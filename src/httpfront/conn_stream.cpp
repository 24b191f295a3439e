#include "httpfront/conn_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavrolin::httpfront {
namespace {

constexpr size_t kReadChunk = 4096;
// Answers up to this size leave in one send, headers and body together.
constexpr size_t kOutBuffer = 64 * 1024;
// Pieces this large are sent from the caller's memory, with what is buffered in front of them in
// the same send, rather than copied into the buffer.
constexpr size_t kDirectWrite = 16 * 1024;
// A request head (request line and headers) larger than this is refused unread.
constexpr size_t kMaxHead = 16 * 1024;
constexpr ssize_t kAgain = -1, kFailed = -2;

}  // namespace

void FormatAddress(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

ConnStream::ConnStream(sys::UniqueFd fd, std::string peer_ip, int peer_port, int stop_fd, SSL_CTX* ctx)
    : fd_(std::move(fd)), peer_ip_(std::move(peer_ip)), peer_port_(peer_port), stop_fd_(stop_fd) {
  if (ctx == nullptr) return;
  ssl_.reset(SSL_new(ctx));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
    failed_ = true;
    return;
  }
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl_.get());
}

ConnStream::~ConnStream() {
  // A polite close_notify when it can leave at once; the socket closes either way.
  if (ssl_ && handshaken_ && !failed_) SSL_shutdown(ssl_.get());
}

void ConnStream::BeginExchange(Clock::time_point read_deadline, Clock::duration write_timeout) {
  read_deadline_ = read_deadline;
  write_timeout_ = write_timeout;
  writing_ = false;
  bounded_ = false;
}

void ConnStream::ReleaseBuffers() {
  if (in_pos_ >= in_.size()) {
    std::string().swap(in_);
    in_pos_ = 0;
  }
  std::string().swap(out_);
}

bool ConnStream::HasBuffered() const {
  return in_pos_ < in_.size() || (ssl_ && SSL_pending(ssl_.get()) > 0);
}

ConnStream::Wait ConnStream::WaitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimeout;
    pollfd p[2] = {{fd_.get(), events, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(p, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return Wait::kTimeout;
    if (n <= 0) continue;
    if (stop_fd_ >= 0 && (p[1].revents & POLLIN)) return Wait::kStopped;
    if (p[0].revents != 0) return Wait::kReady;
  }
}

ssize_t ConnStream::RawRecv(char* ptr, size_t size, short& want) {
  if (ssl_) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return kAgain;
    }
    return kFailed;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), ptr, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kFailed;
    want = POLLIN;
    return kAgain;
  }
}

ssize_t ConnStream::RawSend(const char* ptr, size_t size, short& want) {
  if (ssl_) {
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return kAgain;
    }
    return kFailed;
  }
  for (;;) {
    const ssize_t n = ::send(fd_.get(), ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kFailed;
    want = POLLOUT;
    return kAgain;
  }
}

bool ConnStream::Handshake() {
  while (!handshaken_) {
    ERR_clear_error();
    const int r = SSL_accept(ssl_.get());
    if (r == 1) {
      handshaken_ = true;
      break;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    if (WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_deadline_) != Wait::kReady) return false;
  }
  return true;
}

bool ConnStream::HeadBuffered() const {
  return std::string_view(in_).substr(in_pos_).find("\r\n\r\n") != std::string_view::npos;
}

ConnStream::Head ConnStream::ReadHead(short& want) {
  want = POLLIN;
  for (;;) {
    if (HeadBuffered()) return Head::kComplete;
    if (in_.size() - in_pos_ >= kMaxHead) return Head::kTooLarge;
    if (failed_) return Head::kClosed;
    if (ssl_ && !handshaken_) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_.get());
      if (r != 1) {
        const int err = SSL_get_error(ssl_.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return Head::kWaiting;
        }
        failed_ = true;
        return Head::kClosed;
      }
      handshaken_ = true;
    }
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    const size_t have = in_.size();
    in_.resize(have + kReadChunk);
    const ssize_t n = RawRecv(in_.data() + have, kReadChunk, want);
    in_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == kAgain) return Head::kWaiting;
    if (n == 0 && have > 0) return Head::kComplete;  // the peer is done sending: answer what came
    if (n != 0) failed_ = true;
    return Head::kClosed;
  }
}

bool ConnStream::Fill() {
  if (in_pos_ < in_.size()) return true;
  if (failed_) return false;
  if (ssl_ && !handshaken_ && !Handshake()) {
    failed_ = true;
    return false;
  }
  in_.resize(kReadChunk);
  in_pos_ = 0;
  for (;;) {
    short want = 0;
    const ssize_t n = RawRecv(in_.data(), in_.size(), want);
    if (n > 0) {
      in_.resize(static_cast<size_t>(n));
      return true;
    }
    if (n == kAgain && WaitFor(want, read_deadline_) == Wait::kReady) continue;
    in_.clear();
    if (n != 0) failed_ = true;
    return false;
  }
}

bool ConnStream::is_readable() const {
  return HasBuffered() || WaitFor(POLLIN, read_deadline_) == Wait::kReady;
}

bool ConnStream::is_writable() const {
  // httplib asks before each piece of a streamed answer: what is buffered goes out now, and each
  // piece, rather than the whole open-ended answer, must be taken within the write time-out. An
  // answer of known length keeps its small pieces buffered, so that its head leaves with the
  // first large piece of the body.
  auto* self = const_cast<ConnStream*>(this);
  if (!out_.empty() && !bounded_) {
    if (!self->Flush()) return false;
    self->write_deadline_ = Clock::now() + write_timeout_;
  } else if (bounded_) {
    self->write_deadline_ = Clock::now() + write_timeout_;
  }
  const auto deadline = writing_ ? write_deadline_ : Clock::now() + write_timeout_;
  return !failed_ && WaitFor(POLLOUT, deadline) == Wait::kReady;
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (!Fill()) return failed_ ? -1 : 0;
  const size_t n = std::min(size, in_.size() - in_pos_);
  std::memcpy(ptr, in_.data() + in_pos_, n);
  in_pos_ += n;
  return static_cast<ssize_t>(n);
}

bool ConnStream::SendAll(const char* ptr, size_t size) {
  while (size > 0) {
    short want = 0;
    const ssize_t n = RawSend(ptr, size, want);
    if (n > 0) {
      ptr += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == kAgain && WaitFor(want, write_deadline_) == Wait::kReady) continue;
    failed_ = true;
    return false;
  }
  return true;
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  if (!writing_) {
    // httplib writes the status line and headers in one piece, before any of the body.
    writing_ = true;
    write_deadline_ = Clock::now() + write_timeout_;
    bounded_ = std::string_view(ptr, size).find("\r\nContent-Length: ") != std::string_view::npos;
  }
  if (size < kDirectWrite && out_.size() + size <= kOutBuffer) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  const bool sent = ssl_ ? Flush() && SendAll(ptr, size) : SendBoth(ptr, size);
  if (!sent) return -1;
  return static_cast<ssize_t>(size);
}

bool ConnStream::SendBoth(const char* ptr, size_t size) {
  iovec iov[2] = {{out_.data(), out_.size()}, {const_cast<char*>(ptr), size}};
  int first = out_.empty() ? 1 : 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(POLLOUT, write_deadline_) == Wait::kReady)
      continue;
    if (n <= 0) {
      failed_ = true;
      out_.clear();
      return false;
    }
    size_t done = static_cast<size_t>(n);
    for (; first < 2 && done >= iov[first].iov_len; ++first) done -= iov[first].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  out_.clear();
  return true;
}

bool ConnStream::Flush() {
  if (out_.empty()) return !failed_;
  const bool ok = !failed_ && SendAll(out_.data(), out_.size());
  out_.clear();
  return ok;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_ip_;
  port = peer_port_;
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ip.clear();
  port = 0;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) FormatAddress(ss, ip, port);
}

}  // namespace tavrolin::httpfront
