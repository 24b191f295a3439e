// One table per JSON record: each field's key, member and kind. Decoding and encoding both walk
// the same table, so a field cannot be added to one direction and forgotten in the other, and the
// table's order is the order of the keys in the written text.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "models/json_codec.h"
#include "models/text_visitor.h"

namespace tavrolin::models::fields {

// Kinds: how one member is read from and written to JSON. A kind is a type with
//   template <class J, class M> static void Decode(const J& v, M& m, Decoder& d, std::string_view label);
//   template <class J, class M> static J Encode(const M& m);
// where label names the field in error texts. Codecs may add their own.

// Text, bool, int, int64 and times (RFC 3339 text).
struct Plain {
  template <class J, class M>
  static void Decode(const J& v, M& m, Decoder& d, std::string_view label) {
    if constexpr (std::is_same_v<M, std::string>) {
      d.String(v, m, label);
    } else if constexpr (std::is_same_v<M, bool>) {
      d.Bool(v, m, label);
    } else if constexpr (std::is_same_v<M, int>) {
      d.Int(v, m, label);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      d.Int64(v, m, label);
    } else {
      static_assert(std::is_same_v<M, timefmt::Time>, "no plain kind for this member type");
      d.Time(v, m, label);
    }
  }
  template <class J, class M>
  static J Encode(const M& m) {
    if constexpr (std::is_same_v<M, timefmt::Time>) {
      return J(TimeText(m));
    } else {
      return J(m);
    }
  }
  template <class M>
  static void Write(jsonw::Writer& w, const M& m) {
    if constexpr (std::is_same_v<M, timefmt::Time>) {
      w.String(TimeText(m));
    } else if constexpr (std::is_same_v<M, std::string>) {
      w.String(m);
    } else if constexpr (std::is_same_v<M, bool>) {
      w.Bool(m);
    } else {
      w.Int(m);
    }
  }
};

// Text written as null when empty; null empties it.
struct TextOrNull {
  template <class J>
  static void Decode(const J& v, std::string& m, Decoder& d, std::string_view label) {
    if (v.is_null()) m.clear();
    d.String(v, m, label);
  }
  template <class J>
  static J Encode(const std::string& m) {
    return m.empty() ? J(nullptr) : J(m);
  }
  static void Write(jsonw::Writer& w, const std::string& m) {
    if (m.empty()) return w.Null();
    w.String(m);
  }
};

// A duration as whole nanoseconds.
struct Nanoseconds {
  template <class J>
  static void Decode(const J& v, std::chrono::nanoseconds& m, Decoder& d, std::string_view label) {
    int64_t ns = m.count();
    d.Int64(v, ns, label);
    m = std::chrono::nanoseconds(ns);
  }
  template <class J>
  static J Encode(const std::chrono::nanoseconds& m) {
    return J(m.count());
  }
  static void Write(jsonw::Writer& w, const std::chrono::nanoseconds& m) { w.Int(m.count()); }
};

// A record with its own JSON functions (DecodeInto and to_json), decoded over the current value.
struct Nested {
  template <class J, class M>
  static void Decode(const J& v, M& m, Decoder& d, std::string_view) {
    DecodeInto(v, m, d);
  }
  template <class J, class M>
  static J Encode(const M& m) {
    return J(m);
  }
  template <class M>
  static void Write(jsonw::Writer& w, const M& m) {
    WriteJSON(w, m);
  }
};

// The word for a list in the "cannot unmarshal" error text.
inline constexpr char kList[] = "list";
inline constexpr char kStringSlice[] = "[]string";

// A list of texts: null when empty; null empties it; an element of the wrong type is kept as "".
template <const char* Word = kList>
struct TextList {
  template <class J>
  static void Decode(const J& v, std::vector<std::string>& m, Decoder& d, std::string_view label) {
    if (v.is_null()) {
      m.clear();
      return;
    }
    if (!v.is_array()) return d.Fail(JsonKind(v), label, Word);
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      std::string s;
      d.String(e, s, label);
      items.push_back(std::move(s));
    }
    m = std::move(items);
  }
  template <class J>
  static J Encode(const std::vector<std::string>& m) {
    return m.empty() ? J(nullptr) : J(m);
  }
  static void Write(jsonw::Writer& w, const std::vector<std::string>& m) {
    if (m.empty()) return w.Null();
    w.BeginArray();
    for (const auto& e : m) w.String(e);
    w.EndArray();
  }
};

