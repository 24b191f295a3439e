// The configuration server's two JSON exchanges as pure functions over bytes and values:
// request bodies, answer decoding and checking, and the per-peer decisions made from them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tavrolin::daemon {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline constexpr char kJsonContentType[] = "application/json, charset=UTF-8";
inline constexpr char kDownloadUserAgent[] = "Tavolin-Client/1.2";
inline constexpr std::chrono::seconds kLoginTimeout{5};
inline constexpr std::chrono::seconds kDownloadTimeout{15};
// A whole mesh's peer list is far larger than other answers: 10,000 peers take about 5 MiB,
// and a list as long as the userspace tunnel holds (65,536) still fits.
inline constexpr size_t kDownloadBodyCap = size_t{32} << 20;
// A handshake at most this old means the peer is alive.
inline constexpr std::chrono::seconds kAliveWindow{240};

// One hub server or mesh peer as the server describes it. Its texts share one buffer, so a
// decoded mesh takes less memory than the JSON text it came in.
class ServerPeer {
 public:
  enum Field : uint8_t {
    kName,
    kDescription,
    kNodeID,
    kGUID,
    kPrivateDNS,
    kMACs,
    kSecureIP,
    kLocalIP,
    kLocalEndpoint,
    kPublicEndpoint,
    kEndpoint,
    kPublicKey,
    kAllowedIPs,
    kKeepalive,
    kNodeType,
    kLastHandshake,  // mesh peers only: the hub's view of the last handshake, when given
    kFieldCount
  };

  ServerPeer() = default;
  // values[f] for every field; has_last_handshake tells an absent hub handshake from an empty one.
  ServerPeer(const std::string_view (&values)[kFieldCount], bool relay, bool has_last_handshake);

  std::string_view Get(Field f) const {
    uint32_t begin = f == 0 ? 0 : end_[f - 1];
    return std::string_view(text_).substr(begin, end_[f] - begin);
  }
  void Set(Field f, std::string_view value);

  std::string_view name() const { return Get(kName); }
  std::string_view description() const { return Get(kDescription); }
  std::string_view node_id() const { return Get(kNodeID); }
  std::string_view guid() const { return Get(kGUID); }
  std::string_view private_dns() const { return Get(kPrivateDNS); }
  std::string_view macs() const { return Get(kMACs); }
  std::string_view secure_ip() const { return Get(kSecureIP); }
  std::string_view local_ip() const { return Get(kLocalIP); }
  std::string_view local_endpoint() const { return Get(kLocalEndpoint); }
  std::string_view public_endpoint() const { return Get(kPublicEndpoint); }
  std::string_view endpoint() const { return Get(kEndpoint); }
  std::string_view public_key() const { return Get(kPublicKey); }
  std::string_view allowed_ips() const { return Get(kAllowedIPs); }
  std::string_view keepalive() const { return Get(kKeepalive); }
  std::string_view node_type() const { return Get(kNodeType); }
  std::optional<std::string_view> last_handshake_text() const {
    if (!has_last_handshake_) return std::nullopt;
    return Get(kLastHandshake);
  }

  bool relay_host = false;

 private:
  std::string text_;
  std::array<uint32_t, kFieldCount> end_{};
  bool has_last_handshake_ = false;
};

// The download answer after it was merged over the request members and checked.
// The lists are deques: they grow without the moment of a vector's reallocation, when the old
// and the new array are both held.
struct DownloadAnswer {
  std::string error;  // non-empty: the server refuses the node
  std::string account_id, auth_token, plan;
  std::string node_id;  // empty: node fields below were not read
  std::string node_name, secure_ip, dns, private_dns, public_dns, public_ip, allowed_ips, network;
  std::string remote_gateway;
  bool relay_host = false;
  std::deque<ServerPeer> servers;
  std::deque<ServerPeer> peers;
};

// JSON object text with member names in sorted order.
std::string EncodeSorted(const nlohmann::json& object);

// Decodes the download answer over the request members: a member the answer omits keeps the
// request's value. An answer that lacks a required member or holds a wrong type is rejected
// as a whole, so nothing of it is applied. When "Error" is non-empty only it is checked.
// The body is read as a stream of events straight into the records, never as a document tree:
// a decode holds less than the body's own size beside it (download_decode.cpp).
Result<DownloadAnswer> DecodeDownloadAnswer(const nlohmann::json& request, std::string_view body);

// Checks a decoded login answer: "Error" must be text, and unless auth_only is set a
// successful answer must carry "Username" and "AuthToken" as text.
Status CheckLoginAnswer(const nlohmann::json& answer, bool auth_only);
// The login answer body as a checked JSON object.
Result<nlohmann::json> DecodeLoginAnswer(std::string_view body, bool auth_only);

// True when t is non-zero and at most kAliveWindow before now.
bool IsRecent(std::optional<TimePoint> t, TimePoint now);

// An active relay assignment taken from the configuration.
struct RelayAssignment {
  std::string node, subnet;
  bool active = false;
};

// The allowed IPs configured for a mesh peer: its own, plus the subnets of active relay
// assignments that name it, plus the mesh network when it is a relay host. A peer that the hub
// hears but this node does not gets none: it is reached through a relay host instead.
std::string PeerAllowedIPs(const ServerPeer& peer, const std::vector<RelayAssignment>& relays,
                           const std::string& own_network, bool alive_here, bool alive_at_hub);

// The endpoint to use for a peer found on the LAN: its LAN endpoint, or its LAN address with
// the port of its public endpoint, or the endpoint unchanged.
std::string LocalPeerEndpoint(const std::string& local_endpoint, const std::string& local_ip,
                              const std::string& public_endpoint, const std::string& endpoint);

}  // namespace tavrolin::daemon
