// JSON helpers shared by the record codecs: the files' exact text form and a decoder that, like
// the documents' original reader, applies every field it can and reports the first mismatch.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/timefmt.h"
#include "models/json_events.h"

namespace tavrolin::models {

using ojson = nlohmann::ordered_json;

// Dumps with the given indent (-1: compact), invalid UTF-8 replaced, and "<", ">", "&",
// U+2028 and U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029.
std::string DumpJSON(const ojson& j, int indent);
std::string DumpJSON(const nlohmann::json& j, int indent);

// Decodes values into existing fields. Keys are matched exactly, else ignoring case; unknown keys
// are ignored; JSON null leaves a field as it is (and empties a list or map). A value of the wrong
// type leaves its field alone and is remembered as the first error; decoding continues.
class Decoder {
 public:
  template <class J>
  void String(const J& v, std::string& out, std::string_view field);
  template <class J>
  void Bool(const J& v, bool& out, std::string_view field);
  template <class J>
  void Int(const J& v, int& out, std::string_view field);
  template <class J>
  void Int64(const J& v, int64_t& out, std::string_view field);
  template <class J>
  void Time(const J& v, timefmt::Time& out, std::string_view field);

  void Fail(std::string_view json_kind, std::string_view field, std::string_view go_type);
  void FailText(std::string text);
  bool ok() const { return !error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  Status status() const { return error_ ? Status(Error(*error_)) : Ok(); }

 private:
  std::optional<std::string> error_;
};

// Kind word of a JSON value for error texts: "string", "number", "bool", "array", "object".
template <class J>
std::string_view JsonKind(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// An exception's text without the library's "[json.exception.…] " prefix.
std::string JsonErrorText(const std::exception& e);

// Case-insensitive ASCII comparison of a key with a field name.
bool KeyMatches(std::string_view key, std::string_view name);

template <class J>
void Decoder::String(const J& v, std::string& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) return Fail(JsonKind(v), field, "string");
  out = v.template get<std::string>();
}
template <class J>
void Decoder::Bool(const J& v, bool& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return Fail(JsonKind(v), field, "bool");
  out = v.template get<bool>();
}
template <class J>
void Decoder::Int(const J& v, int& out, std::string_view field) {
  if (v.is_null()) return;
  int64_t wide = out;
  Int64(v, wide, field);
  if (wide < INT32_MIN || wide > INT32_MAX) return Fail("number", field, "int");
  out = static_cast<int>(wide);
}
template <class J>
void Decoder::Int64(const J& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail("number", field, "int64");
    out = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.template get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return Fail("number", field, "int");
    out = static_cast<int64_t>(d);
  } else {
    Fail(JsonKind(v), field, "int");
  }
}
template <class J>
void Decoder::Time(const J& v, timefmt::Time& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) return Fail(JsonKind(v), field, "time");
  Result<timefmt::Time> t = timefmt::ParseRFC3339(v.template get<std::string>());
  if (!t.ok()) return FailText(t.error().message());
  out = *t;
}

// nlohmann's from_json contract over a Decoder: decode as far as possible, then throw the first
// mismatch as nlohmann::json::type_error.
template <class J, class T>
void FromJsonThrowing(const J& j, T& v) {
  Decoder d;
  DecodeInto(j, v, d);
  if (!d.ok()) throw nlohmann::json::type_error::create(302, *d.error(), nullptr);
}

// The JSON functions of a record: nlohmann conversions (the RPC codec reuses them) and
// DecodeInto, which decodes over the target's current values into a caller's Decoder.
#define TAVROLIN_MODELS_JSON(T)                                       \
  void to_json(nlohmann::json& j, const T& v);                        \
  void to_json(nlohmann::ordered_json& j, const T& v);                \
  void from_json(const nlohmann::json& j, T& v);                      \
  void from_json(const nlohmann::ordered_json& j, T& v);              \
  void DecodeInto(const nlohmann::json& j, T& v, Decoder& d);         \
  void DecodeInto(const nlohmann::ordered_json& j, T& v, Decoder& d); \
  void WriteJSON(jsonw::Writer& w, const T& v);                       \
  std::unique_ptr<events::RecordFrame<T>> NewFrame(const T*);

// Defines them in a codec file from its EncodeT<J>(v), DecodeT(j, v, d) and TableOf(&v).
// WriteJSON writes the text nlohmann::json(v) would dump (sorted keys), without the tree;
// NewFrame gives a frame that decodes the record's object from parser events.
#define TAVROLIN_MODELS_JSON_DEFINE(T)                                 \
  void to_json(nlohmann::json& j, const T& v) {                        \
    j = EncodeT<nlohmann::json>(v);                                    \
  }                                                                    \
  void to_json(nlohmann::ordered_json& j, const T& v) {                \
    j = EncodeT<nlohmann::ordered_json>(v);                            \
  }                                                                    \
  void from_json(const nlohmann::json& j, T& v) {                      \
    FromJsonThrowing(j, v);                                            \
  }                                                                    \
  void from_json(const nlohmann::ordered_json& j, T& v) {              \
    FromJsonThrowing(j, v);                                            \
  }                                                                    \
  void DecodeInto(const nlohmann::json& j, T& v, Decoder& d) {         \
    DecodeT(j, v, d);                                                  \
  }                                                                    \
  void DecodeInto(const nlohmann::ordered_json& j, T& v, Decoder& d) { \
    DecodeT(j, v, d);                                                  \
  }                                                                    \
  void WriteJSON(jsonw::Writer& w, const T& v) {                       \
    fields::WriteFields(w, v, TableOf(&v));                            \
  }                                                                    \
  std::unique_ptr<events::RecordFrame<T>> NewFrame(const T* v) {       \
    return fields::MakeFrame(TableOf(v));                              \
  }

// Times in the files' form (RFC 3339, fraction trailing zeros dropped; zero time in UTC).
inline std::string TimeText(timefmt::Time t) {
  return timefmt::FormatRFC3339Nano(t);
}

}  // namespace tavrolin::models