// A list of records with their own JSON functions: null when empty; null empties it; each
// element decodes over a default record.
struct RecordList {
  template <class J, class T>
  static void Decode(const J& v, std::vector<T>& m, Decoder& d, std::string_view label) {
    if (v.is_null()) {
      m.clear();
      return;
    }
    if (!v.is_array()) return d.Fail(JsonKind(v), label, "list");
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      DecodeInto(e, item, d);
      items.push_back(std::move(item));
    }
    m = std::move(items);
  }
  template <class J, class T>
  static J Encode(const std::vector<T>& m) {
    if (m.empty()) return J(nullptr);
    J arr = J::array();
    for (const T& item : m) arr.push_back(J(item));
    return arr;
  }
  template <class T>
  static void Write(jsonw::Writer& w, const std::vector<T>& m) {
    if (m.empty()) return w.Null();
    w.BeginArray();
    for (const T& item : m) WriteJSON(w, item);
    w.EndArray();
  }
};

// A map of records by name: null when empty; null empties it; decoded entries replace or add to
// those already there.
struct RecordMap {
  template <class J, class T>
  static void Decode(const J& v, std::map<std::string, T>& m, Decoder& d, std::string_view label) {
    if (v.is_null()) {
      m.clear();
      return;
    }
    if (!v.is_object()) return d.Fail(JsonKind(v), label, "map");
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item{};
      DecodeInto(it.value(), item, d);
      m[it.key()] = std::move(item);
    }
  }
  template <class J, class T>
  static J Encode(const std::map<std::string, T>& m) {
    if (m.empty()) return J(nullptr);
    J obj = J::object();
    for (const auto& [k, item] : m) obj[k] = J(item);
    return obj;
  }
  // std::map's order is nlohmann::json's.
  template <class T>
  static void Write(jsonw::Writer& w, const std::map<std::string, T>& m) {
    if (m.empty()) return w.Null();
    w.BeginObject();
    for (const auto& [k, item] : m) {
      w.Key(k);
      WriteJSON(w, item);
    }
    w.EndObject();
  }
};

// Any JSON value, kept as it is.
struct Raw {
  template <class J, class M>
  static void Decode(const J& v, M& m, Decoder&, std::string_view) {
    m = v;
  }
  template <class J, class M>
  static J Encode(const M& m) {
    return J(m);
  }
  template <class M>
  static void Write(jsonw::Writer& w, const M& m) {
    w.Json(nlohmann::json(m));
  }
};

template <class Kind, class Rec, class M>
struct Field {
  using KindType = Kind;
  std::string_view key;
  M Rec::*member;
  bool secret = false;  // a key, token or password: see BlankSecrets
};

// Marks a field as a secret: F("PrivateKey", &Wireguard::PrivateKey, kSecret).
struct SecretMark {};
inline constexpr SecretMark kSecret{};

// A field of the given kind (Plain when left out).
template <class Kind = Plain, class Rec, class M>
constexpr Field<Kind, Rec, M> F(std::string_view key, M Rec::*member) {
  return {key, member, false};
}
template <class Kind = Plain, class Rec, class M>
constexpr Field<Kind, Rec, M> F(std::string_view key, M Rec::*member, SecretMark) {
  static_assert(std::is_same_v<M, std::string>, "only text fields can be secrets");
  return {key, member, true};
}

template <class Rec, class... Fs>
struct Record {
  std::string_view name;  // in error texts: "Peer.Name", or the bare key when not dotted
  bool dotted;
  std::tuple<Fs...> fields;
};

