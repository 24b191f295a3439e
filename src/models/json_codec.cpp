#include "models/json_codec.h"

#include <fmt/format.h>

namespace tavrolin::models {
namespace {

std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpJSON(const ojson& j, int indent) {
  return EscapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string DumpJSON(const nlohmann::json& j, int indent) {
  return EscapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonErrorText(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

bool KeyMatches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  if (key == name) return true;  // the spelling we write
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void Decoder::Fail(std::string_view json_kind, std::string_view field, std::string_view go_type) {
  if (error_) return;
  error_ = fmt::format("json: cannot unmarshal {} into field {} of type {}", json_kind, field, go_type);
}

void Decoder::FailText(std::string text) {
  if (!error_) error_ = std::move(text);
}

}  // namespace tavrolin::models
