#include "core/timefmt.h"

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <ctime>

namespace tavrolin::timefmt {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Unix seconds of 0001-01-01T00:00:00Z, the zero time as written in files.
constexpr int64_t kZeroUnixSeconds = -62135596800;
// Whole seconds that fit in a nanosecond time point.
constexpr int64_t kMaxSeconds = INT64_MAX / kNanosPerSecond - 1;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
  int offset;        // seconds east of UTC
  std::string abbr;  // zone abbreviation
  bool utc;
};

void SplitTime(Time t, int64_t& secs, int64_t& nanos) {
  const int64_t ns = t.time_since_epoch().count();
  secs = ns / kNanosPerSecond;
  nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
}

Civil ToCivil(Time t, Zone zone) {
  Civil c{};
  int64_t secs = 0;
  if (IsZero(t)) {
    secs = kZeroUnixSeconds;
    zone = Zone::UTC;
  } else {
    SplitTime(t, secs, c.nanos);
  }
  c.utc = zone == Zone::UTC;
  c.abbr = "UTC";
  if (zone == Zone::Local) {
    std::tm tm{};
    const time_t tt = static_cast<time_t>(secs);
    if (localtime_r(&tt, &tm) != nullptr) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      if (tm.tm_zone != nullptr) c.abbr = tm.tm_zone;
    }
  }
  const int64_t local = secs + c.offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// v as n digits, zero-padded (v < 10^n). Times are written by the thousand in large answers,
// so these stay off the format parser.
void Digits(char* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// ".123" for 123000000 with trailing zeros dropped; "" for 0. fixed: always nine digits.
std::string Fraction(int64_t nanos, bool fixed) {
  if (!fixed && nanos == 0) return "";
  char buf[10] = {'.'};
  Digits(buf + 1, static_cast<uint64_t>(nanos), 9);
  size_t n = sizeof buf;
  while (!fixed && buf[n - 1] == '0') --n;
  return std::string(buf, n);
}

std::string DateTime(const Civil& c, char sep) {
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep, c.hour,
                       c.minute, c.second);
  }
  char buf[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, sep, 0, 0, ':', 0, 0, ':', 0, 0};
  Digits(buf, static_cast<uint64_t>(c.year), 4);
  Digits(buf + 5, c.month, 2);
  Digits(buf + 8, c.day, 2);
  Digits(buf + 11, c.hour, 2);
  Digits(buf + 14, c.minute, 2);
  Digits(buf + 17, c.second, 2);
  return std::string(buf, sizeof buf);
}

std::string Rfc3339(Time t, Zone zone, int frac_mode) {
  const Civil c = ToCivil(t, zone);
  std::string out = DateTime(c, 'T');
  if (frac_mode > 0) out += Fraction(c.nanos, frac_mode == 2);
  if (c.offset == 0) return out += 'Z';
  const int off = c.offset < 0 ? -c.offset : c.offset;
  return out + fmt::format("{}{:02d}:{:02d}", c.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Error ParseError(std::string_view text, std::string_view what) {
  return Error(fmt::format("parsing time \"{}\": {}", text, what));
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  pos += n;
  return true;
}
bool Expect(std::string_view s, size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

// Date, separator, clock time and optional fraction; fills c (offset 0).
bool ParseDateTime(std::string_view s, size_t& pos, char sep, Civil& c) {
  int64_t y, mo, d, h, mi, se;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, d) || !Expect(s, pos, sep) || !Digits(s, pos, 2, h) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, mi) || !Expect(s, pos, ':') || !Digits(s, pos, 2, se)) {
    return false;
  }
  c.year = y;
  c.month = static_cast<unsigned>(mo);
  c.day = static_cast<unsigned>(d);
  c.hour = static_cast<unsigned>(h);
  c.minute = static_cast<unsigned>(mi);
  c.second = static_cast<unsigned>(se);
  c.nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t n = 0;
    int64_t frac = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return false;
    for (size_t i = n; i < 9; ++i) frac *= 10;
    c.nanos = frac;
  }
  return true;
}