// A record's table: its name in error texts and its fields in the order they are written.
template <class Rec, class... Fs>
constexpr Record<Rec, Fs...> Table(std::string_view name, Fs... fs) {
  return {name, true, {fs...}};
}
// The same with error texts that name the bare key.
template <class Rec, class... Fs>
constexpr Record<Rec, Fs...> UndottedTable(std::string_view name, Fs... fs) {
  return {name, false, {fs...}};
}

namespace detail {

// "Name.Key" in a buffer of the caller's, without allocating.
class Label {
 public:
  Label(std::string_view name, bool dotted, std::string_view key) {
    if (!dotted) {
      view_ = key;
      return;
    }
    const size_t n = std::min(name.size(), sizeof buf_ - 1);
    const size_t k = std::min(key.size(), sizeof buf_ - 1 - n);
    std::copy_n(name.data(), n, buf_);
    buf_[n] = '.';
    std::copy_n(key.data(), k, buf_ + n + 1);
    view_ = std::string_view(buf_, n + 1 + k);
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[128];
  std::string_view view_;
};

template <class J, class Rec, class Fd>
bool DecodeIfKey(const Fd& f, std::string_view key, const J& v, Rec& x, Decoder& d, std::string_view name,
                 bool dotted) {
  if (!KeyMatches(key, f.key)) return false;
  Fd::KindType::Decode(v, x.*(f.member), d, Label(name, dotted, f.key).view());
  return true;
}

}  // namespace detail

// Decodes every key of the object j into x: the first field whose key matches (exactly, else
// ignoring case) takes the value; unknown keys are ignored.
template <class J, class Rec, class... Fs>
void DecodeFields(const J& j, Rec& x, Decoder& d, const Record<Rec, Fs...>& t) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const J& v = it.value();
    std::apply([&](const auto&... f) { (detail::DecodeIfKey(f, key, v, x, d, t.name, t.dotted) || ...); },
               t.fields);
  }
}

// DecodeFields for a value that may be null (nothing changes) or of the wrong kind (the error
// names the record).
template <class J, class Rec, class... Fs>
void DecodeObject(const J& j, Rec& x, Decoder& d, const Record<Rec, Fs...>& t) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.Fail(JsonKind(j), t.name, "object");
  DecodeFields(j, x, d, t);
}

// The object with every field of the table, in its order.
template <class J, class Rec, class... Fs>
J EncodeFields(const Rec& x, const Record<Rec, Fs...>& t) {
  J j = J::object();
  std::apply(
      [&](const auto&... f) {
        ((j[std::string(f.key)] = std::decay_t<decltype(f)>::KindType::template Encode<J>(x.*(f.member))),
         ...);
      },
      t.fields);
  return j;
}

