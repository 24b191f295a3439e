#include "socks/protocol.h"

#include <algorithm>
#include <charconv>

namespace tavrolin::socks {

bool Greeting::Offers(uint8_t method) const {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

Parse ParseGreeting(std::string_view bytes, Greeting& out, size_t& consumed) {
  if (bytes.size() < 2) return bytes.empty() || bytes[0] == kVersion ? Parse::kNeedMore : Parse::kBad;
  if (static_cast<uint8_t>(bytes[0]) != kVersion) return Parse::kBad;
  const size_t n = static_cast<uint8_t>(bytes[1]);
  if (bytes.size() < 2 + n) return Parse::kNeedMore;
  out.methods.assign(bytes.begin() + 2, bytes.begin() + 2 + static_cast<ptrdiff_t>(n));
  consumed = 2 + n;
  return Parse::kDone;
}

namespace {

uint16_t Port(std::string_view b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}

}  // namespace

Parse ParseRequest(std::string_view bytes, Request& out, size_t& consumed) {
  if (bytes.size() >= 1 && static_cast<uint8_t>(bytes[0]) != kVersion) return Parse::kBad;
  if (bytes.size() >= 3 && bytes[2] != 0) return Parse::kBad;
  if (bytes.size() < 5) return Parse::kNeedMore;
  out.command = static_cast<uint8_t>(bytes[1]);
  out.address_type = static_cast<uint8_t>(bytes[3]);
  switch (out.address_type) {
    case 1: {
      if (bytes.size() < 4 + 4 + 2) return Parse::kNeedMore;
      asio::ip::address_v4::bytes_type b;
      std::copy_n(bytes.begin() + 4, 4, b.begin());
      out.host = asio::ip::address_v4(b).to_string();
      out.port = Port(bytes.substr(8));
      consumed = 10;
      return Parse::kDone;
    }
    case 4: {
      if (bytes.size() < 4 + 16 + 2) return Parse::kNeedMore;
      asio::ip::address_v6::bytes_type b;
      std::copy_n(bytes.begin() + 4, 16, b.begin());
      out.host = asio::ip::address_v6(b).to_string();
      out.port = Port(bytes.substr(20));
      consumed = 22;
      return Parse::kDone;
    }
    case 3: {
      const size_t len = static_cast<uint8_t>(bytes[4]);
      if (len == 0) return Parse::kBad;
      if (bytes.size() < 5 + len + 2) return Parse::kNeedMore;
      out.host.assign(bytes.substr(5, len));
      if (out.host.find('\0') != std::string::npos) return Parse::kBad;
      out.port = Port(bytes.substr(5 + len));
      consumed = 5 + len + 2;
      return Parse::kDone;
    }
    default:
      consumed = bytes.size();
      return Parse::kDone;
  }
}

std::string MethodReply(uint8_t method) {
  return std::string{static_cast<char>(kVersion), static_cast<char>(method)};
}

std::string RequestReply(Reply code, const asio::ip::address& bound, uint16_t port) {
  std::string r{static_cast<char>(kVersion), static_cast<char>(code), 0};
  if (bound.is_v6()) {
    r += '\4';
    auto b = bound.to_v6().to_bytes();
    r.append(b.begin(), b.end());
  } else {
    r += '\1';
    auto b = bound.to_v4().to_bytes();
    r.append(b.begin(), b.end());
  }
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}

std::optional<Network> Network::Parse(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  asio::error_code ec;
  auto base = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const unsigned max = base.is_v4() ? 32 : 128;
  unsigned bits = max;
  if (slash != std::string_view::npos) {
    auto digits = cidr.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits > max) {
      return std::nullopt;
    }
  }
  return Network{base, bits};
}

namespace {

template <size_t N>
bool PrefixEqual(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
  for (size_t i = 0; i < N && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace

bool Network::Contains(const asio::ip::address& addr) const {
  const asio::ip::address a = Unmapped(addr);
  if (a.is_v4() != base.is_v4()) return false;
  if (a.is_v4()) return PrefixEqual(a.to_v4().to_bytes(), base.to_v4().to_bytes(), bits);
  return PrefixEqual(a.to_v6().to_bytes(), base.to_v6().to_bytes(), bits);
}

bool ClientAllowed(const asio::ip::address& client, const std::vector<Network>& networks) {
  const asio::ip::address a = Unmapped(client);
  if (a.is_loopback()) return true;
  return std::any_of(networks.begin(), networks.end(), [&](const Network& n) { return n.Contains(a); });
}

bool ServesClient(const asio::ip::address& client, const ClientCheck& check) {
  const asio::ip::address a = Unmapped(client);
  if (a.is_loopback()) return true;
  return check && check(a);
}

bool DestinationRefused(const asio::ip::address& dest) {
  const asio::ip::address a = Unmapped(dest);
  if (a.is_v4()) {
    const auto first = a.to_v4().to_bytes()[0];
    return first == 127 || first == 0;
  }
  return a.is_loopback() || a.is_unspecified();
}

}  // namespace tavrolin::socks
