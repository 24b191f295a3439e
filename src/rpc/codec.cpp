#include "rpc/codec.h"

#include "rpc/registry.h"
#include "rpc/reply_events.h"

namespace tavrolin::rpc {
namespace {

using nlohmann::json;

constexpr const char* kTypeKey = "$type";

Result<Value> Decode(const json& j, int depth);

Result<Value> DecodeTagged(const json& j, int depth) {
  if (j.size() != 2 || !j.contains("value") || !j[kTypeKey].is_string()) {
    return Error("rpc: malformed typed value");
  }
  const std::string& type = j[kTypeKey].get_ref<const std::string&>();
  const json& v = j["value"];
  if (type == "time") {
    if (!v.is_string()) return Error("rpc: malformed time value");
    auto t = ParseTime(v.get_ref<const std::string&>());
    if (!t.ok()) return t.error();
    return Value(*t);
  }
  if (type == "list" || type == "map") {
    // Generic containers travel tagged only when a plain form would be ambiguous.
    if (type == "list" && !v.is_array()) return Error("rpc: malformed list value");
    if (type == "map" && !v.is_object()) return Error("rpc: malformed map value");
    if (type == "list") {
      List out;
      out.reserve(v.size());
      for (const auto& e : v) {
        auto d = Decode(e, depth + 1);
        if (!d.ok()) return d.error();
        out.push_back(std::move(*d));
      }
      return Value(std::move(out));
    }
    Map out;
    for (const auto& [k, e] : v.items()) {
      auto d = Decode(e, depth + 1);
      if (!d.ok()) return d.error();
      out.emplace(k, std::move(*d));
    }
    return Value(std::move(out));
  }
  const TypeEntry* entry = FindType(type);
  if (entry == nullptr) return Error("rpc: unknown type \"" + type + "\"");
  try {
    return Value(Record{type, std::make_shared<const std::any>(entry->decode(v))});
  } catch (const std::exception& e) {
    return Error("rpc: cannot decode " + type + ": " + e.what());
  }
}

Result<Value> Decode(const json& j, int depth) {
  if (depth > kMaxDepth) return Error("rpc: value nested too deeply");
  switch (j.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_integer:
      return Value(static_cast<long long>(j.get<int64_t>()));
    case json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Error("rpc: integer out of range");
      return Value(static_cast<long long>(u));
    }
    case json::value_t::number_float:
      return Value(j.get<double>());
    case json::value_t::string:
      return Value(j.get<std::string>());
    case json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& e : j) {
        auto d = Decode(e, depth + 1);
        if (!d.ok()) return d.error();
        out.push_back(std::move(*d));
      }
      return Value(std::move(out));
    }
    case json::value_t::object: {
      if (j.contains(kTypeKey)) return DecodeTagged(j, depth);
      Map out;
      for (const auto& [k, e] : j.items()) {
        auto d = Decode(e, depth + 1);
        if (!d.ok()) return d.error();
        out.emplace(k, std::move(*d));
      }
      return Value(std::move(out));
    }
    default:
      return Error("rpc: unsupported value");
  }
}

json EncodeMap(const Map& m) {
  json obj = json::object();
  for (const auto& [k, v] : m) obj[k] = EncodeValue(v);
  return obj;
}

Result<json> ParseObject(std::string_view payload) {
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("rpc: malformed message");
  return j;
}

Result<uint64_t> ParseId(const json& j) {
  auto it = j.find("id");
  if (it == j.end() || !it->is_number_unsigned()) {
    if (it != j.end() && it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
    return Error("rpc: message without a sequence number");
  }
  return it->get<uint64_t>();
}

}  // namespace

json EncodeValue(const Value& value) {
  switch (value.kind()) {
    case Kind::Nil:
      return nullptr;
    case Kind::Bool:
      return *value.AsBool();
    case Kind::Int:
      return *value.AsInt();
    case Kind::Float:
      return *value.AsFloat();
    case Kind::Text:
      return *value.TextPtr();
    case Kind::Time:
      return json{{kTypeKey, "time"}, {"value", FormatTime(*value.AsTime())}};
    case Kind::List: {
      json arr = json::array();
      for (const auto& e : *value.ListPtr()) arr.push_back(EncodeValue(e));
      return arr;
    }
    case Kind::Map: {
      const Map& m = *value.MapPtr();
      if (m.count(kTypeKey)) return json{{kTypeKey, "map"}, {"value", EncodeMap(m)}};
      return EncodeMap(m);
    }
    case Kind::Record: {
      const Record& r = *value.RecordPtr();
      const TypeEntry* entry = FindType(r.type);
      if (entry == nullptr) throw std::logic_error("rpc: type not registered: " + r.type);
      return json{{kTypeKey, r.type}, {"value", entry->encode(*r.data)}};
    }
  }
  return nullptr;
}

Result<Value> DecodeValue(const json& json) {
  return Decode(json, 0);
}

std::string FormatTime(Time t) {
  return timefmt::FormatRFC3339Nano(t, timefmt::Zone::UTC);
}