namespace detail {

template <size_t I, class Rec, class... Fs>
void WriteField(jsonw::Writer& w, const Rec& x, const Record<Rec, Fs...>& t) {
  const auto& f = std::get<I>(t.fields);
  w.Key(f.key);
  std::decay_t<decltype(f)>::KindType::Write(w, x.*(f.member));
}

template <class Rec, class... Fs, size_t... I>
void WriteSorted(jsonw::Writer& w, const Rec& x, const Record<Rec, Fs...>& t, std::index_sequence<I...>) {
  using Fn = void (*)(jsonw::Writer&, const Rec&, const Record<Rec, Fs...>&);
  static constexpr Fn kWriters[] = {&WriteField<I, Rec, Fs...>...};
  // A record has one table, so its key order is worked out once.
  static const std::array<size_t, sizeof...(Fs)> order = [&] {
    std::array<size_t, sizeof...(Fs)> o{I...};
    const std::array<std::string_view, sizeof...(Fs)> keys{std::get<I>(t.fields).key...};
    std::sort(o.begin(), o.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return o;
  }();
  w.BeginObject();
  for (size_t i : order) kWriters[i](w, x, t);
  w.EndObject();
}

}  // namespace detail

// The object with every field of the table as nlohmann::json holds it: keys in sorted order.
template <class Rec, class... Fs>
void WriteFields(jsonw::Writer& w, const Rec& x, const Record<Rec, Fs...>& t) {
  detail::WriteSorted(w, x, t, std::index_sequence_for<Fs...>{});
}

// A record decoded and written through its own table (DecodeObject, EncodeFields).
template <const auto& Table>
struct Object {
  template <class J, class M>
  static void Decode(const J& v, M& m, Decoder& d, std::string_view) {
    DecodeObject(v, m, d, Table);
  }
  template <class J, class M>
  static J Encode(const M& m) {
    return EncodeFields<J>(m, Table);
  }
  template <class M>
  static void Write(jsonw::Writer& w, const M& m) {
    WriteFields(w, m, Table);
  }
};

// ---- Secrets and the walk over every text field (models/secrets.h) ----
//
// A record's secrets are the fields flagged kSecret in its table and, through nested records,
// lists and maps of records, those of the records it holds. A record of a Nested, RecordList or
// RecordMap field is reached through its own HasSecrets/BlankSecrets/VisitTexts (the codec file
// includes models/secrets.h, or the static_assert below fails); one of an Object<Table> field
// through that table.

namespace detail {

template <class K>
struct ObjectKind : std::false_type {};
template <const auto& T>
struct ObjectKind<Object<T>> : std::true_type {
  static constexpr const auto& table = T;
};

template <class M>
concept SecretsOf = requires(M& m, std::string_view mask, TextVisitor& v) {
  HasSecrets(static_cast<const M*>(nullptr));
  BlankSecrets(m, mask);
  VisitTexts(m, v, std::string());
};

// The record type a field of kind Kind holds (itself, or a list's or map's element), or void.
template <class Kind, class M>
struct HeldRecord {
  using type = void;
};
template <class M>
struct HeldRecord<Nested, M> {
  using type = M;
};
template <class M>
struct HeldRecord<RecordList, M> {
  using type = typename M::value_type;
};
template <class M>
struct HeldRecord<RecordMap, M> {
  using type = typename M::mapped_type;
};

template <class Kind, class M>
constexpr bool kHoldsRecord = !std::is_void_v<typename HeldRecord<Kind, M>::type>;

template <class Kind, class M>
void CheckHeld() {
  if constexpr (kHoldsRecord<Kind, M>) {
    static_assert(SecretsOf<typename HeldRecord<Kind, M>::type>,
                  "a record held by a field needs its secrets functions: include models/secrets.h");
  }
}

}  // namespace detail

template <class Rec, class... Fs>
bool AnySecret(const Record<Rec, Fs...>& t);

namespace detail {

template <class Kind, class M>
bool HoldsSecrets() {
  CheckHeld<Kind, M>();
  if constexpr (ObjectKind<Kind>::value) {
    return AnySecret(ObjectKind<Kind>::table);
  } else if constexpr (kHoldsRecord<Kind, M>) {
    return HasSecrets(static_cast<const typename HeldRecord<Kind, M>::type*>(nullptr));
  } else {
    return false;
  }
}

}  // namespace detail

// Whether the table flags a field, or holds a record that does.
template <class Rec, class... Fs>
bool AnySecret(const Record<Rec, Fs...>& t) {
  return std::apply(
      [](const auto&... f) {
        return (
            (f.secret || detail::HoldsSecrets<typename std::decay_t<decltype(f)>::KindType,
                                              std::decay_t<decltype(std::declval<Rec&>().*(f.member))>>()) ||
            ...);
      },
      t.fields);
}

template <class Rec, class... Fs>
void BlankSecretFields(Rec& x, const Record<Rec, Fs...>& t, std::string_view mask);

namespace detail {

template <class Kind, class M>
void BlankIn(M& m, std::string_view mask) {
  CheckHeld<Kind, M>();
  if constexpr (ObjectKind<Kind>::value) {
    BlankSecretFields(m, ObjectKind<Kind>::table, mask);
  } else if constexpr (kHoldsRecord<Kind, M>) {
    using E = typename HeldRecord<Kind, M>::type;
    // A peer list holds none: no walk over it.
    if (!HasSecrets(static_cast<const E*>(nullptr))) return;
    if constexpr (std::is_same_v<Kind, Nested>) {
      BlankSecrets(m, mask);
    } else if constexpr (std::is_same_v<Kind, RecordList>) {
      for (E& e : m) BlankSecrets(e, mask);
    } else {
      for (auto& [k, e] : m) BlankSecrets(e, mask);
    }
  }
}

}  // namespace detail

// Every secret of x replaced by mask when it is not empty (an empty mask blanks it).
template <class Rec, class... Fs>
void BlankSecretFields(Rec& x, const Record<Rec, Fs...>& t, std::string_view mask) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          auto& m = x.*(fd.member);
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
            if (fd.secret && !m.empty()) m.assign(mask);
          } else {
            detail::BlankIn<typename std::decay_t<decltype(fd)>::KindType>(m, mask);
          }
        };
        (one(f), ...);
      },
      t.fields);
}

