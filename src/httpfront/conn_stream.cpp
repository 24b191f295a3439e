#include "httpfront/conn_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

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
// Bodies are read in pieces up to this size.
constexpr size_t kBodyChunk = 64 * 1024;
// httplib refuses a header line longer than this.
constexpr size_t kMaxHeaderLine = 8192;
// A refused peer is read and discarded up to this much, so that it can finish sending and read
// the refusal; past it, it is cut off.
constexpr uint64_t kMaxDrain = 8 * 1024 * 1024;
constexpr ssize_t kAgain = -1, kFailed = -2;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool SpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

// The pieces of text between separators d, trimmed of spaces and tabs, empty ones left out: how
// httplib splits a request line and its target.
std::vector<std::string_view> Split(std::string_view text, char d) {
  std::vector<std::string_view> out;
  httplib::detail::split(text.data(), text.data() + text.size(), d, [&](const char* b, const char* e) {
    out.emplace_back(b, static_cast<size_t>(e - b));
  });
  return out;
}

// Methods whose body httplib reads up to the end of the connection when nothing frames it (a
// DELETE without a length it takes to have none).
bool ReadsBodyToClose(std::string_view method) {
  for (std::string_view m : {"POST", "PUT", "PATCH", "PRI"}) {
    if (method == m) return true;
  }
  return false;
}

// Strictly decimal, as a length must be; false for anything else (signs, spaces, escapes).
bool ParseLength(std::string_view text, uint64_t& n) {
  if (text.empty() || text.size() > 18) return false;
  n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// A chunk-size line without its CRLF: hex digits, then only blanks or an extension.
bool ParseChunkSize(std::string_view line, uint64_t& n) {
  size_t i = 0;
  n = 0;
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
    if (i >= 15) return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    n = n * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (i == 0) return false;
  while (i < line.size() && SpaceOrTab(line[i])) ++i;
  return i == line.size() || line[i] == ';';
}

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
  taken_ = 0;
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

size_t ConnStream::HeadEnd() {
  // httplib reads a head line by line up to a line that is exactly CRLF, its first line being
  // the request line whatever it holds; search the same way, from where the last search ended.
  const std::string_view buf = Buffered();
  const size_t first = buf.find('\n');
  if (first == std::string_view::npos) return 0;
  size_t at = std::max(head_scan_, first + 1);
  for (;;) {
    const size_t nl = buf.find('\n', at);
    if (nl == std::string_view::npos) {
      head_scan_ = at;
      return 0;
    }
    if (nl == at + 1 && buf[at] == '\r') return nl + 1;
    at = nl + 1;
  }
}

// Reads the request line and the headers that frame the body as httplib will. Whatever the two
// could read differently (a bare LF, a second length, an odd coding or length) is refused.
ConnStream::Head ConnStream::ParseHead(size_t body_cap) {
  const std::string_view head = Buffered().substr(0, head_len_);
  const size_t first_end = head.find('\n') + 1;
  const std::string_view first = head.substr(0, first_end);
  if (first.size() < 2 || first[first.size() - 2] != '\r') return Head::kBadRequest;
  const auto parts = Split(first.substr(0, first.size() - 2), ' ');
  if (parts.size() != 3) return Head::kBadRequest;
  const auto target = Split(parts[1], '?');
  path_ = target.empty() ? std::string() : httplib::detail::decode_url(std::string(target[0]), false);

  std::string_view length, coding;
  size_t lengths = 0, codings = 0, expect_at = 0, expect_len = 0;
  for (size_t at = first_end; at + 2 < head.size();) {
    const size_t nl = head.find('\n', at);
    std::string_view line = head.substr(at, nl - at);
    const size_t line_at = at;
    at = nl + 1;
    if (line.empty() || line.back() != '\r' || line.size() + 1 > kMaxHeaderLine) return Head::kBadRequest;
    line.remove_suffix(1);
    while (!line.empty() && SpaceOrTab(line.back())) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // httplib skips it too
    const std::string_view name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && SpaceOrTab(line[v])) ++v;
    const std::string_view value = line.substr(v);
    if (value.empty()) continue;
    if (IEquals(name, "Content-Length")) {
      length = value;
      ++lengths;
    } else if (IEquals(name, "Transfer-Encoding")) {
      coding = value;
      ++codings;
    } else if (IEquals(name, "Expect") && value == "100-continue" && expect_len == 0) {
      expect_at = line_at + v;
      expect_len = value.size();
    }
  }
  if (lengths > 1 || codings > 1) return Head::kBadRequest;
  if (codings == 1) {
    if (!IEquals(coding, "chunked")) return Head::kBadRequest;
    body_ = Body::kChunked;
    scanned_ = head_len_;
  } else if (lengths == 1) {
    // A length that cannot be read cannot be shown to be within the cap either.
    if (!ParseLength(length, length_) || length_ > body_cap) return Head::kBodyTooLarge;
    body_ = length_ > 0 ? Body::kLength : Body::kNone;
  } else {
    body_ = ReadsBodyToClose(parts[0]) ? Body::kToClose : Body::kNone;
  }
  // A client that waits to be told to send its body is told so here, where the body is read;
  // httplib, finding the header blank, then does not tell it a second time.
  if (expect_len > 0 && body_ != Body::kNone && in_.size() - in_pos_ == head_len_) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    short want = 0;
    if (RawSend(kContinue, sizeof kContinue - 1, want) != static_cast<ssize_t>(sizeof kContinue - 1)) {
      return Head::kClosed;
    }
    std::fill_n(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_ + expect_at), expect_len, ' ');
  }
  return Head::kWaiting;
}

