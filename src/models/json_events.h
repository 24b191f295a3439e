// Records decoded from parser events instead of a document tree. A large answer (a mesh of
// thousands of peers) costs a tree several times its text and a second walk over it; here the
// parser's events go straight to the member they fill, through the same field tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrolin::models {

class Decoder;

namespace events {

// The type names nlohmann's SAX interface declares its calls with; an event handler derives
// from it.
struct SaxTypes {
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;
};

// One scalar event, read through the same calls as a nlohmann::json value so that the field
// kinds' Decode functions take it unchanged. A container stands for an array or object whose
// contents go elsewhere (only its kind is known).
class Scalar {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  static Scalar Null() { return Scalar(Kind::Null); }
  static Scalar Bool(bool b) {
    Scalar s(Kind::Bool);
    s.b_ = b;
    return s;
  }
  static Scalar Int(int64_t i) {
    Scalar s(Kind::Int);
    s.i_ = i;
    return s;
  }
  static Scalar Uint(uint64_t u) {
    Scalar s(Kind::Uint);
    s.u_ = u;
    return s;
  }
  static Scalar Float(double f) {
    Scalar s(Kind::Float);
    s.f_ = f;
    return s;
  }
  // The text is moved out by get<std::string>(): read it once.
  static Scalar String(std::string& text) {
    Scalar s(Kind::String);
    s.s_ = &text;
    return s;
  }
  static Scalar Container(bool object) { return Scalar(object ? Kind::Object : Kind::Array); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_boolean() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float; }
  bool is_number_integer() const { return kind_ == Kind::Int || kind_ == Kind::Uint; }
  bool is_number_unsigned() const { return kind_ == Kind::Uint; }
  bool is_number_float() const { return kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // The conversions nlohmann::json makes for the same value.
  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::move(*s_);
    } else if constexpr (std::is_same_v<T, bool>) {
      return b_;
    } else {
      switch (kind_) {
        case Kind::Int:
          return static_cast<T>(i_);
        case Kind::Uint:
          return static_cast<T>(u_);
        case Kind::Float:
          return static_cast<T>(f_);
        default:
          return T{};
      }
    }
  }

  // The value as a tree node (containers come out empty).
  nlohmann::json ToJson() const;

 private:
  explicit Scalar(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string* s_ = nullptr;
};

// Takes the events inside one array or object (or, for a root, the one value at the top).
class Frame {
 public:
  virtual ~Frame() = default;
  // A key of this object.
  virtual void Key(std::string& key, Decoder& d) = 0;
  // A scalar at the next position.
  virtual void Value(Scalar& v, Decoder& d) = 0;
  // An array or object begins at the next position: the frame for its contents, or nullptr to
  // skip them.
  virtual Frame* Open(bool object, Decoder& d) = 0;
  // This frame's own array or object ended.
  virtual void End(Decoder& d) = 0;
};

// A frame for the members of one record, pointed at a record before its object opens.
template <class Rec>
class RecordFrame : public Frame {
 public:
  void Bind(Rec& x) { x_ = &x; }
  void End(Decoder&) override {}

 protected:
  Rec* x_ = nullptr;
};

// Gathers one array or object into a tree, for kinds that only decode from one. Finish gets the
// tree when it closes.
class TreeFrame final : public Frame {
 public:
  using Finish = std::function<void(const nlohmann::json&, Decoder&)>;
  void Start(bool object, Finish finish);
  void Key(std::string& key, Decoder& d) override;
  void Value(Scalar& v, Decoder& d) override;
  Frame* Open(bool object, Decoder& d) override;
  void End(Decoder& d) override;

 private:
  nlohmann::json& Place(nlohmann::json v);

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
  Finish finish_;
};

// Frame held by a parent for its children: reused while it is of type F, replaced otherwise.
template <class F, class... Args>
F* Reuse(std::unique_ptr<Frame>& slot, Args&&... args) {
  if (auto* f = dynamic_cast<F*>(slot.get())) return f;
  auto made = std::make_unique<F>(std::forward<Args>(args)...);
  F* f = made.get();
  slot = std::move(made);
  return f;
}

enum class Parsed {
  kOk,
  kInvalid,    // not JSON, or a frame's Decoder failed (the first error is in the Decoder)
  kUnsorted,   // an object read member by member had keys out of order, or twice
  kUnhandled,  // our own reader does not read this text: parse it again with fresh frames
};

enum class Reader {
  kParser,  // nlohmann's: reads anything
  kOwn,     // json_scan.h: faster on text as our writers give it, kUnhandled for the rest
};

// Feeds the events of text to root, which takes the value at the top. With sorted_keys, every
// object that is not skipped must have its keys in strictly ascending byte order (the order a
// tree holds them in); otherwise the parse stops with kUnsorted.
Parsed Parse(std::string_view text, Frame& root, Decoder& d, bool sorted_keys,
             Reader reader = Reader::kParser);

}  // namespace events
}  // namespace tavrolin::models