Result<Time> FromCivil(std::string_view text, const Civil& c) {
  if (c.month < 1 || c.month > 12) return ParseError(text, "month out of range");
  if (c.day < 1 || c.day > DaysInMonth(c.year, c.month)) return ParseError(text, "day out of range");
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return ParseError(text, "clock out of range");
  const int64_t secs =
      DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offset;
  if (secs == kZeroUnixSeconds && c.nanos == 0) return ZeroTime();
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return ParseError(text, "year out of range");
  return Time(Duration(secs * kNanosPerSecond + c.nanos));
}

}  // namespace

std::string FormatRFC3339Nano(Time t, Zone zone) {
  return Rfc3339(t, zone, 1);
}
std::string FormatRFC3339NanoFixed(Time t, Zone zone) {
  return Rfc3339(t, zone, 2);
}
std::string FormatRFC3339(Time t, Zone zone) {
  return Rfc3339(t, zone, 0);
}

Result<Time> ParseRFC3339(std::string_view text) {
  Civil c{};
  size_t pos = 0;
  if (!ParseDateTime(text, pos, 'T', c)) return ParseError(text, "not an RFC 3339 time");
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else {
    int64_t oh, om;
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
      return ParseError(text, "missing time zone offset");
    }
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return ParseError(text, "bad time zone offset");
    }
    c.offset = sign * static_cast<int>(oh * 3600 + om * 60);
  }
  if (pos != text.size()) return ParseError(text, "extra text after the time");
  return FromCivil(text, c);
}

std::string FormatDefault(Time t, Zone zone) {
  const Civil c = ToCivil(t, zone);
  const int off = c.offset < 0 ? -c.offset : c.offset;
  return DateTime(c, ' ') + Fraction(c.nanos, false) +
         fmt::format(" {}{:02d}{:02d} {}", c.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60, c.abbr);
}

Result<Time> ParseDefault(std::string_view text) {
  Civil c{};
  size_t pos = 0;
  int64_t oh, om;
  if (!ParseDateTime(text, pos, ' ', c) || !Expect(text, pos, ' ') || pos >= text.size() ||
      (text[pos] != '+' && text[pos] != '-')) {
    return ParseError(text, "not a time in the default form");
  }
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  if (!Digits(text, pos, 2, oh) || !Digits(text, pos, 2, om) || oh > 23 || om > 59) {
    return ParseError(text, "bad time zone offset");
  }
  c.offset = sign * static_cast<int>(oh * 3600 + om * 60);
  if (pos < text.size()) {
    // " MST" and possibly " m=+0.000123" follow; both carry nothing we need.
    if (text[pos] != ' ') return ParseError(text, "extra text after the time");
  }
  return FromCivil(text, c);
}

std::string FormatDateTime(Time t, Zone zone) {
  return DateTime(ToCivil(t, zone), ' ');
}

std::string FormatDuration(Duration d) {
  const int64_t v = d.count();
  const bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // Writes u's fraction of prec digits (trailing zeros and a bare point dropped), returns u / 10^prec.
  auto frac = [](std::string& out, uint64_t& val, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = val % 10;
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      val /= 10;
    }
    if (print) out.insert(0, "." + digits);
  };
  std::string out;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    frac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    frac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const Error invalid("time: invalid duration " + quoted);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid;
  auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > (UINT64_MAX - 9) / 10 || v * 10 + static_cast<uint64_t>(s[i] - '0') > (1ULL << 63)) {
        return invalid;
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (INT64_MAX - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid;
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + quoted);
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "µs" || unit_text == "μs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = kNanosPerSecond;
    } else if (unit_text == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (unit_text == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return Error("time: unknown unit \"" + std::string(unit_text) + "\" in duration " + quoted);
    }
    if (v > (1ULL << 63) / unit) return invalid;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (1ULL << 63)) return invalid;
    }
    total += v;
    if (total > (1ULL << 63)) return invalid;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(INT64_MAX)) return invalid;
  return Duration(static_cast<int64_t>(total));
}

}  // namespace tavrolin::timefmt
