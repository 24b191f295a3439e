#include "support/fake_uapi_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tavrolin::testing {

namespace {

// Waits up to 20 ms for the descriptor; false when nothing came.
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 20) > 0;
}

}  // namespace

FakeUapiSocket::FakeUapiSocket(const std::string& dir, const std::string& name, Handler handler)
    : handler_(std::move(handler)) {
  std::string path = dir + "/" + name + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  listener_ = sys::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.get(), 8) != 0) {
    throw std::runtime_error("fake control socket " + path + ": " + std::strerror(errno));
  }
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

FakeUapiSocket::~FakeUapiSocket() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void FakeUapiSocket::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!Ready(listener_.get(), POLLIN)) continue;
    sys::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) handler_(*this, conn.get(), stop);
  }
}

std::string FakeUapiSocket::ReadRequest(int fd, const std::stop_token& stop) {
  std::string req;
  char buf[4096];
  while (!stop.stop_requested() && (req.size() < 2 || req.compare(req.size() - 2, 2, "\n\n") != 0)) {
    if (!Ready(fd, POLLIN)) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  if (!req.empty()) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  return req;
}

void FakeUapiSocket::Hang(const std::stop_token& stop) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void FakeUapiSocket::Write(int fd, const std::string& text) {
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::vector<std::string> FakeUapiSocket::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

FakeUapiSocket::Handler FakeUapiSocket::AnswerEach(const std::string& reply) {
  return [reply](FakeUapiSocket& self, int fd, std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::string req = self.ReadRequest(fd, stop);
      if (req.empty() || req.back() != '\n') return;  // closed
      Write(fd, reply);
    }
  };
}

FakeUapiSocket::Handler FakeUapiSocket::NeverRead() {
  return [](FakeUapiSocket&, int, std::stop_token stop) { Hang(stop); };
}

FakeUapiSocket::Handler FakeUapiSocket::ReadThenHang() {
  return [](FakeUapiSocket& self, int fd, std::stop_token stop) {
    self.ReadRequest(fd, stop);
    Hang(stop);
  };
}

FakeUapiSocket::Handler FakeUapiSocket::AnswerHalfThenHang() {
  return [](FakeUapiSocket& self, int fd, std::stop_token stop) {
    self.ReadRequest(fd, stop);
    Write(fd, "listen_port=51820\n");
    Hang(stop);
  };
}

FakeUapiSocket::Handler FakeUapiSocket::AnswerHalfThenClose() {
  return [](FakeUapiSocket& self, int fd, std::stop_token stop) {
    self.ReadRequest(fd, stop);
    Write(fd, "listen_port=51820\n");
  };
}

FakeUapiSocket::Handler FakeUapiSocket::RejectEarly(int err) {
  return [err](FakeUapiSocket&, int fd, std::stop_token) {
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
    }
    Write(fd, "errno=" + std::to_string(err) + "\n\n");
  };
}

}  // namespace tavrolin::testing