template <class Rec, class... Fs>
void VisitTextFields(Rec& x, const Record<Rec, Fs...>& t, TextVisitor& v, const std::string& path);

namespace detail {

template <class Kind, class M>
void VisitIn(M& m, TextVisitor& v, const std::string& path) {
  CheckHeld<Kind, M>();
  if constexpr (ObjectKind<Kind>::value) {
    VisitTextFields(m, ObjectKind<Kind>::table, v, path);
  } else if constexpr (std::is_same_v<Kind, Nested>) {
    VisitTexts(m, v, path);
  } else if constexpr (std::is_same_v<Kind, RecordList>) {
    if (m.empty() && v.Grow(path)) m.emplace_back();
    for (auto& e : m) VisitTexts(e, v, path);
  } else if constexpr (std::is_same_v<Kind, RecordMap>) {
    if (m.empty() && v.Grow(path)) m.emplace(path, typename M::mapped_type{});
    for (auto& [k, e] : m) VisitTexts(e, v, path);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (m.empty() && v.Grow(path)) m.emplace_back();
    for (auto& e : m) v.Text(path, e, false);
  }
}

}  // namespace detail

// Calls v.Text for every text field reachable from x, with its path of keys and its flag.
template <class Rec, class... Fs>
void VisitTextFields(Rec& x, const Record<Rec, Fs...>& t, TextVisitor& v, const std::string& path) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const std::string sub = path.empty() ? std::string(fd.key) : path + "." + std::string(fd.key);
          auto& m = x.*(fd.member);
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
            v.Text(sub, m, fd.secret);
          } else {
            detail::VisitIn<typename std::decay_t<decltype(fd)>::KindType>(m, v, sub);
          }
        };
        (one(f), ...);
      },
      t.fields);
}

// The secrets functions of models/secrets.h for a record, from its TableOf(&v).
#define TAVROLIN_MODELS_SECRETS_DEFINE(T)                                \
  bool HasSecrets(const T* v) {                                          \
    static const bool has = fields::AnySecret(TableOf(v));               \
    return has;                                                          \
  }                                                                      \
  void BlankSecrets(T& v, std::string_view mask) {                       \
    if (HasSecrets(&v)) fields::BlankSecretFields(v, TableOf(&v), mask); \
  }                                                                      \
  void VisitTexts(T& v, TextVisitor& visitor, const std::string& path) { \
    fields::VisitTextFields(v, TableOf(&v), visitor, path);              \
  }

// ---- Decoding from parser events (models/json_events.h) ----
//
// FieldEvents<Kind> feeds one member from events with the effect Kind::Decode has on the tree
// of the same value. Kinds without their own events decode from a small tree of their value.

template <class Kind>
struct TreeEvents {
  template <class M>
  static void Value(events::Scalar& v, M& m, Decoder& d, std::string_view label) {
    Kind::Decode(v.ToJson(), m, d, label);
  }
  template <class M>
  static events::Frame* Open(bool object, M& m, Decoder&, std::string_view label,
                             std::unique_ptr<events::Frame>& child) {
    auto* tree = events::Reuse<events::TreeFrame>(child);
    tree->Start(object, [&m, label = std::string(label)](const nlohmann::json& j, Decoder& d) {
      Kind::Decode(j, m, d, label);
    });
    return tree;
  }
};
template <class Kind>
struct FieldEvents : TreeEvents<Kind> {};

