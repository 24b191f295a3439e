// The download answer read as a stream of parser events straight into the records. A document
// tree of a large mesh costs several times the body; here each list entry is gathered into a
// few reused strings, checked when its object closes and kept only as one compact record.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/server_api.h"
#include "models/json_events.h"
#include "models/json_scan.h"

namespace tavrolin::daemon {

using nlohmann::json;

namespace {

// One member's value, as far as the checks need to know it.
struct Slot {
  enum Kind : uint8_t { kAbsent, kNull, kText, kTrue, kFalse, kOther };
  Kind kind = kAbsent;
  std::string text;

  void SetText(std::string_view v) {
    kind = kText;
    text.assign(v);
  }
  void Set(Kind k) {
    kind = k;
    text.clear();
  }
  void From(const json& v) {
    if (v.is_string()) return SetText(v.get_ref<const std::string&>());
    if (v.is_boolean()) return Set(v.get<bool>() ? kTrue : kFalse);
    Set(v.is_null() ? kNull : kOther);
  }
  // true/false, or the text "true"; anything else is false.
  bool Flag() const { return kind == kTrue || (kind == kText && text == "true"); }
  std::string_view OptionalText() const { return kind == kText ? std::string_view(text) : ""; }
};

Status RequireText(const Slot& s, std::string_view where, std::string_view key) {
  if (s.kind == Slot::kAbsent) return Errorf("%smember %q is missing", where, key);
  if (s.kind != Slot::kText) return Errorf("%smember %q is not text", where, key);
  return Ok();
}

// Members of a list entry: the record's fields, then the flag.
constexpr int kRelay = ServerPeer::kFieldCount;
constexpr int kEntrySlots = kRelay + 1;
constexpr std::string_view kEntryKeys[kEntrySlots] = {
    "Name",       "Description", "NodeID",        "GUID",           "PrivateDNS", "MACs",
    "SecureIP",   "LocalIP",     "LocalEndpoint", "PublicEndpoint", "Endpoint",   "PublicKey",
    "AllowedIPs", "Keepalive",   "NodeType",      "LastHandshake",  "Relay"};

// Required text members in the order they are checked (the first one wrong is named).
constexpr ServerPeer::Field kServerRequired[] = {
    ServerPeer::kName,       ServerPeer::kDescription, ServerPeer::kNodeID,   ServerPeer::kPrivateDNS,
    ServerPeer::kMACs,       ServerPeer::kEndpoint,    ServerPeer::kSecureIP, ServerPeer::kPublicKey,
    ServerPeer::kAllowedIPs, ServerPeer::kKeepalive};
constexpr ServerPeer::Field kPeerRequired[] = {
    ServerPeer::kName,     ServerPeer::kDescription, ServerPeer::kNodeID,        ServerPeer::kPrivateDNS,
    ServerPeer::kSecureIP, ServerPeer::kLocalIP,     ServerPeer::kLocalEndpoint, ServerPeer::kPublicEndpoint,
    ServerPeer::kEndpoint, ServerPeer::kPublicKey,   ServerPeer::kAllowedIPs,    ServerPeer::kKeepalive};

int EntrySlot(std::string_view key) {
  for (int i = 0; i < kEntrySlots; ++i) {
    if (kEntryKeys[i] == key) return i;
  }
  return -1;
}

// One of the two lists, filled entry by entry. After the first bad entry the rest are only
// counted: the answer is refused anyway, and that entry names the fault.
class List {
 public:
  List(const char* key, bool mesh) : key_(key), mesh_(mesh) {}

  const char* key() const { return key_; }
  // The member (again): what an earlier one gathered is dropped, as a later duplicate wins.
  void BeginArray() { Reset(kArray); }
  void NotAnArray(bool null) { Reset(null ? kMissing : kNotArray); }
  Slot& Member(int slot) { return entry_[slot]; }
  void BeginEntry() {
    for (auto& s : entry_) s.Set(Slot::kAbsent);
  }
  void EndEntry() {
    size_t index = count_++;
    if (error_) return;
    std::string where = Sprintf("%s[%d]", key_, index);
    if (auto p = Read(where + ": ")) {
      items_.push_back(std::move(*p));
    } else {
      Fail(p.error());
    }
  }
  void NotAnObject() {
    size_t index = count_++;
    if (!error_) Fail(Errorf("%s[%d] is not an object", key_, index));
  }
  // The list as it was read, or why it is refused.
  Result<std::deque<ServerPeer>> Take() {
    if (state_ == kMissing) return Errorf("member %q is missing", key_);
    if (state_ == kNotArray) return Errorf("member %q is not an array", key_);
    if (error_) return *error_;
    return std::move(items_);
  }

