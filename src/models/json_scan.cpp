#include "models/json_scan.h"

#include "core/json_plain.h"

namespace tavrolin::models::events::scan {
namespace {

using jsonw::SkipPlain;

bool InRange(const char* s, unsigned char lo, unsigned char hi) {
  const auto c = static_cast<unsigned char>(*s);
  return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence at s (the table of RFC 3629 that nlohmann's lexer
// checks), or 0.
size_t Utf8Length(const char* s, const char* end) {
  const auto c = static_cast<unsigned char>(*s);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (end - s < static_cast<std::ptrdiff_t>(n) || !InRange(s + 1, lo, hi)) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (!InRange(s + i, 0x80, 0xBF)) return 0;
  }
  return n;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \uXXXX outside the surrogates, as UTF-8.
bool Unicode(const char*& s, const char* end, std::string& out) {
  if (end - s < 6) return false;
  unsigned cp = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = Hex(s[i]);
    if (h < 0) return false;
    cp = cp << 4 | static_cast<unsigned>(h);
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  s += 6;
  return true;
}

// The escape at s (a backslash).
bool Escape(const char*& s, const char* end, std::string& out) {
  if (end - s < 2) return false;
  char c = s[1];
  switch (c) {
    case 'u':
      return Unicode(s, end, out);
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    default:
      return false;
  }
  out.push_back(c);
  s += 2;
  return true;
}

}  // namespace

bool String(const char*& p, const char* end, std::string& out) {
  const char* s = SkipPlain(p + 1, end);
  out.assign(p + 1, s);
  while (s != end) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      p = s + 1;
      return true;
    }
    if (c == '\\') {
      if (!Escape(s, end, out)) return false;
    } else {
      const size_t n = Utf8Length(s, end);  // 0 for control bytes too
      if (n == 0) return false;
      out.append(s, n);
      s += n;
    }
    const char* run = s;
    s = SkipPlain(s, end);
    out.append(run, s);
  }
  return false;
}

bool Integer(const char*& p, const char* end, Number& n) {
  const char* s = p;
  n.negative = s != end && *s == '-';
  if (n.negative) ++s;
  const char* digits = s;
  uint64_t v = 0;
  if (s != end && *s == '0') {
    ++s;  // a leading zero is the whole number
  } else {
    while (s != end && *s >= '0' && *s <= '9') v = v * 10 + static_cast<uint64_t>(*s++ - '0');
  }
  const auto count = static_cast<size_t>(s - digits);
  if (count == 0 || count > (n.negative ? 18u : 19u)) return false;
  if (s != end && (*s == '.' || *s == 'e' || *s == 'E')) return false;
  n.magnitude = v;
  p = s;
  return true;
}

}  // namespace tavrolin::models::events::scan
