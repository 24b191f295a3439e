// The calling side of one RPC connection. Thread-safe: several threads may call at once over the
// same connection; answers are matched to calls by sequence number. There is no reader thread:
// one waiting caller at a time reads the socket and hands the others their answers, so a lone
// call reads its own answer without a thread switch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "rpc/codec.h"
#include "rpc/value.h"
#include "sys/unique_fd.h"

namespace tavrolin::rpc {

struct ServerIdentity {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

class Connection {
 public:
  // Errors read like "dial unix /tmp/x.sock: connect: no such file or directory". A positive
  // timeout bounds the connect (a server that stops accepting fills its backlog) and every write.
  // An answer above max_answer bytes breaks the connection.
  static Result<std::unique_ptr<Connection>> DialUnix(
      const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
      size_t max_answer = kMaxFrame);
  // Gives up connecting after timeout (zero: the system's own limit).
  static Result<std::unique_ptr<Connection>> DialTcp(const std::string& host, uint16_t port,
                                                     std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One call; waits for its answer (zero timeout: no limit). The answer's error text is the
  // call's error.
  Result<Value> Call(const std::string& method, const Value& args,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  Result<Map> CallMap(const std::string& method, const Map& args,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // The serving process as the kernel saw it at listen time (Unix sockets only).
  std::optional<ServerIdentity> Server() const { return server_; }

  void Close();

 private:
  Connection(sys::UniqueFd fd, size_t max_answer);
  // As the reader: reads once (waiting until deadline) and files every whole answer; false when
  // the deadline passed first. Called without mu_.
  bool ReadSome(std::chrono::steady_clock::time_point deadline, bool has_deadline);
  Status WriteAll(const std::string& bytes);

  sys::UniqueFd fd_;
  size_t max_answer_;
  std::optional<ServerIdentity> server_;
  std::mutex write_mu_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::optional<Response>> pending_;
  std::optional<Error> broken_;  // set once the connection failed; every later call gets it
  bool reading_ = false;         // a caller is reading for everyone
  FrameReader frames_;           // only the current reader touches it
};

}  // namespace tavrolin::rpc