// Scalars: the kind's own Decode reads the event; a container is the wrong type and is skipped.
template <class Kind>
struct ScalarEvents {
  template <class M>
  static void Value(events::Scalar& v, M& m, Decoder& d, std::string_view label) {
    Kind::Decode(v, m, d, label);
  }
  template <class M>
  static events::Frame* Open(bool object, M& m, Decoder& d, std::string_view label,
                             std::unique_ptr<events::Frame>&) {
    events::Scalar c = events::Scalar::Container(object);
    Kind::Decode(c, m, d, label);
    return nullptr;
  }
};
template <>
struct FieldEvents<Plain> : ScalarEvents<Plain> {};
template <>
struct FieldEvents<TextOrNull> : ScalarEvents<TextOrNull> {};
template <>
struct FieldEvents<Nanoseconds> : ScalarEvents<Nanoseconds> {};

namespace detail {
template <class M>
concept HasFrame = requires(const M* m) {
  NewFrame(m);
};

// The record frame a parent keeps for members of type M, made by make() the first time.
template <class M, class Make>
events::RecordFrame<M>* RecordChild(std::unique_ptr<events::Frame>& child, Make make) {
  if (!child) child = make();
  return static_cast<events::RecordFrame<M>*>(child.get());
}

// A record's value: null changes nothing, an object decodes over it, anything else is an error.
template <class M, class Make>
events::Frame* OpenRecord(bool object, M& m, Decoder& d, std::string_view name,
                          std::unique_ptr<events::Frame>& child, Make make) {
  if (!object) {
    d.Fail("array", name, "object");
    return nullptr;
  }
  auto* f = RecordChild<M>(child, make);
  f->Bind(m);
  return f;
}
}  // namespace detail

template <>
struct FieldEvents<Nested> {
  template <class M>
  static void Value(events::Scalar& v, M&, Decoder& d, std::string_view label) {
    if (!v.is_null()) d.Fail(JsonKind(v), label, "object");
  }
  template <class M>
  static events::Frame* Open(bool object, M& m, Decoder& d, std::string_view label,
                             std::unique_ptr<events::Frame>& child) {
    if constexpr (detail::HasFrame<M>) {
      return detail::OpenRecord(object, m, d, label, child,
                                [] { return NewFrame(static_cast<const M*>(nullptr)); });
    } else {
      return TreeEvents<Nested>::Open(object, m, d, label, child);
    }
  }
};

template <const char* Word>
struct FieldEvents<TextList<Word>> {
  // The list's elements; the member is replaced when the list closes.
  class Frame final : public events::Frame {
   public:
    void Bind(std::vector<std::string>& m, std::string_view label) {
      m_ = &m;
      label_.assign(label);
      items_.clear();
    }
    void Key(std::string&, Decoder&) override {}
    void Value(events::Scalar& v, Decoder& d) override {
      std::string s;
      d.String(v, s, label_);
      items_.push_back(std::move(s));
    }
    events::Frame* Open(bool object, Decoder& d) override {
      events::Scalar c = events::Scalar::Container(object);
      Value(c, d);
      return nullptr;
    }
    void End(Decoder&) override { *m_ = std::move(items_); }

   private:
    std::vector<std::string>* m_ = nullptr;
    std::string label_;
    std::vector<std::string> items_;
  };

  static void Value(events::Scalar& v, std::vector<std::string>& m, Decoder& d, std::string_view label) {
    if (v.is_null()) return m.clear();
    d.Fail(JsonKind(v), label, Word);
  }
  static events::Frame* Open(bool object, std::vector<std::string>& m, Decoder& d, std::string_view label,
                             std::unique_ptr<events::Frame>& child) {
    if (object) {
      d.Fail("object", label, Word);
      return nullptr;
    }
    auto* f = events::Reuse<Frame>(child);
    f->Bind(m, label);
    return f;
  }
};

