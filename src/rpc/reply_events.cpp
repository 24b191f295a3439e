// Answers decoded from parser events: values are built as they are read and records go straight
// into their members through the field tables, with no document tree in between. Only answers
// as the agent writes them are read here; anything else (keys out of order or twice, a malformed
// value, a type without an events decoder) is left to the tree reading, which decides the result
// and the error text, so both readings always agree.
#include "rpc/reply_events.h"

#include "models/json_codec.h"
#include "rpc/registry.h"

namespace tavrolin::rpc {
namespace {

using models::Decoder;
using models::events::Frame;
using models::events::Scalar;

constexpr const char* kTypeKey = "$type";

// The answer is not one this reader takes: the tree reading decides.
void Odd(Decoder& d) {
  d.FailText("rpc: read through the tree");
}

void PutScalar(Scalar& v, Value& out, int depth, Decoder& d) {
  if (depth > kMaxDepth) return Odd(d);
  switch (v.kind()) {
    case Scalar::Kind::Null:
      out = Value();
      return;
    case Scalar::Kind::Bool:
      out = Value(v.get<bool>());
      return;
    case Scalar::Kind::Int:
      out = Value(static_cast<long long>(v.get<int64_t>()));
      return;
    case Scalar::Kind::Uint:
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Odd(d);
      out = Value(static_cast<long long>(v.get<uint64_t>()));
      return;
    case Scalar::Kind::Float:
      out = Value(v.get<double>());
      return;
    case Scalar::Kind::String:
      out = Value(v.get<std::string>());
      return;
    default:
      return Odd(d);
  }
}

Frame* OpenValue(bool object, Value& out, int depth, Decoder& d, std::unique_ptr<Frame>& child);

// A plain list; the value is set when it closes.
class ListFrame final : public Frame {
 public:
  void Bind(rpc::Value& out, int depth) {
    out_ = &out;
    depth_ = depth;
    items_.clear();
  }
  void Key(std::string&, Decoder& d) override { Odd(d); }
  void Value(Scalar& v, Decoder& d) override { PutScalar(v, items_.emplace_back(), depth_ + 1, d); }
  Frame* Open(bool object, Decoder& d) override {
    return OpenValue(object, items_.emplace_back(), depth_ + 1, d, child_);
  }
  void End(Decoder&) override { *out_ = rpc::Value(std::move(items_)); }

 private:
  rpc::Value* out_ = nullptr;
  int depth_ = 0;
  List items_;
  std::unique_ptr<Frame> child_;
};

// An object: a plain map, or {"$type": …, "value": …} with "$type" first (sorted keys put it
// there). A tagged map's own contents are plain: "$type" is an ordinary key inside it.
class ObjectFrame final : public Frame {
 public:
  void Bind(rpc::Value& out, int depth, bool plain) {
    out_ = &out;
    depth_ = depth;
    plain_ = plain;
    state_ = kFirst;
    map_.clear();
    target_.reset();
  }
  void Key(std::string& key, Decoder& d) override {
    switch (state_) {
      case kFirst:
      case kMap:
        if (!plain_ && key == kTypeKey) {
          if (state_ == kMap) return Odd(d);
          state_ = kType;
          return;
        }
        state_ = kMap;
        key_ = std::move(key);
        return;
      case kAfterType:
        if (key != "value") return Odd(d);
        state_ = kValue;
        return;
      default:
        return Odd(d);
    }
  }
  void Value(Scalar& v, Decoder& d) override {
    if (state_ == kMap) return PutScalar(v, map_[key_], depth_ + 1, d);
    if (state_ == kType) return SetType(v, d);
    if (state_ != kValue) return Odd(d);
    state_ = kDone;
    if (target_) return target_->frame().Value(v, d);
    if (type_ != "time" || !v.is_string()) return Odd(d);
    auto t = ParseTime(v.get<std::string>());
    if (!t.ok()) return Odd(d);
    *out_ = rpc::Value(*t);
  }
  Frame* Open(bool object, Decoder& d) override {
    if (state_ == kMap) return OpenValue(object, map_[key_], depth_ + 1, d, child_);
    if (state_ != kValue) {
      Odd(d);
      return nullptr;
    }
    state_ = kDone;
    if (target_) return target_->frame().Open(object, d);
    // A tagged list or map: its elements sit one level below this object.
    if (type_ == "list" && !object) {
      auto* f = models::events::Reuse<ListFrame>(child_);
      f->Bind(*out_, depth_);
      return f;
    }
    if (type_ == "map" && object) {
      auto* f = models::events::Reuse<ObjectFrame>(child_);
      f->Bind(*out_, depth_, true);
      return f;
    }
    Odd(d);
    return nullptr;
  }
  void End(Decoder& d) override {
    if (state_ == kFirst || state_ == kMap) {
      *out_ = rpc::Value(std::move(map_));
    } else if (state_ != kDone) {
      Odd(d);
    } else if (target_) {
      *out_ = rpc::Value(Record{type_, std::make_shared<const std::any>(target_->Take())});
    }
  }

