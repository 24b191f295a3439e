#include "util/text.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

namespace tavrolin::util {
namespace {
using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(YesNoToBool, WordListsAndErrors) {
  struct Case {
    std::string in;
    bool ok;
    bool value;
  } cases[] = {
      {"y", true, true},        {"yes", true, true},       {"true", true, true},
      {"on", true, true},       {"1", true, true},         {"enable", true, true},
      {"enabled", true, true},  {"active", true, true},    {"  Enabled ", true, true},
      {"YES", true, true},      {"n", true, false},        {"no", true, false},
      {"false", true, false},   {"off", true, false},      {"0", true, false},
      {"disable", true, false}, {"disabled", true, false}, {"inactive", true, false},
      {"\tOFF\n", true, false}, {"maybe", false, false},   {" maybe ", false, false},
      {"", false, false},       {"2", false, false},       {"yess", false, false},
  };
  for (const auto& c : cases) {
    auto r = YesNoToBool(c.in);
    ASSERT_EQ(r.ok(), c.ok) << "[" << c.in << "]";
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << "[" << c.in << "]";
    } else {
      // The message quotes the input exactly as typed, spaces included.
      EXPECT_EQ(r.error().message(), "invalid input: " + c.in);
    }
  }
}

TEST(Ellipsis, CutsAtByteCountAndTrims) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"abcdefghijklmnopqrst", 10, "abcdefg..."},
      {"abcdefghij", 10, "abcdefghij"},
      {"  abcdefghij  ", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      {"abcdef  hijklmnop", 11, "abcdef..."},  // the cut is trimmed before the dots
      {"", 5, ""},
      {"abcd", 3, "..."},
      {std::string(36, 'x'), 35, std::string(32, 'x') + "..."},
      {std::string(35, 'x'), 35, std::string(35, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Ellipsis(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(NameCase, WordsCapitalisedAndJoinedBySingleSpaces) {
  EXPECT_EQ(NameCase("hELLO   wORLD"), "Hello World");
  EXPECT_EQ(NameCase("  edge\tNODE one "), "Edge Node One");
  EXPECT_EQ(NameCase(""), "");
  EXPECT_EQ(NameCase("x"), "X");
  EXPECT_EQ(NameCase("1st floor"), "1st Floor");
}

TEST(FormatK, UnitsOf1024WithNewline) {
  struct Case {
    double n;
    const char* want;
  } cases[] = {{1, "1.0\n"},
               {1023, "1023.0\n"},
               {1024, "1.0K\n"},
               {1536, "1.5K\n"},
               {1048576, "1.0M\n"},
               {1073741824, "1.0G\n"},
               {1099511627776.0, "1.0T\n"},
               {1099511627776.0 * 1023, "1023.0T\n"}};
  for (const auto& c : cases) EXPECT_EQ(FormatK(c.n), c.want) << c.n;
}

TEST(Timeago, Table) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto now = system_clock::from_time_t(1730797507);  // 2024-11-05 09:05:07 UTC
  struct Case {
    std::chrono::duration<double> ago;
    std::string want;
  } cases[] = {
      {0s, "0s ago"},
      {59s, "59s ago"},
      {59.6s, "1:00 ago"},  // seconds are rounded first
      {90s, "1:30 ago"},
      {3599s, "59:59 ago"},
      {3600s, "1h ago"},
      {5h, "5h ago"},
      {11h + 59min, "11h ago"},
      {12h, "yesterday"},  // half a day rounds up to one day
      {30h, "yesterday"},
      {36h, "2d ago"},
      {72h, "3d ago"},
      {6 * 24h + 11h, "6d ago"},
      {6 * 24h + 12h, "2024-10-29"},
      {10 * 24h, "2024-10-26"},
      {-13h, "negative?"},
      {-10s, "-10s ago"},
  };
  for (const auto& c : cases) {
    auto t = now - std::chrono::duration_cast<system_clock::duration>(c.ago);
    EXPECT_EQ(Timeago(t, now), c.want) << c.ago.count();
  }
  EXPECT_EQ(Timeago(TimePoint{}, now), "-");
}

TEST(Recent, UnderOneHour) {
  const auto now = system_clock::from_time_t(1730797507);
  EXPECT_TRUE(Recent(now - 3599s, now));
  EXPECT_TRUE(Recent(now - 3599400ms, now));
  EXPECT_FALSE(Recent(now - 3599500ms, now));  // rounds to 3600
  EXPECT_FALSE(Recent(now - 2h, now));
}

TEST(FormatDate, LocalDateAndLayouts) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = system_clock::from_time_t(1730797507);
  EXPECT_EQ(FormatDate(t), "2024-11-05");
  EXPECT_EQ(FormatDatef("", t), "2024-11-05");
  EXPECT_EQ(FormatDatef("%d.%m.%Y %H:%M", t), "05.11.2024 09:05");
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(FormatDate(system_clock::from_time_t(1730818800)), "2024-11-06");  // 15:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(SmallHelpers, MatchMembershipCsv) {
  EXPECT_TRUE(
      ErrorMatch(Error("dial unix /tmp/x.sock: Connection Refused"), {"nothing", "connection refused"}));
  EXPECT_FALSE(ErrorMatch(Error("timeout"), {"refused"}));
  EXPECT_FALSE(ErrorMatch(Error("timeout"), {}));
  EXPECT_TRUE(IsInSlice("Client", {"EdgeNode", "Client"}));
  EXPECT_FALSE(IsInSlice("client", {"EdgeNode", "Client"}));
  EXPECT_EQ(IntsToCSV({22, 80, 443}), "22,80,443");
  EXPECT_EQ(IntsToCSV({}), "");
  EXPECT_EQ(IntsToCSV({-1}), "-1");
}

TEST(JSON2map, ObjectOrEmptyWithMessage) {
  std::ostringstream out;
  auto m = JSON2map(R"({"a":1,"b":"x"})", out);
  EXPECT_EQ(m["a"], 1);
  EXPECT_EQ(m["b"], "x");
  EXPECT_EQ(out.str(), "");
  auto bad = JSON2map("{nope", out);
  EXPECT_TRUE(bad.is_object());
  EXPECT_TRUE(bad.empty());
  EXPECT_FALSE(out.str().empty());
  EXPECT_EQ(out.str().back(), '\n');
}

}  // namespace
}  // namespace tavrolin::util
