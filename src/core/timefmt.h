// The text forms of times and durations, in one place.
//
// Times are system_clock time points (nanoseconds). The zero time (written
// "0001-01-01T00:00:00Z" in files) is represented by the epoch value Time{}: it is what a
// default-constructed Time holds, what WireGuard reports for "no handshake yet", and it keeps
// "now - t" free of overflow. An instant of exactly 1970-01-01T00:00:00Z therefore reads as zero.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrolin::timefmt {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

constexpr Time ZeroTime() {
  return Time{};
}
constexpr bool IsZero(Time t) {
  return t == Time{};
}
inline Time Now() {
  return std::chrono::system_clock::now();
}

// Local: the machine's time zone (TZ), as times taken from the clock are shown. The zero time is
// always written in UTC.
enum class Zone { Local, UTC };

// RFC 3339 with up to nine fraction digits, trailing zeros dropped: "2024-11-05T08:11:00.1234Z",
// "2024-11-05T09:11:00+01:00". The form of every time in the JSON files.
std::string FormatRFC3339Nano(Time t, Zone zone = Zone::Local);
// RFC 3339 with always nine fraction digits: "2024-11-05T08:11:00.123400000Z".
std::string FormatRFC3339NanoFixed(Time t, Zone zone = Zone::Local);
// RFC 3339 in whole seconds: "2024-11-05T08:11:00Z".
std::string FormatRFC3339(Time t, Zone zone = Zone::Local);
// Accepts "T" between date and time, 0-9 fraction digits, and "Z" or a "+hh:mm" offset.
Result<Time> ParseRFC3339(std::string_view text);

// The default long form: "2024-11-05 08:11:00.123456 +0000 UTC" (fraction trailing zeros dropped,
// numeric offset, zone abbreviation).
std::string FormatDefault(Time t, Zone zone = Zone::Local);
// Parses the default long form; the zone abbreviation and a trailing " m=+1.2" are ignored.
Result<Time> ParseDefault(std::string_view text);

// "2024-11-05 08:11:00" in the given zone (the document's "Updated" field).
std::string FormatDateTime(Time t, Zone zone = Zone::Local);

// "1h2m3s", "4m5s", "0s", "1.5s", "250ms", "-2m0s".
std::string FormatDuration(Duration d);
// "25s", "2.5s", "1m30s", "-1h", "300ms", "0"; units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace tavrolin::timefmt