namespace detail {
// Elements of a list or map of records: each decodes over a default record.
template <class T>
class RecordsFrame : public events::Frame {
 public:
  void Value(events::Scalar& v, Decoder& d) override {
    T& item = Add();
    FieldEvents<Nested>::Value(v, item, d, label_);
  }
  events::Frame* Open(bool object, Decoder& d) override {
    T& item = Add();
    return FieldEvents<Nested>::Open(object, item, d, label_, child_);
  }

 protected:
  virtual T& Add() = 0;
  std::string label_;
  std::unique_ptr<events::Frame> child_;
};
}  // namespace detail

template <>
struct FieldEvents<RecordList> {
  template <class T>
  class Frame final : public detail::RecordsFrame<T> {
   public:
    void Bind(std::vector<T>& m, std::string_view label) {
      m_ = &m;
      this->label_.assign(label);
      items_.clear();
    }
    void Key(std::string&, Decoder&) override {}
    void End(Decoder&) override { *m_ = std::move(items_); }

   private:
    T& Add() override { return items_.emplace_back(); }
    std::vector<T>* m_ = nullptr;
    std::vector<T> items_;
  };

  template <class T>
  static void Value(events::Scalar& v, std::vector<T>& m, Decoder& d, std::string_view label) {
    if (v.is_null()) return m.clear();
    d.Fail(JsonKind(v), label, "list");
  }
  template <class T>
  static events::Frame* Open(bool object, std::vector<T>& m, Decoder& d, std::string_view label,
                             std::unique_ptr<events::Frame>& child) {
    if (object) {
      d.Fail("object", label, "list");
      return nullptr;
    }
    auto* f = events::Reuse<Frame<T>>(child);
    f->Bind(m, label);
    return f;
  }
};

template <>
struct FieldEvents<RecordMap> {
  template <class T>
  class Frame final : public detail::RecordsFrame<T> {
   public:
    void Bind(std::map<std::string, T>& m, std::string_view label) {
      m_ = &m;
      this->label_.assign(label);
    }
    void Key(std::string& key, Decoder&) override { key_ = std::move(key); }
    void End(Decoder&) override {}

   private:
    T& Add() override { return (*m_)[key_] = T{}; }
    std::map<std::string, T>* m_ = nullptr;
    std::string key_;
  };

  template <class T>
  static void Value(events::Scalar& v, std::map<std::string, T>& m, Decoder& d, std::string_view label) {
    if (v.is_null()) return m.clear();
    d.Fail(JsonKind(v), label, "map");
  }
  template <class T>
  static events::Frame* Open(bool object, std::map<std::string, T>& m, Decoder& d, std::string_view label,
                             std::unique_ptr<events::Frame>& child) {
    if (!object) {
      d.Fail("array", label, "map");
      return nullptr;
    }
    auto* f = events::Reuse<Frame<T>>(child);
    f->Bind(m, label);
    return f;
  }
};

// The members of one record by its table: each key goes to the first field it matches, as
// DecodeFields does; unknown keys are skipped.
template <class Rec, class... Fs>
class TableFrame final : public events::RecordFrame<Rec> {
 public:
  explicit TableFrame(const Record<Rec, Fs...>& t) : t_(t), keys_(KeysOf(t)), distinct_(Distinct(keys_)) {}

  void Key(std::string& key, Decoder&) override {
    // Record after record the keys come in the same order: the field that followed this one
    // last time is tried first (only where no two keys of the table match the same text, so the
    // first match is the only one).
    int& next = follow_[field_ + 1];
    if (next >= 0 && distinct_ && KeyMatches(key, keys_[next])) {
      field_ = next;
      return;
    }
    next = field_ = Find(key);
  }
  void Value(events::Scalar& v, Decoder& d) override {
    static constexpr auto kValue = ValueTable(std::index_sequence_for<Fs...>{});
    if (field_ >= 0) kValue[field_](*this, v, d);
  }
  events::Frame* Open(bool object, Decoder& d) override {
    static constexpr auto kOpen = OpenTable(std::index_sequence_for<Fs...>{});
    return field_ >= 0 ? kOpen[field_](*this, object, d) : nullptr;
  }

 private:
  static constexpr size_t kCount = sizeof...(Fs);

