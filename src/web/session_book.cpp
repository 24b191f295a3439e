#include "web/session_book.h"

#include <openssl/rand.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/fileutil.h"
#include "logging/logging.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

std::string RandomHex(size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Without randomness no id can be trusted; a programming or system fault, not input.
    throw std::runtime_error("no random bytes for a session id");
  }
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

SessionBook::SessionBook(std::string path, int64_t keep_seconds, size_t max_ended)
    : path_(std::move(path)), keep_(keep_seconds), max_ended_(max_ended == 0 ? 1 : max_ended) {
  generation_ = RandomHex(8);
  if (!path_.empty()) Load();
}

std::string SessionBook::NewID() {
  return RandomHex(16);
}

void SessionBook::Load() {
  int err = 0;
  auto text = fileutil::ReadFile(path_, &err);
  if (!text.ok()) {
    if (err != ENOENT) log::Errorf("web sessions: %v; every earlier session is ended", text.error());
    Save();
    return;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.value("Generation", nlohmann::json()).is_string() ||
      j["Generation"].get<std::string>().empty()) {
    log::Errorf("web sessions: %s is not well formed; every earlier session is ended", path_);
    Save();
    return;
  }
  std::lock_guard lock(mu_);
  generation_ = j["Generation"].get<std::string>();
  if (auto e = j.find("Ended"); e != j.end() && e->is_object()) {
    for (const auto& [id, until] : e->items()) {
      if (until.is_number_integer() && ended_.size() < max_ended_) ended_[id] = until.get<int64_t>();
    }
  }
}

void SessionBook::Save() {
  if (path_.empty()) return;
  std::string text;
  uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    nlohmann::json ended = nlohmann::json::object();
    for (const auto& [id, until] : ended_) ended[id] = until;
    text = nlohmann::json{{"Generation", generation_}, {"Ended", ended}}.dump(1, '\t') + "\n";
    version = ++version_;
  }
  std::lock_guard lock(file_mu_);
  if (version < written_) return;  // a later state is already on disk
  if (Status st = fileutil::WriteFileAtomic(path_, text, 0600); !st.ok()) {
    log::Errorf("web sessions: %v", st.error());
    return;
  }
  written_ = version;
}

std::string SessionBook::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool SessionBook::Live(const std::string& id) const {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  return ended_.find(id) == ended_.end();
}

void SessionBook::End(const std::string& id, int64_t now) {
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    std::erase_if(ended_, [now](const auto& e) { return e.second < now; });
    if (ended_.size() >= max_ended_) {
      // Too many sign-outs to remember one by one: end them all.
      ended_.clear();
      generation_ = RandomHex(8);
    } else {
      ended_[id] = now + keep_;
    }
  }
  Save();
}

void SessionBook::EndAll() {
  {
    std::lock_guard lock(mu_);
    ended_.clear();
    generation_ = RandomHex(8);
  }
  Save();
}

size_t SessionBook::ended() const {
  std::lock_guard lock(mu_);
  return ended_.size();
}

}  // namespace tavrolin::web
