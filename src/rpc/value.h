// Dynamic values that travel in RPC calls: text, true/false, integers, floating-point numbers,
// times, registered records, and lists and maps of them.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"

namespace tavrolin::rpc {

using Time = timefmt::Time;

class Value;
using Map = std::map<std::string, Value>;
using List = std::vector<Value>;

// A registered record held by type name; the payload is immutable and shared between copies.
struct Record {
  std::string type;
  std::shared_ptr<const std::any> data;
};

enum class Kind { Nil, Bool, Int, Float, Text, Time, List, Map, Record };

// Kind names as they appear in error texts ("text", "bool", …) or the record's type name.
std::string KindName(Kind kind);

class Value {
 public:
  Value() = default;
  Value(bool b) : v_(b) {}                                           // NOLINT
  Value(int i) : v_(static_cast<int64_t>(i)) {}                      // NOLINT
  Value(long i) : v_(static_cast<int64_t>(i)) {}                     // NOLINT
  Value(long long i) : v_(static_cast<int64_t>(i)) {}                // NOLINT
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}                 // NOLINT
  Value(double d) : v_(d) {}                                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                       // NOLINT
  Value(Time t) : v_(t) {}                                           // NOLINT
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}    // NOLINT
  explicit Value(Record r) : v_(std::move(r)) {}

  // A registered record (or list or map of records); throws std::logic_error when T was never
  // registered, which is a programming error.
  template <class T>
  static Value Of(T value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // "text", "int", … or the registered type name of a record.
  std::string TypeName() const;
  bool IsNil() const { return kind() == Kind::Nil; }

  // Typed reads; a value of another kind gives an error naming both.
  Result<bool> AsBool() const;
  Result<int64_t> AsInt() const;
  Result<double> AsFloat() const;
  Result<std::string> AsText() const;
  Result<Time> AsTime() const;
  Result<List> AsList() const;
  Result<Map> AsMap() const;
  // Borrowed views without copies (nullptr when of another kind).
  const std::string* TextPtr() const { return std::get_if<std::string>(&v_); }
  const List* ListPtr() const;
  const Map* MapPtr() const;
  const Record* RecordPtr() const { return std::get_if<Record>(&v_); }

  // A registered record of type T, or an error when the value is anything else.
  template <class T>
  Result<T> As() const;

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Time, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, Record>
      v_;
};

namespace detail {
// Name under which the C++ type was registered; empty when it never was.
std::string RegisteredName(std::type_index type);
Error WrongType(const Value& got, const std::string& want);
}  // namespace detail

template <class T>
Value Value::Of(T value) {
  std::string name = detail::RegisteredName(typeid(T));
  if (name.empty()) throw std::logic_error(std::string("rpc: type not registered: ") + typeid(T).name());
  return Value(Record{std::move(name), std::make_shared<const std::any>(std::move(value))});
}

template <class T>
Result<T> Value::As() const {
  if constexpr (std::is_same_v<T, bool>) {
    return AsBool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return AsText();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return AsInt();
  } else if constexpr (std::is_same_v<T, double>) {
    return AsFloat();
  } else if constexpr (std::is_same_v<T, Time>) {
    return AsTime();
  } else if constexpr (std::is_same_v<T, Map>) {
    return AsMap();
  } else if constexpr (std::is_same_v<T, List>) {
    return AsList();
  } else {
    const std::string want = detail::RegisteredName(typeid(T));
    const Record* r = RecordPtr();
    if (r == nullptr || want.empty() || r->type != want) {
      return detail::WrongType(*this, want.empty() ? typeid(T).name() : want);
    }
    const T* p = std::any_cast<T>(r->data.get());
    if (p == nullptr) return detail::WrongType(*this, want);
    return *p;
  }
}

// Reads key from a call's map as T; a missing key or another type is an error.
template <class T>
Result<T> Get(const Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return Error("rpc: missing value \"" + key + "\"");
  return it->second.As<T>();
}

}  // namespace tavrolin::rpc
