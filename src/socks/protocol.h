// The SOCKS5 wire format (RFC 1928) as pure functions over bytes, and the address rules of our
// proxy: which clients it serves and which destinations it refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace tavrolin::socks {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodNone = 0xFF;  // no acceptable method

enum class Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };

// Reply codes.
enum class Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// Outcome of parsing a message that may not have arrived whole yet.
enum class Parse { kNeedMore, kDone, kBad };

// Client greeting: VER NMETHODS METHODS...
struct Greeting {
  std::vector<uint8_t> methods;
  bool Offers(uint8_t method) const;
};
// consumed: bytes of a whole greeting (kDone only).
Parse ParseGreeting(std::string_view bytes, Greeting& out, size_t& consumed);

// Request: VER CMD RSV ATYP DST.ADDR DST.PORT.
struct Request {
  uint8_t command = 0;
  uint8_t address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;          // numeric address text or the domain name
  uint16_t port = 0;
  bool IsDomain() const { return address_type == 3; }
};
// kBad: wrong version or reserved byte, or a domain name that is empty or holds a NUL byte.
// An unknown address type is kDone with that type, so the caller can answer it.
Parse ParseRequest(std::string_view bytes, Request& out, size_t& consumed);

std::string MethodReply(uint8_t method);
// VER REP RSV ATYP BND.ADDR BND.PORT; a default address is sent as 0.0.0.0:0.
std::string RequestReply(Reply code, const asio::ip::address& bound = {}, uint16_t port = 0);

// An address network such as 10.200.0.0/16 (IPv4 or IPv6).
struct Network {
  asio::ip::address base;
  unsigned bits = 0;
  static std::optional<Network> Parse(std::string_view cidr);
  bool Contains(const asio::ip::address& a) const;
};

// Clients served: loopback, and the networks given.
bool ClientAllowed(const asio::ip::address& client, const std::vector<Network>& networks);

// Whether a client address (never loopback: that is always served) may use the proxy.
using ClientCheck = std::function<bool(const asio::ip::address&)>;
// Clients served: loopback, and those the check accepts (IPv4-mapped addresses as IPv4).
bool ServesClient(const asio::ip::address& client, const ClientCheck& check);
// Destinations refused: the node itself by its loopback and unspecified addresses (IPv4
// 127.0.0.0/8 and 0.0.0.0/8, IPv6 ::1 and ::, and their IPv4-mapped forms).
bool DestinationRefused(const asio::ip::address& dest);

}  // namespace tavrolin::socks
