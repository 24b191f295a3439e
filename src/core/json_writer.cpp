#include "core/json_writer.h"

#include <charconv>

namespace tavrolin::jsonw {
namespace {

// Text nlohmann writes unchanged: printable ASCII other than the quote and the backslash.
bool Plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::Open(char c) {
  Sep();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::Close(char c) {
  first_.pop_back();
  out_.push_back(c);
}

void Writer::Key(std::string_view key) {
  String(key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::Int(int64_t i) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  // nlohmann's own number form (and null for what JSON cannot hold).
  Raw(Dump(nlohmann::json(d)));
}

void Writer::String(std::string_view s) {
  if (!Plain(s)) {
    // Escapes, other scripts and broken UTF-8 are rare here: let nlohmann decide them.
    Raw(Dump(nlohmann::json(std::string(s))));
    return;
  }
  Sep();
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  out_.append(s);
  out_.push_back('"');
}

void Writer::Json(const nlohmann::json& j) {
  Raw(Dump(j));
}

}  // namespace tavrolin::jsonw
