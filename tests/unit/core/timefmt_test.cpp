#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "core/timefmt.h"

namespace tavrolin::timefmt {
namespace {

using namespace std::chrono_literals;

// Runs a test body in a given TZ and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2024-11-05T08:11:00Z plus the given fraction.
Time Sample(Duration frac = 123456us) {
  return Time(1730794260s) + frac;
}

TEST(TimeText, FormsInUTC) {
  ZoneGuard tz("UTC0");
  const struct {
    Time t;
    std::string nano, fixed, secs, def, datetime;
  } cases[] = {
      {Sample(), "2024-11-05T08:11:00.123456Z", "2024-11-05T08:11:00.123456000Z", "2024-11-05T08:11:00Z",
       "2024-11-05 08:11:00.123456 +0000 UTC", "2024-11-05 08:11:00"},
      {Sample(0ns), "2024-11-05T08:11:00Z", "2024-11-05T08:11:00.000000000Z", "2024-11-05T08:11:00Z",
       "2024-11-05 08:11:00 +0000 UTC", "2024-11-05 08:11:00"},
      {Sample(1ns), "2024-11-05T08:11:00.000000001Z", "2024-11-05T08:11:00.000000001Z",
       "2024-11-05T08:11:00Z", "2024-11-05 08:11:00.000000001 +0000 UTC", "2024-11-05 08:11:00"},
      {Time(-500ms), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000000Z", "1969-12-31T23:59:59Z",
       "1969-12-31 23:59:59.5 +0000 UTC", "1969-12-31 23:59:59"},
      {ZeroTime(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z", "0001-01-01T00:00:00Z",
       "0001-01-01 00:00:00 +0000 UTC", "0001-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339NanoFixed(c.t), c.fixed);
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatDefault(c.t), c.def);
    EXPECT_EQ(FormatDateTime(c.t), c.datetime);
  }
}

// Every field at every width, against the C library's calendar over the whole range of Time.
TEST(TimeText, RFC3339MatchesTheCalendarForRandomTimes) {
  std::mt19937_64 rng(3339);
  for (int i = 0; i < 20000; ++i) {
    const auto ns = static_cast<int64_t>(rng());
    const Time t{Duration(ns)};
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
      frac += 1'000'000'000;
      --secs;
    }
    const time_t tt = static_cast<time_t>(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, ".%09lld", static_cast<long long>(frac));
    std::string trimmed = nanos;
    while (trimmed.back() == '0') trimmed.pop_back();
    if (trimmed == ".") trimmed.clear();
    ASSERT_EQ(FormatRFC3339NanoFixed(t, Zone::UTC), std::string(date) + nanos + "Z") << ns;
    ASSERT_EQ(FormatRFC3339Nano(t, Zone::UTC), std::string(date) + trimmed + "Z") << ns;
    ASSERT_EQ(FormatRFC3339(t, Zone::UTC), std::string(date) + "Z") << ns;
  }
}

TEST(TimeText, LocalZonesCarryTheirOffset) {
  {
    ZoneGuard tz("CET-1");
    EXPECT_EQ(FormatRFC3339Nano(Sample()), "2024-11-05T09:11:00.123456+01:00");
    EXPECT_EQ(FormatDefault(Sample()), "2024-11-05 09:11:00.123456 +0100 CET");
    EXPECT_EQ(FormatDateTime(Sample()), "2024-11-05 09:11:00");
    EXPECT_EQ(FormatRFC3339Nano(Sample(), Zone::UTC), "2024-11-05T08:11:00.123456Z");
    // The zero time is a UTC instant in every zone.
    EXPECT_EQ(FormatRFC3339Nano(ZeroTime()), "0001-01-01T00:00:00Z");
  }
  {
    ZoneGuard tz("EST5");
    EXPECT_EQ(FormatRFC3339(Sample()), "2024-11-05T03:11:00-05:00");
    EXPECT_EQ(FormatDefault(Sample(0ns)), "2024-11-05 03:11:00 -0500 EST");
  }
  {
    ZoneGuard tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339(Sample()), "2024-11-05T13:41:00+05:30");
  }
}

TEST(TimeText, ParseRFC3339) {
  const struct {
    std::string text;
    Time want;
  } good[] = {
      {"2024-11-05T08:11:00.123456Z", Sample()},
      {"2024-11-05T09:11:00.123456+01:00", Sample()},
      {"2024-11-05T03:11:00.123456-05:00", Sample()},
      {"2024-11-05T08:11:00Z", Sample(0ns)},
      {"2024-11-05T08:11:00.123456000Z", Sample()},
      {"2024-11-05T08:11:00.1234567891Z", Sample(123456789ns)},  // digits past nine are dropped
      {"0001-01-01T00:00:00Z", ZeroTime()},
      {"1969-12-31T23:59:59.5Z", Time(-500ms)},
      {"2024-02-29T00:00:00Z", Time(1709164800s)},
  };
  for (const auto& c : good) {
    Result<Time> r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  const char* bad[] = {"",
                       "2024-11-05",
                       "2024-11-05 08:11:00Z",
                       "2024-11-05T08:11:00",
                       "2024-11-05T08:11:00.Z",
                       "2024-11-05T08:11:00Zjunk",
                       "2024-11-05T08:11:00+0100",
                       "2024-13-05T08:11:00Z",
                       "2023-02-29T08:11:00Z",
                       "2024-11-05T24:00:00Z",
                       "2024-11-05T08:60:00Z",
                       "24-11-05T08:11:00Z",
                       "9999-01-01T00:00:00Z"};
  for (const char* text : bad) EXPECT_FALSE(ParseRFC3339(text).ok()) << text;
}

TEST(TimeText, RFC3339RoundTripsInAnyZone) {
  for (const char* zone : {"UTC0", "CET-1", "EST5"}) {
    ZoneGuard tz(zone);
    for (Time t : {Sample(), Sample(0ns), Sample(999999999ns), Time(-1ns), ZeroTime()}) {
      EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)).value(), t) << zone << " " << FormatRFC3339Nano(t);
      EXPECT_EQ(ParseRFC3339(FormatRFC3339NanoFixed(t)).value(), t);
      EXPECT_EQ(ParseDefault(FormatDefault(t)).value(), t) << FormatDefault(t);
    }
  }
}

