#include "daemon/server_api.h"

#include <cctype>

namespace tavrolin::daemon {

using nlohmann::json;

ServerPeer::ServerPeer(const std::string_view (&values)[kFieldCount], bool relay, bool has_last_handshake)
    : relay_host(relay), has_last_handshake_(has_last_handshake) {
  size_t size = 0;
  for (auto v : values) size += v.size();
  text_.reserve(size);
  for (int f = 0; f < kFieldCount; ++f) {
    text_ += values[f];
    end_[f] = static_cast<uint32_t>(text_.size());
  }
}

void ServerPeer::Set(Field f, std::string_view value) {
  std::string_view values[kFieldCount];
  std::string old = text_;
  for (int i = 0; i < kFieldCount; ++i) {
    uint32_t begin = i == 0 ? 0 : end_[i - 1];
    values[i] = i == f ? value : std::string_view(old).substr(begin, end_[i] - begin);
  }
  *this = ServerPeer(values, relay_host, has_last_handshake_ || f == kLastHandshake);
}

std::string EncodeSorted(const json& object) {
  // nlohmann::json keeps object members in a sorted map.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Reads the members of one object into strings, checking presence and type.
class Reader {
 public:
  Reader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Status Text(const char* key, std::string& out) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return Errorf("%smember %q is missing", where_, key);
    if (!it->is_string()) return Errorf("%smember %q is not text", where_, key);
    out = it->get<std::string>();
    return Ok();
  }

 private:
  const json& obj_;
  std::string where_;
};

#define TAV_TRY(expr)           \
  do {                          \
    auto _s = (expr);           \
    if (!_s) return _s.error(); \
  } while (0)

}  // namespace

Status CheckLoginAnswer(const json& answer, bool auth_only) {
  if (!answer.is_object()) return Error("the answer is not a JSON object");
  Reader r(answer, "");
  std::string error, s;
  TAV_TRY(r.Text("Error", error));
  if (auth_only || !error.empty()) return Ok();
  TAV_TRY(r.Text("Username", s));
  TAV_TRY(r.Text("AuthToken", s));
  return Ok();
}

Result<json> DecodeLoginAnswer(std::string_view body, bool auth_only) {
  json decoded = json::parse(body, nullptr, false);
  if (decoded.is_discarded()) return Error("invalid character in the login answer: not JSON");
  if (!decoded.is_object()) return Error("the login answer is not a JSON object");
  if (Status s = CheckLoginAnswer(decoded, auth_only); !s) return s.error();
  return decoded;
}

bool IsRecent(std::optional<TimePoint> t, TimePoint now) {
  if (!t || t->time_since_epoch().count() == 0) return false;
  return now - *t <= kAliveWindow;
}

std::string PeerAllowedIPs(const ServerPeer& peer, const std::vector<RelayAssignment>& relays,
                           const std::string& own_network, bool alive_here, bool alive_at_hub) {
  std::vector<std::string> list{std::string(peer.allowed_ips())};
  for (const auto& r : relays) {
    if (r.node == peer.private_dns() && r.active) list.push_back(r.subnet);
  }
  bool needs_relay = alive_at_hub && !alive_here;
  if (peer.relay_host) {
    list.push_back(own_network);
  } else if (needs_relay) {
    return "";
  }
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += list[i];
  }
  return out;
}

std::string LocalPeerEndpoint(const std::string& local_endpoint, const std::string& local_ip,
                              const std::string& public_endpoint, const std::string& endpoint) {
  if (!local_endpoint.empty()) return local_endpoint;
  auto colon = public_endpoint.find(':');
  if (public_endpoint.empty() || colon == std::string::npos) return endpoint;
  auto next = public_endpoint.find(':', colon + 1);
  std::string port =
      public_endpoint.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return local_ip + ":" + port;
}

}  // namespace tavrolin::daemon
