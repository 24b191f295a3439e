#include "core/json_writer.h"

#include <charconv>

#include "core/json_plain.h"

namespace tavrolin::jsonw {
namespace {

// nlohmann's escape of an ASCII byte that is not plain.
void Escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"':
    case '\\':
      short_form = static_cast<char>(c);
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    default:
      break;
  }
  out.push_back('\\');
  if (short_form != 0) {
    out.push_back(short_form);
    return;
  }
  out.append("u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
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
  Sep();
  const size_t start = out_.size();
  out_.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (true) {
    const char* run = p;
    p = SkipPlain(p, end);
    out_.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    if (c >= 0x80) {
      // Other scripts and broken UTF-8 are rare here: let nlohmann decide them.
      out_.resize(start);
      out_.append(Dump(nlohmann::json(std::string(s))));
      return;
    }
    Escape(c, out_);
  }
  out_.push_back('"');
}

void Writer::Json(const nlohmann::json& j) {
  Raw(Dump(j));
}

}  // namespace tavrolin::jsonw