TEST(TimeText, ParseDefaultForm) {
  EXPECT_EQ(ParseDefault("2024-11-05 08:11:00.123456 +0000 UTC").value(), Sample());
  EXPECT_EQ(ParseDefault("2024-11-05 09:11:00.123456 +0100 CET").value(), Sample());
  EXPECT_EQ(ParseDefault("2024-11-05 08:11:00.123456 +0000 UTC m=+0.001234567").value(), Sample());
  EXPECT_EQ(ParseDefault("2024-11-05 08:11:00 +0000").value(), Sample(0ns));
  EXPECT_EQ(ParseDefault("2024-11-05 03:11:00.123456 -0500 EST").value(), Sample());
  EXPECT_EQ(ParseDefault("2024-11-05 08:11:00.123456789 +0000 UTC").value(), Sample(123456789ns));
  EXPECT_EQ(ParseDefault("0001-01-01 00:00:00 +0000 UTC").value(), ZeroTime());
  for (const char* text : {"2024-11-05T08:11:00Z", "2024-11-05 08:11:00 UTC", "2024-11-05 08:11:00",
                           "2024-11-05 08:11:00 +00:00 UTC", "2024-11-05 08:11:00 +0000UTC", "",
                           "2024-11-05 08:11:00 +00 UTC", "2024-13-05 08:11:00 +0000 UTC",
                           // beyond what the clock can count: refused, not overflowed
                           "1012-11-05 08:11:00 +0000 UTC", "9999-12-31 23:59:59 +0000 UTC"}) {
    EXPECT_FALSE(ParseDefault(text).ok()) << text;
  }
}

TEST(DurationText, Format) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {25s, "25s"},
      {4min + 5s, "4m5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h, "1h0m0s"},
      {2min, "2m0s"},
      {-2min, "-2m0s"},
      {90s + 1ms, "1m30.001s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationText, Parse) {
  const struct {
    std::string text;
    Duration want;
  } good[] = {
      {"25s", 25s},    {"2.5s", 2500ms},           {"1m30s", 90s}, {"0", 0ns},   {"-1h", -1h}, {"+5m", 5min},
      {"1.5h", 90min}, {"300ms", 300ms},           {"1us", 1us},   {"1µs", 1us}, {"7ns", 7ns}, {".5s", 500ms},
      {"1.s", 1s},     {"1h2m3s", 1h + 2min + 3s}, {"0s", 0ns},    {"-0", 0ns},
  };
  for (const auto& c : good) {
    Result<Duration> r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1.2.3s", "time: missing unit in duration \"1.2.3s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    Result<Duration> r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(DurationText, FormatParsesBack) {
  for (Duration d : {Duration(1), Duration(1500), Duration(250ms), Duration(90s + 1ms), Duration(-2h - 1ns),
                     Duration(Duration::max())}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace tavrolin::timefmt