 private:
  Result<ServerPeer> Read(const std::string& where) const {
    for (auto f : mesh_ ? std::span<const ServerPeer::Field>(kPeerRequired)
                        : std::span<const ServerPeer::Field>(kServerRequired)) {
      if (Status s = RequireText(entry_[f], where, kEntryKeys[f]); !s) return s.error();
    }
    const Slot& macs = entry_[ServerPeer::kMACs];
    if (mesh_ && macs.kind != Slot::kAbsent && macs.kind != Slot::kNull) {
      if (Status s = RequireText(macs, where, "MACs"); !s) return s.error();
    }
    std::string_view values[ServerPeer::kFieldCount];
    for (int f = 0; f < ServerPeer::kFieldCount; ++f) values[f] = entry_[f].OptionalText();
    if (!mesh_) {
      // A hub server has no LAN side, no registration and no hub handshake.
      for (auto f : {ServerPeer::kGUID, ServerPeer::kLocalIP, ServerPeer::kLocalEndpoint,
                     ServerPeer::kPublicEndpoint, ServerPeer::kLastHandshake})
        values[f] = "";
    }
    bool handshake = mesh_ && entry_[ServerPeer::kLastHandshake].kind == Slot::kText;
    return ServerPeer(values, mesh_ && entry_[kRelay].Flag(), handshake);
  }
  enum State { kMissing, kArray, kNotArray };

  void Reset(State state) {
    state_ = state;
    items_.clear();
    error_.reset();
    count_ = 0;
  }
  void Fail(Error e) {
    error_ = std::move(e);
    items_.clear();
  }

  const char* key_;
  bool mesh_;
  State state_ = kMissing;
  std::deque<ServerPeer> items_;
  std::optional<Error> error_;
  size_t count_ = 0;
  Slot entry_[kEntrySlots];
};

// The answer's own members that are read, in the order they are checked.
enum Top : int {
  kError,
  kAccountID,
  kAuthToken,
  kPlan,
  kNodeID,
  kNodeName,
  kSecureIP,
  kDNS,
  kPrivateDNS,
  kPublicDNS,
  kPublicIP,
  kAllowedIPs,
  kNetwork,
  kRelayFlag,
  kRemoteGateway,
  kTopCount
};
constexpr std::string_view kTopKeys[kTopCount] = {"Error",
                                                  "AccountID",
                                                  "AuthToken",
                                                  "Plan",
                                                  "NodeID",
                                                  "NodeName",
                                                  "Wireguard.SecureIP",
                                                  "Wireguard.DNS",
                                                  "Wireguard.PrivateDNS",
                                                  "Wireguard.PublicDNS",
                                                  "Wireguard.PublicIP",
                                                  "Wireguard.AllowedIPs",
                                                  "Wireguard.Network",
                                                  "Wireguard.Relay",
                                                  "Wireguard.RemoteGateway"};

// Parser events of the whole answer. Nesting below the levels that are read is skipped by
// depth alone.
class Events : public models::events::SaxTypes {
 public:
  Slot top[kTopCount];
  List servers{"Wireguard.Servers", false};
  List peers{"Wireguard.Peers", true};
  bool not_object = false;

  bool null() { return Scalar(Slot::kNull, {}); }
  bool boolean(bool v) { return Scalar(v ? Slot::kTrue : Slot::kFalse, {}); }
  bool number_integer(number_integer_t) { return Scalar(Slot::kOther, {}); }
  bool number_unsigned(number_unsigned_t) { return Scalar(Slot::kOther, {}); }
  bool number_float(number_float_t, const string_t&) { return Scalar(Slot::kOther, {}); }
  bool string(string_t& v) { return Scalar(Slot::kText, v); }
  bool binary(binary_t&) { return Scalar(Slot::kOther, {}); }

