// One accepted connection as httplib sees it: buffered reads and writes on a non-blocking
// socket (TLS optional), each bounded by a deadline and cut short by the front's stop.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "sys/unique_fd.h"

namespace tavrolin::httpfront {

using Clock = std::chrono::steady_clock;

// "192.0.2.1" or "2001:db8::1" (IPv4-mapped as "::ffff:192.0.2.1") and the port.
void FormatAddress(const struct sockaddr_storage& ss, std::string& ip, int& port);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class ConnStream final : public httplib::Stream {
 public:
  // stop_fd becomes readable when the front stops; ctx, when set, makes this a TLS connection.
  ConnStream(sys::UniqueFd fd, std::string peer_ip, int peer_port, int stop_fd, SSL_CTX* ctx);
  ~ConnStream() override;
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  enum class Head { kWaiting, kComplete, kTooLarge, kBodyTooLarge, kBadRequest, kClosed };
  // Reads what has arrived, without blocking (the TLS handshake too), until a whole request is
  // buffered: its head and the body its framing announces (Content-Length, chunked, or up to
  // the end of the connection), so that a slow sender waits in the poll loop rather than in a
  // worker. A body whose data passes body_cap, whatever its framing, is kBodyTooLarge; framing
  // that httplib and this front might read differently is kBadRequest. want: the poll events to
  // wait for while kWaiting.
  Head ReadRequest(short& want, size_t body_cap);
  // The path of the buffered request as httplib's router sees it (decoded, query aside); empty
  // until its head is whole.
  const std::string& path() const { return path_; }

  // Sends a short refusal now, as far as the socket takes it without waiting, stops sending and
  // from then on reads only to discard (see Drain), so that the refusal is not lost to a reset
  // while the peer is still sending, and nothing it sent is read as a request.
  void Refuse(std::string_view answer);
  // Discards what arrived; false once the peer is done or has sent too much to wait for.
  bool Drain();

  // Starts one exchange: the request must arrive by read_deadline; the answer, once its first
  // byte is written, must be taken within write_timeout.
  void BeginExchange(Clock::time_point read_deadline, Clock::duration write_timeout);
  // Sends what the exchange left buffered; false when the peer did not take it.
  bool Flush();
  // Ends an exchange: drops what of the request the router left unread (a refusal before the
  // body), so the next request starts where it does. False when the connection must close: the
  // answer said so ("Connection: close"), the peer is done, the request was odd, or the router
  // read other than what the framing said.
  bool EndExchange();
  // Request bytes already read (or decrypted) that the next exchange will consume.
  bool HasBuffered() const;
  // Those bytes, from the start of the next request.
  std::string_view Buffered() const { return std::string_view(in_).substr(in_pos_); }
  // Gives back the buffers of a connection that goes idle.
  void ReleaseBuffers();
  int fd() const { return fd_.get(); }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_.get(); }

 private:
  enum class Wait { kReady, kTimeout, kStopped };
  Wait WaitFor(short events, Clock::time_point deadline) const;
  bool Fill();
  // Where the buffered head ends (after its blank line), or 0.
  size_t HeadEnd();
  Head ParseHead(size_t body_cap);
  Head ScanBody(size_t body_cap);
  void ResetRequest();
  bool Handshake();
  bool SendAll(const char* ptr, size_t size);
  // What is buffered, then ptr, in as few sends as the socket takes (plain TCP only).
  bool SendBoth(const char* ptr, size_t size);
  ssize_t RawRecv(char* ptr, size_t size, short& want);
  ssize_t RawSend(const char* ptr, size_t size, short& want);

  sys::UniqueFd fd_;
  std::string peer_ip_;
  int peer_port_ = 0;
  int stop_fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool handshaken_ = false;
  bool failed_ = false;
  std::string in_;  // read but not yet consumed
  size_t in_pos_ = 0;
  // The request being read, at in_pos_; offsets are from its start.
  enum class Body { kNone, kLength, kChunked, kToClose };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };
  size_t head_scan_ = 0;    // the head is searched for its end from here on
  size_t head_len_ = 0;     // 0 until the head is whole
  size_t request_len_ = 0;  // 0 until the whole request is
  Body body_ = Body::kNone;
  uint64_t length_ = 0;  // kLength: the body's length
  Chunk chunk_ = Chunk::kSize;
  uint64_t chunk_left_ = 0;
  size_t scanned_ = 0;      // chunked: framing parsed up to here
  uint64_t body_data_ = 0;  // chunked: data bytes so far
  bool close_after_ = false;
  bool peer_done_ = false;  // the peer closed its sending side
  bool draining_ = false;
  uint64_t drained_ = 0;
  std::string path_;
  size_t taken_ = 0;  // bytes the router read in this exchange
  std::string out_;   // written by httplib, not yet sent
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  Clock::duration write_timeout_{};
  bool writing_ = false;
  bool bounded_ = false;  // the answer being written declared its length
};

}  // namespace tavrolin::httpfront