 private:
  enum State { kFirst, kMap, kType, kAfterType, kValue, kDone };

  void SetType(Scalar& v, Decoder& d) {
    if (!v.is_string()) return Odd(d);
    type_ = v.get<std::string>();
    state_ = kAfterType;
    if (type_ == "time" || type_ == "list" || type_ == "map") return;
    const TypeEntry* entry = FindType(type_);
    if (entry == nullptr || !entry->events) return Odd(d);
    target_ = entry->events();
  }

  rpc::Value* out_ = nullptr;
  int depth_ = 0;
  bool plain_ = false;
  State state_ = kFirst;
  std::string key_;
  std::string type_;
  Map map_;
  std::unique_ptr<EventTarget> target_;
  std::unique_ptr<Frame> child_;
};

Frame* OpenValue(bool object, Value& out, int depth, Decoder& d, std::unique_ptr<Frame>& child) {
  if (depth > kMaxDepth) {
    Odd(d);
    return nullptr;
  }
  if (object) {
    auto* f = models::events::Reuse<ObjectFrame>(child);
    f->Bind(out, depth, false);
    return f;
  }
  auto* f = models::events::Reuse<ListFrame>(child);
  f->Bind(out, depth);
  return f;
}

// The answer's own members: "error", "id" and "reply"; others are skipped.
class AnswerFrame final : public Frame {
 public:
  bool has_id = false;
  Response r;

  void Key(std::string& key, Decoder&) override {
    member_ = key == "id" ? kId : key == "error" ? kError : key == "reply" ? kReply : kOther;
  }
  void Value(Scalar& v, Decoder& d) override {
    switch (member_) {
      case kId:
        if (!v.is_number_unsigned()) return Odd(d);
        r.id = v.get<uint64_t>();
        has_id = true;
        return;
      case kError:
        if (!v.is_string()) return Odd(d);
        r.error = v.get<std::string>();
        return;
      case kReply:
        return PutScalar(v, r.reply, 0, d);
      case kOther:
        return;
    }
  }
  Frame* Open(bool object, Decoder& d) override {
    if (member_ == kOther) return nullptr;
    if (member_ != kReply) {
      Odd(d);
      return nullptr;
    }
    return OpenValue(object, r.reply, 0, d, child_);
  }
  void End(Decoder&) override {}

 private:
  enum Member { kId, kError, kReply, kOther };
  Member member_ = kOther;
  std::unique_ptr<Frame> child_;
};

// The top: the answer must be an object.
class TopFrame final : public Frame {
 public:
  AnswerFrame answer;
  bool opened = false;

  void Key(std::string&, Decoder& d) override { Odd(d); }
  void Value(Scalar&, Decoder& d) override { Odd(d); }
  Frame* Open(bool object, Decoder& d) override {
    if (!object) {
      Odd(d);
      return nullptr;
    }
    opened = true;
    return &answer;
  }
  void End(Decoder&) override {}
};

}  // namespace

std::optional<Response> DecodeResponseEvents(std::string_view payload) {
  using models::events::Parsed;
  using models::events::Reader;
  auto top = std::make_unique<TopFrame>();
  auto d = std::make_unique<Decoder>();
  Parsed parsed = models::events::Parse(payload, *top, *d, true, Reader::kOwn);
  if (parsed == Parsed::kUnhandled) {
    // Text our reader leaves alone (a fraction, a surrogate escape, bad input): nlohmann's
    // parser reads it into fresh frames.
    top = std::make_unique<TopFrame>();
    d = std::make_unique<Decoder>();
    parsed = models::events::Parse(payload, *top, *d, true, Reader::kParser);
  }
  if (parsed != Parsed::kOk) return std::nullopt;
  if (!top->opened || !top->answer.has_id) return std::nullopt;
  Response r = std::move(top->answer.r);
  // An error answer carries no reply, whatever else the message holds.
  if (r.error) r.reply = Value();
  return r;
}

}  // namespace tavrolin::rpc