  bool start_object(std::size_t) {
    if (skip_ > 0 || !Open(true)) ++skip_;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0 || !Open(false)) ++skip_;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
    } else if (level_ == kEntry) {
      list_->EndEntry();
      level_ = kInList;
    } else {
      level_ = kDone;
    }
    return true;
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
    } else {
      level_ = kInTop;
      list_ = nullptr;
    }
    return true;
  }
  bool key(string_t& k) {
    if (skip_ > 0) return true;
    target_ = -1;
    if (level_ == kInTop) {
      list_ = nullptr;
      for (int i = 0; i < kTopCount; ++i) {
        if (kTopKeys[i] == k) target_ = i;
      }
      if (k == servers.key()) list_ = &servers;
      if (k == peers.key()) list_ = &peers;
    } else if (level_ == kEntry) {
      target_ = EntrySlot(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum Level { kStart, kInTop, kInList, kEntry, kDone };

  bool Scalar(Slot::Kind kind, std::string_view text) {
    if (skip_ > 0) return true;
    switch (level_) {
      case kStart:
        not_object = true;
        level_ = kDone;
        break;
      case kInTop:
        if (list_ != nullptr) {
          list_->NotAnArray(kind == Slot::kNull);
        } else if (target_ >= 0) {
          Put(top[target_], kind, text);
        }
        break;
      case kInList:
        list_->NotAnObject();
        break;
      case kEntry:
        if (target_ >= 0) Put(list_->Member(target_), kind, text);
        break;
      case kDone:
        break;
    }
    return true;
  }
  static void Put(Slot& s, Slot::Kind kind, std::string_view text) {
    if (kind == Slot::kText) return s.SetText(text);
    s.Set(kind);
  }
  // A nested value begins; false when it is not read member by member (then it is skipped).
  bool Open(bool object) {
    switch (level_) {
      case kStart:
        level_ = kDone;
        not_object = !object;
        if (object) level_ = kInTop;
        return object;
      case kInTop:
        if (list_ != nullptr) {
          if (!object) {
            list_->BeginArray();
            level_ = kInList;
            return true;
          }
          list_->NotAnArray(false);
          return false;
        }
        if (target_ >= 0) top[target_].Set(Slot::kOther);
        return false;
      case kInList:
        if (!object) {
          list_->NotAnObject();
          return false;
        }
        list_->BeginEntry();
        level_ = kEntry;
        return true;
      case kEntry:
        if (target_ >= 0) list_->Member(target_).Set(Slot::kOther);
        return false;
      case kDone:
        return false;
    }
    return false;
  }

  Level level_ = kStart;
  int skip_ = 0;
  int target_ = -1;
  List* list_ = nullptr;
};

// Members the request carried and the answer may leave out.
void Seed(Events& e, const json& request) {
  if (!request.is_object()) return;
  for (int i = 0; i < kTopCount; ++i) {
    if (auto it = request.find(kTopKeys[i]); it != request.end()) e.top[i].From(*it);
  }
  for (List* list : {&e.servers, &e.peers}) {
    auto it = request.find(list->key());
    if (it == request.end()) continue;
    if (!it->is_array()) {
      list->NotAnArray(it->is_null());
      continue;
    }
    list->BeginArray();
    for (const json& entry : *it) {
      if (!entry.is_object()) {
        list->NotAnObject();
        continue;
      }
      list->BeginEntry();
      for (const auto& [k, v] : entry.items()) {
        if (int slot = EntrySlot(k); slot >= 0) list->Member(slot).From(v);
      }
      list->EndEntry();
    }
  }
}

#define TAV_TRY(expr)           \
  do {                          \
    auto _s = (expr);           \
    if (!_s) return _s.error(); \
  } while (0)

Status Take(Slot& s, Top key, std::string& out) {
  TAV_TRY(RequireText(s, "", kTopKeys[key]));
  out = std::move(s.text);
  return Ok();
}

// Our own event reader first (the body as servers write it); what it leaves, nlohmann's parser
// reads again from the start into fresh events, and decides.
bool ReadEvents(const json& request, std::string_view body, std::optional<Events>& e) {
  using models::events::Scanned;
  e.emplace();
  Seed(*e, request);
  const Scanned s = models::events::Scan(body, *e);
  if (s != Scanned::kUnhandled) return s == Scanned::kOk;
  e.emplace();
  Seed(*e, request);
  return json::sax_parse(body.begin(), body.end(), &*e);
}

}  // namespace

Result<DownloadAnswer> DecodeDownloadAnswer(const json& request, std::string_view body) {
  std::optional<Events> events;
  if (!ReadEvents(request, body, events)) return Error("invalid JSON");
  Events& e = *events;
  if (e.not_object) return Error("the answer is not a JSON object");

  Slot* t = e.top;
  DownloadAnswer a;
  if (t[kError].kind != Slot::kAbsent && t[kError].kind != Slot::kNull)
    TAV_TRY(Take(t[kError], kError, a.error));
  if (!a.error.empty()) return a;

  TAV_TRY(Take(t[kAccountID], kAccountID, a.account_id));
  TAV_TRY(Take(t[kAuthToken], kAuthToken, a.auth_token));
  a.plan = t[kPlan].OptionalText();
  TAV_TRY(Take(t[kNodeID], kNodeID, a.node_id));
  if (!a.node_id.empty()) {
    TAV_TRY(Take(t[kNodeName], kNodeName, a.node_name));
    TAV_TRY(Take(t[kSecureIP], kSecureIP, a.secure_ip));
    TAV_TRY(Take(t[kDNS], kDNS, a.dns));
    TAV_TRY(Take(t[kPrivateDNS], kPrivateDNS, a.private_dns));
    TAV_TRY(Take(t[kPublicDNS], kPublicDNS, a.public_dns));
    TAV_TRY(Take(t[kPublicIP], kPublicIP, a.public_ip));
    TAV_TRY(Take(t[kAllowedIPs], kAllowedIPs, a.allowed_ips));
    TAV_TRY(Take(t[kNetwork], kNetwork, a.network));
    a.relay_host = t[kRelayFlag].Flag();
    TAV_TRY(Take(t[kRemoteGateway], kRemoteGateway, a.remote_gateway));
  }
  auto servers = e.servers.Take();
  if (!servers) return servers.error();
  auto peers = e.peers.Take();
  if (!peers) return peers.error();
  a.servers = std::move(*servers);
  a.peers = std::move(*peers);
  return a;
}

}  // namespace tavrolin::daemon