ConnStream::Head ConnStream::ScanBody(size_t body_cap) {
  const std::string_view buf = Buffered();
  switch (body_) {
    case Body::kNone:
      request_len_ = head_len_;
      return Head::kComplete;
    case Body::kLength:
      if (buf.size() < head_len_ + length_) return Head::kWaiting;
      request_len_ = head_len_ + length_;
      return Head::kComplete;
    case Body::kToClose:
      if (buf.size() - head_len_ > body_cap) return Head::kBodyTooLarge;
      if (!peer_done_) return Head::kWaiting;
      request_len_ = buf.size();
      return Head::kComplete;
    case Body::kChunked:
      break;
  }
  // The framing may add as much again as the data, no more.
  if (buf.size() - head_len_ > 2 * body_cap + kMaxHead) return Head::kBodyTooLarge;
  for (;;) {
    if (chunk_ == Chunk::kData) {
      const uint64_t take = std::min<uint64_t>(chunk_left_, buf.size() - scanned_);
      scanned_ += take;
      chunk_left_ -= take;
      if (chunk_left_ > 0) return Head::kWaiting;
      chunk_ = Chunk::kDataEnd;
    }
    if (chunk_ == Chunk::kDataEnd) {
      if (buf.size() - scanned_ < 2) return Head::kWaiting;
      if (buf.substr(scanned_, 2) != "\r\n") return Head::kBadRequest;
      scanned_ += 2;
      chunk_ = Chunk::kSize;
    }
    const size_t nl = buf.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      return buf.size() - scanned_ > kMaxHeaderLine ? Head::kBadRequest : Head::kWaiting;
    }
    std::string_view line = buf.substr(scanned_, nl - scanned_);
    scanned_ = nl + 1;
    if (line.empty() || line.back() != '\r') return Head::kBadRequest;
    line.remove_suffix(1);
    if (chunk_ == Chunk::kTrailer) {
      if (line.empty()) {
        request_len_ = scanned_;
        return Head::kComplete;
      }
      close_after_ = true;  // httplib takes no trailers: it refuses the request, then closes
      continue;
    }
    uint64_t size = 0;
    if (!ParseChunkSize(line, size)) return Head::kBadRequest;
    body_data_ += size;
    if (body_data_ > body_cap) return Head::kBodyTooLarge;
    chunk_left_ = size;
    chunk_ = size == 0 ? Chunk::kTrailer : Chunk::kData;
  }
}

void ConnStream::ResetRequest() {
  head_scan_ = head_len_ = request_len_ = scanned_ = 0;
  body_ = Body::kNone;
  length_ = chunk_left_ = body_data_ = 0;
  chunk_ = Chunk::kSize;
  path_.clear();
}

ConnStream::Head ConnStream::ReadRequest(short& want, size_t body_cap) {
  want = POLLIN;
  for (;;) {
    if (head_len_ == 0) {
      head_len_ = HeadEnd();
      if (head_len_ > kMaxHead || (head_len_ == 0 && in_.size() - in_pos_ >= kMaxHead))
        return Head::kTooLarge;
      if (head_len_ > 0) {
        const Head head = ParseHead(body_cap);
        if (head != Head::kWaiting) return head;
      }
    }
    if (head_len_ > 0) {
      const Head body = ScanBody(body_cap);
      if (body != Head::kWaiting) return body;
    }
    if (peer_done_) {
      // The peer is done sending: answer what came (httplib refuses a request cut short).
      if (in_pos_ >= in_.size()) return Head::kClosed;
      close_after_ = true;
      request_len_ = in_.size() - in_pos_;
      return Head::kComplete;
    }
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
    const size_t chunk = head_len_ == 0 ? kReadChunk : kBodyChunk;
    in_.resize(have + chunk);
    const ssize_t n = RawRecv(in_.data() + have, chunk, want);
    in_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == kAgain) return Head::kWaiting;
    if (n == 0) {
      peer_done_ = true;
      continue;
    }
    failed_ = true;
    return Head::kClosed;
  }
}

void ConnStream::Refuse(std::string_view answer) {
  short want = 0;
  if (!failed_ && (!ssl_ || handshaken_)) (void)RawSend(answer.data(), answer.size(), want);
  ::shutdown(fd_.get(), SHUT_WR);
  failed_ = true;  // nothing more is sent, TLS's close_notify included
  draining_ = true;
  std::string().swap(in_);
  in_pos_ = 0;
  ResetRequest();
}

bool ConnStream::Drain() {
  char scrap[16 * 1024];
  // A bounded number of reads per wake-up, so that one sender does not hold the poll loop.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd_.get(), scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) {
      drained_ += static_cast<uint64_t>(n);
      if (drained_ > kMaxDrain) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

bool ConnStream::EndExchange() {
  const size_t taken = std::exchange(taken_, 0);
  if (close_after_ || peer_done_ || failed_ || taken > request_len_) return false;
  const size_t left = request_len_ - taken;
  if (in_.size() - in_pos_ < left) return false;
  in_pos_ += left;
  ResetRequest();
  return true;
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
  taken_ += n;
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
    const std::string_view head(ptr, size);
    bounded_ = head.find("\r\nContent-Length: ") != std::string_view::npos;
    // A handler that answers with "Connection: close" (say, a refusal before reading the body)
    // gets the connection closed after it, whatever httplib does.
    if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) close_after_ = true;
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
