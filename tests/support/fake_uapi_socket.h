// A userspace WireGuard control socket (DIR/NAME.sock) whose answers a test scripts: one
// handler per accepted connection, run on the socket's own thread.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "sys/unique_fd.h"

namespace tavrolin::testing {

class FakeUapiSocket {
 public:
  // Serves one connection; returns when done or when the stop token fires (the descriptor is
  // closed after it returns).
  using Handler = std::function<void(FakeUapiSocket& self, int fd, std::stop_token stop)>;

  FakeUapiSocket(const std::string& dir, const std::string& name, Handler handler);
  ~FakeUapiSocket();
  FakeUapiSocket(const FakeUapiSocket&) = delete;
  FakeUapiSocket& operator=(const FakeUapiSocket&) = delete;

  // Reads one request up to its blank line (or until the peer closes or a stop), records it and
  // returns it.
  std::string ReadRequest(int fd, const std::stop_token& stop);
  // Waits for the stop token (a device that never answers).
  static void Hang(const std::stop_token& stop);
  static void Write(int fd, const std::string& text);
  // Every request read so far, in order.
  std::vector<std::string> Requests();

  // Handlers for the usual cases.
  static Handler AnswerEach(const std::string& reply);  // every request on a connection
  static Handler NeverRead();
  static Handler ReadThenHang();
  static Handler AnswerHalfThenHang();
  static Handler AnswerHalfThenClose();
  // Reads only the first line, answers errno=N and closes with the rest unread.
  static Handler RejectEarly(int err);

 private:
  void Serve(std::stop_token stop);

  Handler handler_;
  sys::UniqueFd listener_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace tavrolin::testing
