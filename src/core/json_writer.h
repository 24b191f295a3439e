// JSON text written straight from values, without building a document tree first: byte for
// byte what nlohmann's compact dump (invalid UTF-8 replaced) gives for the same tree. Objects are
// written in the order the caller gives; callers that stand in for nlohmann::json give sorted keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrolin::jsonw {

class Writer {
 public:
  void Null() { Raw("null"); }
  void Bool(bool b) { Raw(b ? "true" : "false"); }
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  // Any value as nlohmann writes it (for rare kinds that have no writer of their own).
  void Json(const nlohmann::json& j);

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The next value is this key's.
  void Key(std::string_view key);

  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  void Raw(std::string_view text) {
    Sep();
    out_.append(text);
  }
  void Open(char c);
  void Close(char c);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace tavrolin::jsonw