Result<Time> ParseTime(std::string_view text) {
  return timefmt::ParseRFC3339(text);
}

void WriteValue(jsonw::Writer& w, const Value& value) {
  switch (value.kind()) {
    case Kind::Nil:
      return w.Null();
    case Kind::Bool:
      return w.Bool(*value.AsBool());
    case Kind::Int:
      return w.Int(*value.AsInt());
    case Kind::Float:
      return w.Double(*value.AsFloat());
    case Kind::Text:
      return w.String(*value.TextPtr());
    case Kind::Time:
      w.BeginObject();
      w.Key(kTypeKey);
      w.String("time");
      w.Key("value");
      w.String(FormatTime(*value.AsTime()));
      return w.EndObject();
    case Kind::List:
      w.BeginArray();
      for (const auto& e : *value.ListPtr()) WriteValue(w, e);
      return w.EndArray();
    case Kind::Map: {
      const Map& m = *value.MapPtr();
      const bool tagged = m.count(kTypeKey) > 0;
      if (tagged) {
        w.BeginObject();
        w.Key(kTypeKey);
        w.String("map");
        w.Key("value");
      }
      w.BeginObject();  // std::map's order is nlohmann::json's
      for (const auto& [k, v] : m) {
        w.Key(k);
        WriteValue(w, v);
      }
      w.EndObject();
      if (tagged) w.EndObject();
      return;
    }
    case Kind::Record: {
      const Record& r = *value.RecordPtr();
      const TypeEntry* entry = FindType(r.type);
      if (entry == nullptr) throw std::logic_error("rpc: type not registered: " + r.type);
      w.BeginObject();
      w.Key(kTypeKey);
      w.String(r.type);
      w.Key("value");
      if (entry->write) {
        entry->write(w, *r.data);
      } else {
        w.Json(entry->encode(*r.data));
      }
      return w.EndObject();
    }
  }
  w.Null();
}

// Texts are written with invalid UTF-8 replaced so that a bad byte never fails a whole answer;
// keys come in nlohmann::json's sorted order, as the tree form wrote them.
std::string EncodeRequest(const Request& r) {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("args");
  WriteValue(w, r.args);
  w.Key("id");
  w.Uint(r.id);
  w.Key("method");
  w.String(r.method);
  w.EndObject();
  return w.Take();
}

Result<Request> DecodeRequest(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j.ok()) return j.error();
  auto id = ParseId(*j);
  if (!id.ok()) return id.error();
  auto m = j->find("method");
  if (m == j->end() || !m->is_string()) return Error("rpc: request without a method");
  Request r;
  r.id = *id;
  r.method = m->get<std::string>();
  auto a = j->find("args");
  if (a != j->end()) {
    auto v = DecodeValue(*a);
    if (v.ok()) {
      r.args = std::move(*v);
    } else {
      r.args_error = Errorf("rpc: cannot decode arguments of %s: %v", r.method, v.error());
    }
  }
  return r;
}

std::string EncodeResponse(const Response& r) {
  jsonw::Writer w;
  w.BeginObject();
  if (r.error) {
    w.Key("error");
    w.String(*r.error);
  }
  w.Key("id");
  w.Uint(r.id);
  if (!r.error) {
    w.Key("reply");
    WriteValue(w, r.reply);
  }
  w.EndObject();
  return w.Take();
}

Result<Response> DecodeResponse(std::string_view payload) {
  if (auto r = DecodeResponseEvents(payload)) return std::move(*r);
  return DecodeResponseTree(payload);
}

Result<Response> DecodeResponseTree(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j.ok()) return j.error();
  auto id = ParseId(*j);
  if (!id.ok()) return id.error();
  Response r;
  r.id = *id;
  if (auto e = j->find("error"); e != j->end()) {
    if (!e->is_string()) return Error("rpc: malformed error in answer");
    r.error = e->get<std::string>();
    return r;
  }
  if (auto rep = j->find("reply"); rep != j->end()) {
    auto v = DecodeValue(*rep);
    if (!v.ok()) {
      // The answer arrived but cannot be read: report it as this call's error.
      r.error = Errorf("rpc: cannot decode reply: %v", v.error()).message();
      return r;
    }
    r.reply = std::move(*v);
  }
  return r;
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

Result<uint32_t> ParseFrameLength(const unsigned char h[4], size_t max_frame) {
  const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  if (n == 0) return Error("rpc: empty frame");
  if (n > max_frame) return Errorf("rpc: frame of %d bytes exceeds the limit of %d", n, max_frame);
  return n;
}

Result<std::optional<std::string>> FrameReader::Next() {
  if (buf_.size() - pos_ < 4) return std::optional<std::string>();
  auto n = ParseFrameLength(reinterpret_cast<const unsigned char*>(buf_.data() + pos_), max_frame_);
  if (!n.ok()) return n.error();
  if (buf_.size() - pos_ - 4 < *n) return std::optional<std::string>();
  std::string payload = buf_.substr(pos_ + 4, *n);
  pos_ += 4 + *n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(payload));
}

}  // namespace tavrolin::rpc
