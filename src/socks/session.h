// One client of the SOCKS server: method choice, request, destination connect, then the relay
// in both directions. Lives on the server's io thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "socks/protocol.h"
#include "socks/server.h"
#include "sys/unique_fd.h"

namespace tavrolin::socks {

// What a session needs from its server.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  virtual const SocksOptions& Options() const = 0;
  virtual void SessionEnded(const std::shared_ptr<class Session>& s) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionOwner& owner, asio::ip::tcp::socket client, asio::ip::address source);
  const asio::ip::address& source() const { return source_; }

  void Begin();
  // Closes both sides and leaves the owner's books; safe to call more than once.
  void Close();

 private:
  enum class State { kGreeting, kRequest, kConnecting, kRelaying };

  void Read();
  void Advance();
  // The next handshake message from in_, handed to handle once whole; a bad one ends the session.
  template <typename Message>
  void TakeMessage(Parse (*parse)(std::string_view, Message&, size_t&),
                   void (Session::*handle)(const Message&));
  void OnGreeting(const Greeting& g);
  void OnRequest(const Request& r);
  // Sends bytes to the client, then runs next (or closes when next is empty).
  void Answer(std::string bytes, void (Session::*next)());
  void Fail(Reply code);
  void Resolved(const asio::error_code& ec, std::vector<asio::ip::tcp::endpoint> endpoints, bool any_refused);
  void ConnectNext();
  void Connected();
  void StartRelay();
  void Pipe(int dir);
  // One direction through a kernel pipe with splice; Copy is the fallback through buf.
  void Splice(int dir);
  void Copy(int dir);
  void EndOfStream(int dir);

  struct Pump {
    asio::ip::tcp::socket* from = nullptr;
    asio::ip::tcp::socket* to = nullptr;
    sys::UniqueFd rd, wr;  // the pipe, when splice is used
    size_t queued = 0;     // bytes in the pipe not yet sent on
    std::vector<char> buf;
    bool done = false;
  };

  SessionOwner& owner_;
  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket upstream_;
  asio::ip::address source_;
  asio::steady_timer handshake_timer_;
  asio::steady_timer connect_timer_;
  asio::ip::tcp::resolver resolver_;
  State state_ = State::kGreeting;
  bool closed_ = false;
  bool client_eof_ = false;  // the client half-closed before the relay began
  std::string in_;           // handshake bytes not yet parsed
  std::string out_;          // handshake answer being written
  std::array<char, 512> read_buf_{};
  std::vector<asio::ip::tcp::endpoint> targets_;
  size_t next_target_ = 0;
  asio::error_code last_connect_error_;
  std::array<Pump, 2> pumps_;
};

}  // namespace tavrolin::socks
