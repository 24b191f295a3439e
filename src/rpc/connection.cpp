#include "rpc/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rpc/errno_text.h"

namespace tavrolin::rpc {

Connection::Connection(sys::UniqueFd fd, size_t max_answer)
    : fd_(std::move(fd)), max_answer_(max_answer), frames_(max_answer) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.ss_family == AF_UNIX &&
      getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    server_ = ServerIdentity{cred.pid, cred.uid, cred.gid};
  }
}

Connection::~Connection() {
  Close();
}

void Connection::Close() {
  // Wakes the reading caller, which then fails every waiting call.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::unique_ptr<Connection>> Connection::DialUnix(const std::string& path,
                                                         std::chrono::milliseconds timeout,
                                                         size_t max_answer) {
  const std::string prefix = "dial unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error(prefix + "connect: invalid argument");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error(prefix + "socket: " + ErrnoText(errno));
  if (timeout.count() > 0) {
    // On Unix sockets the send time-out also limits a connect that waits for backlog room.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error(prefix + "connect: " + ErrnoText(errno));
  return std::unique_ptr<Connection>(new Connection(std::move(fd), max_answer));
}

Result<std::unique_ptr<Connection>> Connection::DialTcp(const std::string& host, uint16_t port,
                                                        std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error(prefix + "lookup: " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sys::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int wait = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
      int n;
      do {
        n = ::poll(&p, 1, wait);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        last = "i/o timeout";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last = "connect: " + ErrnoText(errno);
      continue;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<Connection>(new Connection(std::move(fd), kMaxFrame));
  }
  return Error(prefix + last);
}

Status Connection::WriteAll(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("rpc: write: " + ErrnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

bool Connection::ReadSome(std::chrono::steady_clock::time_point deadline, bool has_deadline) {
  int wait = -1;
  if (has_deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    wait = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
  }
  pollfd p{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, wait);
  if (ready == 0) return false;
  if (ready < 0 && errno == EINTR) return true;
  std::optional<Error> failure;
  std::vector<Response> answers;
  char buf[65536];
  ssize_t n = ready < 0 ? -1 : ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    failure = Error(n == 0 ? "rpc: connection closed by the server" : "rpc: read: " + ErrnoText(errno));
  } else {
    frames_.Feed(buf, static_cast<size_t>(n));
  }
  while (!failure) {
    auto frame = frames_.Next();
    if (!frame.ok()) {
      failure = frame.error();
      break;
    }
    if (!frame->has_value()) break;
    auto resp = DecodeResponse(**frame);
    if (!resp.ok()) {
      failure = resp.error();
      break;
    }
    answers.push_back(std::move(*resp));
  }
  std::lock_guard lock(mu_);
  for (Response& r : answers) {
    auto it = pending_.find(r.id);
    if (it != pending_.end()) it->second = std::move(r);  // answers to abandoned calls are dropped
  }
  if (failure && !broken_) broken_ = *failure;
  if (!answers.empty() || failure) cv_.notify_all();
  return true;
}

Result<Value> Connection::Call(const std::string& method, const Value& args,
                               std::chrono::milliseconds timeout) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (broken_) return *broken_;
    id = next_id_++;
    pending_[id];
  }
  std::string frame;
  try {
    frame = Frame(EncodeRequest(Request{id, method, args, std::nullopt}));
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Error(std::string("rpc: cannot encode arguments: ") + e.what());
  }
  if (frame.size() - 4 > kMaxFrame) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Errorf("rpc: call of %s is larger than %d bytes", method, kMaxFrame);
  }
  Status written;
  {
    std::lock_guard lock(write_mu_);
    written = WriteAll(frame);
  }
  std::unique_lock lock(mu_);
  if (!written.ok()) {
    pending_.erase(id);
    return written.error();
  }
  const bool has_deadline = timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ready = [&] { return pending_[id].has_value() || broken_.has_value(); };
  bool timed_out = false;
  while (!ready() && !timed_out) {
    if (!reading_) {
      // Read for every call until this one's answer is in, then hand the reading on.
      reading_ = true;
      while (!ready() && !timed_out) {
        lock.unlock();
        timed_out = !ReadSome(deadline, has_deadline);
        lock.lock();
      }
      reading_ = false;
      cv_.notify_all();
    } else if (has_deadline) {
      timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    } else {
      cv_.wait(lock);
    }
  }
  if (!ready()) {
    pending_.erase(id);
    return Error("rpc: call of " + method + " timed out");
  }
  std::optional<Response> resp = std::move(pending_[id]);
  pending_.erase(id);
  if (!resp) return *broken_;
  if (resp->error) return Error(*resp->error);
  return std::move(resp->reply);
}

Result<Map> Connection::CallMap(const std::string& method, const Map& args,
                                std::chrono::milliseconds timeout) {
  auto v = Call(method, Value(args), timeout);
  if (!v.ok()) return v.error();
  if (v->IsNil()) return Map();
  return v->AsMap();
}

}  // namespace tavrolin::rpc
