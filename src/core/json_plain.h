#pragma once
// The bytes a JSON text holds as they are, for the writer and the event reader alike.

#include <cstdint>
#include <cstring>

namespace tavrolin::jsonw {

// Printable ASCII (DEL included) other than the quote and the backslash: what nlohmann writes
// unchanged inside a text and what a reader copies without a second look.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Whether all eight bytes at s are plain: the usual word-at-a-time tests for a byte equal to, or
// below, a value (exact as a yes/no answer).
inline bool EightPlain(const char* s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t v;
  std::memcpy(&v, s, 8);
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return (zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHigh) |
          (v & kHigh)) == 0;
}

// The first byte at or after s that is not plain, or end.
inline const char* SkipPlain(const char* s, const char* end) {
  while (end - s >= 8 && EightPlain(s)) s += 8;
  while (s != end && Plain(static_cast<unsigned char>(*s))) ++s;
  return s;
}

}  // namespace tavrolin::jsonw
