// The registry of record types that may travel in RPC values. Each type is known on the wire by
// its name ("Peer", "list<Relay>", "map<string,PeerInfo>") and is encoded with its JSON form.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "models/field_table.h"
#include "rpc/value.h"

namespace tavrolin::rpc {

// One value of a registered type decoded from parser events.
class EventTarget {
 public:
  virtual ~EventTarget() = default;
  // Takes the value (the record's object, the list or the map).
  virtual models::events::Frame& frame() = 0;
  virtual std::any Take() = 0;
};

template <class Kind, class M>
class EventTargetOf final : public EventTarget {
 public:
  explicit EventTargetOf(std::string_view name) : target_(name) {}
  models::events::Frame& frame() override { return target_; }
  std::any Take() override { return std::any(target_.Take()); }

 private:
  models::fields::ValueTarget<Kind, M> target_;
};

struct TypeEntry {
  std::string name;
  std::type_index type{typeid(void)};
  std::function<nlohmann::json(const std::any&)> encode;
  // Throws (nlohmann or std) on a payload that does not fit the type.
  std::function<std::any(const nlohmann::json&)> decode;
  // Writes the text of encode's result without building it (empty: the codec dumps encode's).
  std::function<void(jsonw::Writer&, const std::any&)> write;
  // A decoder from parser events with decode's result (empty: the type decodes from a tree only).
  std::function<std::unique_ptr<EventTarget>()> events;
};

namespace detail {
template <class T>
concept HasWriter = requires(jsonw::Writer& w, const T& v) {
  WriteJSON(w, v);
};
template <class T>
concept HasFrame = models::fields::detail::HasFrame<T>;

// The events decoder of a type whose element T decodes through its field table.
template <class Kind, class M, class T>
void SetEvents(TypeEntry& e) {
  if constexpr (HasFrame<T>) {
    e.events = [name = e.name] { return std::make_unique<EventTargetOf<Kind, M>>(name); };
  }
}
}  // namespace detail

// Adds an entry (a name registered before keeps its first entry); thread-safe.
void RegisterEntry(TypeEntry entry);
// The entry for a wire name, or nullptr.
const TypeEntry* FindType(const std::string& name);

// Registers T (which has nlohmann to_json/from_json) under name.
template <class T>
void RegisterType(const std::string& name) {
  TypeEntry e{name, typeid(T), [](const std::any& a) { return nlohmann::json(std::any_cast<const T&>(a)); },
              [](const nlohmann::json& j) {
                T value{};
                from_json(j, value);
                return std::any(std::move(value));
              }};
  if constexpr (detail::HasWriter<T>) {
    e.write = [](jsonw::Writer& w, const std::any& a) { WriteJSON(w, std::any_cast<const T&>(a)); };
  }
  detail::SetEvents<models::fields::Nested, T, T>(e);
  RegisterEntry(std::move(e));
}

// Registers std::vector<T> as "list<name>"; an empty list travels as JSON null or [].
template <class T>
void RegisterList(const std::string& name) {
  TypeEntry e{"list<" + name + ">", typeid(std::vector<T>),
              [](const std::any& a) {
                nlohmann::json j = nlohmann::json::array();
                for (const T& v : std::any_cast<const std::vector<T>&>(a)) j.push_back(v);
                return j;
              },
              [](const nlohmann::json& j) {
                std::vector<T> out;
                if (j.is_null()) return std::any(out);
                if (!j.is_array()) throw std::invalid_argument("not a list");
                for (const auto& e : j) {
                  T v{};
                  from_json(e, v);
                  out.push_back(std::move(v));
                }
                return std::any(std::move(out));
              }};
  if constexpr (detail::HasWriter<T>) {
    e.write = [](jsonw::Writer& w, const std::any& a) {
      w.BeginArray();
      for (const T& v : std::any_cast<const std::vector<T>&>(a)) WriteJSON(w, v);
      w.EndArray();
    };
  }
  detail::SetEvents<models::fields::RecordList, std::vector<T>, T>(e);
  RegisterEntry(std::move(e));
}

// Registers std::map<std::string, T> as "map<string,name>".
template <class T>
void RegisterMap(const std::string& name) {
  TypeEntry e{"map<string," + name + ">", typeid(std::map<std::string, T>),
              [](const std::any& a) {
                nlohmann::json j = nlohmann::json::object();
                for (const auto& [k, v] : std::any_cast<const std::map<std::string, T>&>(a)) j[k] = v;
                return j;
              },
              [](const nlohmann::json& j) {
                std::map<std::string, T> out;
                if (j.is_null()) return std::any(out);
                if (!j.is_object()) throw std::invalid_argument("not a map");
                for (const auto& [k, e] : j.items()) {
                  T v{};
                  from_json(e, v);
                  out.emplace(k, std::move(v));
                }
                return std::any(std::move(out));
              }};
  if constexpr (detail::HasWriter<T>) {
    e.write = [](jsonw::Writer& w, const std::any& a) {
      w.BeginObject();  // std::map's order is nlohmann::json's
      for (const auto& [k, v] : std::any_cast<const std::map<std::string, T>&>(a)) {
        w.Key(k);
        WriteJSON(w, v);
      }
      w.EndObject();
    };
  }
  detail::SetEvents<models::fields::RecordMap, std::map<std::string, T>, T>(e);
  RegisterEntry(std::move(e));
}

// Registers the record types of the configuration and status records (both programs call it
// once at start; calling it again is harmless).
void RegisterTypes();

}  // namespace tavrolin::rpc
