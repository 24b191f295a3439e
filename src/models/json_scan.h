// A JSON event reader for text in the form our own writers give it: no spaces to speak of,
// integers, plain ASCII and UTF-8 strings with the usual escapes. It reads runs of plain string
// characters and whole integers at once, where nlohmann's lexer appends character by character.
// It feeds the same SAX calls nlohmann's parser makes, in the same order, or it stops with
// kUnhandled before deciding anything it does not read exactly (fractions and exponents, very
// long integers, surrogate escapes, a byte-order mark, bad input of any kind, deep nesting):
// the caller then reads the text again with nlohmann's parser, which decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrolin::models::events {

enum class Scanned {
  kOk,         // the whole text was one value; every call returned true
  kStopped,    // a call returned false (as nlohmann's sax_parse returns false)
  kUnhandled,  // not read here: nothing is decided, read it with nlohmann's parser
};

namespace scan {

// Deeper containers are left to nlohmann's parser.
constexpr size_t kMaxDepth = 512;

// Reads the string whose opening quote is at p into out, leaving p after the closing quote;
// false when the string is not one read here.
bool String(const char*& p, const char* end, std::string& out);

struct Number {
  bool negative = false;
  uint64_t magnitude = 0;
};
// Reads the integer at p (p at '-' or a digit); false for fractions, exponents, lone minus signs
// and integers that might not fit (nlohmann turns those into floats).
bool Integer(const char*& p, const char* end, Number& n);

inline bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline void SkipSpace(const char*& p, const char* end) {
  while (p != end && Space(*p)) ++p;
}

}  // namespace scan

// Feeds the events of text to sink, which has nlohmann's SAX interface (without floats).
template <class Sink>
class Scanner {
 public:
  Scanner(std::string_view text, Sink& sink)
      : p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  Scanned Run() {
    scan::SkipSpace(p_, end_);
    if (!Value()) return result_;
    while (depth_ > 0) {
      if (!Next()) return result_;
    }
    scan::SkipSpace(p_, end_);
    return p_ == end_ ? Scanned::kOk : Scanned::kUnhandled;
  }

 private:
  bool Unhandled() {
    result_ = Scanned::kUnhandled;
    return false;
  }
  bool Call(bool ok) {
    if (!ok) result_ = Scanned::kStopped;
    return ok;
  }
  bool At(char c) {
    scan::SkipSpace(p_, end_);
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After a value inside the open container: a separator and the next member, or the close.
  bool Next() {
    const bool object = objects_[depth_ - 1];
    if (At(object ? '}' : ']')) return Close(object);
    if (!At(',')) return Unhandled();
    return object ? Member() : Value();
  }

  bool Member() {
    scan::SkipSpace(p_, end_);
    if (p_ == end_ || *p_ != '"') return Unhandled();
    if (!scan::String(p_, end_, text_)) return Unhandled();
    if (!Call(sink_.key(text_))) return false;
    if (!At(':')) return Unhandled();
    return Value();
  }

  bool Value() {
    scan::SkipSpace(p_, end_);
    if (p_ == end_) return Unhandled();
    switch (*p_) {
      case '{':
      case '[':
        return Open(*p_ == '{');
      case '"':
        if (!scan::String(p_, end_, text_)) return Unhandled();
        return Call(sink_.string(text_));
      case 't':
        return Word("true") && Call(sink_.boolean(true));
      case 'f':
        return Word("false") && Call(sink_.boolean(false));
      case 'n':
        return Word("null") && Call(sink_.null());
      default:
        return Number();
    }
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return Unhandled();
    p_ += w.size();
    return true;
  }

  bool Number() {
    scan::Number n;
    if (!scan::Integer(p_, end_, n)) return Unhandled();
    if (n.negative) return Call(sink_.number_integer(-static_cast<int64_t>(n.magnitude)));
    return Call(sink_.number_unsigned(n.magnitude));
  }

  bool Open(bool object) {
    if (depth_ == scan::kMaxDepth) return Unhandled();
    ++p_;
    objects_[depth_++] = object;
    const size_t unknown = static_cast<size_t>(-1);  // what nlohmann passes
    if (!Call(object ? sink_.start_object(unknown) : sink_.start_array(unknown))) return false;
    if (At(object ? '}' : ']')) return Close(object);
    return object ? Member() : Value();
  }

  bool Close(bool object) {
    --depth_;
    return Call(object ? sink_.end_object() : sink_.end_array());
  }

  const char* p_;
  const char* end_;
  Sink& sink_;
  Scanned result_ = Scanned::kOk;
  std::string text_;
  size_t depth_ = 0;
  bool objects_[scan::kMaxDepth] = {};
};

template <class Sink>
Scanned Scan(std::string_view text, Sink& sink) {
  return Scanner<Sink>(text, sink).Run();
}

}  // namespace tavrolin::models::events