  static std::array<std::string_view, kCount> KeysOf(const Record<Rec, Fs...>& t) {
    return std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; },
                      t.fields);
  }
  static bool Distinct(const std::array<std::string_view, kCount>& k) {
    for (size_t i = 0; i < kCount; ++i) {
      for (size_t j = i + 1; j < kCount; ++j) {
        if (KeyMatches(k[i], k[j])) return false;
      }
    }
    return true;
  }

  int Find(std::string_view key) const {
    int i = 0;
    int found = -1;
    std::apply(
        [&](const auto&... f) { ((KeyMatches(key, f.key) ? (found = i, true) : (++i, false)) || ...); },
        t_.fields);
    return found;
  }

  template <size_t I>
  static void ValueAt(TableFrame& self, events::Scalar& v, Decoder& d) {
    const auto& f = std::get<I>(self.t_.fields);
    using Kind = typename std::decay_t<decltype(f)>::KindType;
    FieldEvents<Kind>::Value(v, (*self.x_).*(f.member), d,
                             detail::Label(self.t_.name, self.t_.dotted, f.key).view());
  }
  template <size_t I>
  static events::Frame* OpenAt(TableFrame& self, bool object, Decoder& d) {
    const auto& f = std::get<I>(self.t_.fields);
    using Kind = typename std::decay_t<decltype(f)>::KindType;
    return FieldEvents<Kind>::Open(object, (*self.x_).*(f.member), d,
                                   detail::Label(self.t_.name, self.t_.dotted, f.key).view(),
                                   self.children_[I]);
  }
  template <size_t... I>
  static constexpr auto ValueTable(std::index_sequence<I...>) {
    return std::array<void (*)(TableFrame&, events::Scalar&, Decoder&), kCount>{&ValueAt<I>...};
  }
  template <size_t... I>
  static constexpr auto OpenTable(std::index_sequence<I...>) {
    return std::array<events::Frame* (*)(TableFrame&, bool, Decoder&), kCount>{&OpenAt<I>...};
  }
  const Record<Rec, Fs...>& t_;
  const std::array<std::string_view, kCount> keys_;
  const bool distinct_;
  int field_ = -1;
  std::array<int, kCount + 1> follow_ = MakeFollow();  // by field + 1: the field seen after it
  std::array<std::unique_ptr<events::Frame>, kCount> children_;

  static std::array<int, kCount + 1> MakeFollow() {
    std::array<int, kCount + 1> f;
    f.fill(-1);
    return f;
  }
};

// The frame of a record's table (what NewFrame gives).
template <class Rec, class... Fs>
std::unique_ptr<events::RecordFrame<Rec>> MakeFrame(const Record<Rec, Fs...>& t) {
  return std::make_unique<TableFrame<Rec, Fs...>>(t);
}

template <const auto& Table>
struct FieldEvents<Object<Table>> {
  template <class M>
  static void Value(events::Scalar& v, M&, Decoder& d, std::string_view) {
    if (!v.is_null()) d.Fail(JsonKind(v), Table.name, "object");
  }
  template <class M>
  static events::Frame* Open(bool object, M& m, Decoder& d, std::string_view,
                             std::unique_ptr<events::Frame>& child) {
    return detail::OpenRecord(object, m, d, Table.name, child, [] { return MakeFrame(Table); });
  }
};

// One value decoded from events into a fresh M as the member kind Kind decodes it: the frame
// at the top of a parse, for a value that is a whole record, list or map.
template <class Kind, class M>
class ValueTarget final : public events::Frame {
 public:
  explicit ValueTarget(std::string_view label) : label_(label) {}
  void Key(std::string&, Decoder&) override {}
  void Value(events::Scalar& v, Decoder& d) override { FieldEvents<Kind>::Value(v, value_, d, label_); }
  events::Frame* Open(bool object, Decoder& d) override {
    return FieldEvents<Kind>::Open(object, value_, d, label_, child_);
  }
  void End(Decoder&) override {}
  M Take() { return std::move(value_); }

 private:
  std::string label_;
  M value_{};
  std::unique_ptr<events::Frame> child_;
};

}  // namespace tavrolin::models::fields
