#include "rpc/value.h"

#include "rpc/registry.h"

namespace tavrolin::rpc {

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Text:
      return "text";
    case Kind::Time:
      return "time";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Record:
      return "record";
  }
  return "unknown";
}

std::string Value::TypeName() const {
  if (const Record* r = RecordPtr()) return r->type;
  return KindName(kind());
}

const List* Value::ListPtr() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Map* Value::MapPtr() const {
  auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

namespace detail {

Error WrongType(const Value& got, const std::string& want) {
  return Error("rpc: value is " + got.TypeName() + ", not " + want);
}

}  // namespace detail

Result<bool> Value::AsBool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return detail::WrongType(*this, "bool");
}

Result<int64_t> Value::AsInt() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  return detail::WrongType(*this, "int");
}

Result<double> Value::AsFloat() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  // Integers widen losslessly enough for every caller that asks for a number.
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  return detail::WrongType(*this, "float");
}

Result<std::string> Value::AsText() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  return detail::WrongType(*this, "text");
}

Result<Time> Value::AsTime() const {
  if (auto p = std::get_if<Time>(&v_)) return *p;
  return detail::WrongType(*this, "time");
}

Result<List> Value::AsList() const {
  if (const List* p = ListPtr()) return *p;
  return detail::WrongType(*this, "list");
}

Result<Map> Value::AsMap() const {
  if (const Map* p = MapPtr()) return *p;
  return detail::WrongType(*this, "map");
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::List:
      return *ListPtr() == *o.ListPtr();
    case Kind::Map:
      return *MapPtr() == *o.MapPtr();
    case Kind::Record: {
      // Records compare by their wire form: the types need no operator== of their own.
      const Record* a = RecordPtr();
      const Record* b = o.RecordPtr();
      if (a->type != b->type) return false;
      const TypeEntry* e = FindType(a->type);
      return e != nullptr && e->encode(*a->data) == e->encode(*b->data);
    }
    case Kind::Nil:
      return true;
    case Kind::Bool:
      return std::get<bool>(v_) == std::get<bool>(o.v_);
    case Kind::Int:
      return std::get<int64_t>(v_) == std::get<int64_t>(o.v_);
    case Kind::Float:
      return std::get<double>(v_) == std::get<double>(o.v_);
    case Kind::Text:
      return std::get<std::string>(v_) == std::get<std::string>(o.v_);
    case Kind::Time:
      return std::get<Time>(v_) == std::get<Time>(o.v_);
  }
  return false;
}

}  // namespace tavrolin::rpc
