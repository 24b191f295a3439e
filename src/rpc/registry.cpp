#include "rpc/registry.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tavrolin::rpc {
namespace {

// Entries are never removed, so pointers handed out stay valid.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<TypeEntry>> by_name;
  std::unordered_map<std::type_index, std::string> by_type;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterEntry(TypeEntry entry) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  auto& slot = r.by_name[entry.name];
  if (slot) return;  // registered before: readers may hold the entry, keep it as it is
  r.by_type[entry.type] = entry.name;
  slot = std::make_unique<TypeEntry>(std::move(entry));
}

const TypeEntry* FindType(const std::string& name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second.get();
}

namespace detail {
std::string RegisteredName(std::type_index type) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_type.find(type);
  return it == r.by_type.end() ? std::string() : it->second;
}
}  // namespace detail

}  // namespace tavrolin::rpc
