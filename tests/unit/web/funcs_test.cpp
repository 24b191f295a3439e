// The template functions as the pages call them: each case renders a small template with the
// function lambdas and a view, at a fixed time in UTC.
#include "web/funcs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>

namespace tavrolin::web {
namespace {

using namespace std::chrono_literals;

const timefmt::Time kNow = *timefmt::ParseRFC3339("2024-11-05T08:11:00Z");

std::string Stamp(timefmt::Time t) {
  return timefmt::FormatRFC3339Nano(t, timefmt::Zone::UTC);
}

class FuncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  std::string Render(const std::string& text, mustache::data view) {
    AddTemplateFuncs(
        view, [] { return kNow; }, [](const std::string&, std::string&) { return false; });
    mustache::mustache tmpl(text);
    std::string out = tmpl.render(view);
    EXPECT_TRUE(tmpl.is_valid()) << text << ": " << tmpl.error_message();
    return out;
  }
};

mustache::data List(std::initializer_list<const char*> items) {
  mustache::data list{mustache::data::type::list};
  for (const char* item : items) list.push_back(mustache::data(item));
  return list;
}

struct Case {
  const char* name;
  const char* tmpl;
  std::map<std::string, std::string> values;
  const char* want;
};

TEST_F(FuncsTest, DatefRecentHasroleAndTextFunctions) {
  const std::string updated = "2024-11-05T07:41:30Z";
  const Case cases[] = {
      {"datef with a layout",
       "{{#datef}}%d.%m.%Y %H:%M|{{T}}{{/datef}}",
       {{"T", updated}},
       "05.11.2024 07:41"},
      {"datef without a layout is the date", "{{#datef}}{{T}}{{/datef}}", {{"T", updated}}, "2024-11-05"},
      {"datef with an empty layout is the date",
       "{{#datef}}|{{T}}{{/datef}}",
       {{"T", updated}},
       "2024-11-05"},
      {"datef layout from the view",
       "{{#datef}}{{L}}|{{T}}{{/datef}}",
       {{"L", "%H<%M"}, {"T", updated}},
       "07&lt;41"},
      {"recent half an hour ago", "{{#recent}}{{T}}{{/recent}}", {{"T", updated}}, "true"},
      {"recent: 3599.4 s rounds below the hour",
       "{{#recent}}{{T}}{{/recent}}",
       {{"T", Stamp(kNow - 3599400ms)}},
       "true"},
      {"recent: 3599.5 s rounds to the hour",
       "{{#recent}}{{T}}{{/recent}}",
       {{"T", Stamp(kNow - 3599500ms)}},
       "false"},
      {"recent shows its body only when true",
       "{{#recent}}{{T}}|<b>new</b> {{N}}{{/recent}}",
       {{"T", updated}, {"N", "<x>"}},
       "<b>new</b> &lt;x&gt;"},
      {"not recent hides its body",
       "[{{#recent}}{{T}}|<b>new</b>{{/recent}}]",
       {{"T", Stamp(kNow - 2h)}},
       "[]"},
      {"hasrole finds the role anywhere",
       "{{#hasrole}}{{R}}|Admin{{/hasrole}}",
       {{"R", "Tech,Admin"}},
       "true"},
      {"hasrole is case-sensitive", "{{#hasrole}}{{R}}|admin{{/hasrole}}", {{"R", "Tech,Admin"}}, "false"},
      {"hasrole with the role from the view",
       "{{#hasrole}}{{R}}|{{W}}{{/hasrole}}",
       {{"R", "Owner"}, {"W", "Own"}},
       "true"},
      // Cut before rendering: the bars inside the value stay part of the first argument.
      {"a bar in a value shifts no argument",
       "[{{#hasrole}}{{R}}|Owner|secret{{/hasrole}}]",
       {{"R", "Admin|Admin"}},
       "[]"},
      {"a body may hold bars", "{{#hasrole}}{{R}}|Tech|a|b{{/hasrole}}", {{"R", "Tech"}}, "a|b"},
      {"upper", "{{#upper}}{{S}}{{/upper}}", {{"S", "ab<c"}}, "AB&lt;C"},
      {"lower", "{{#lower}}{{S}}{{/lower}}", {{"S", "AB&C"}}, "ab&amp;c"},
      {"trim", "[{{#trim}}  {{S}}  {{/trim}}]", {{"S", " x "}}, "[x]"},
      {"b64enc of escaped markup encodes the plain text",
       "{{#b64enc}}{{S}}{{/b64enc}}",
       {{"S", "<a>"}},
       "PGE+"},
      {"b64dec escapes what it decodes", "{{#b64dec}}{{S}}{{/b64dec}}", {{"S", "PGE+"}}, "&lt;a&gt;"},
      {"b64dec of no Base64 is empty", "[{{#b64dec}}{{S}}{{/b64dec}}]", {{"S", "P=E+"}}, "[]"},
  };
  for (const auto& c : cases) {
    mustache::data view;
    for (const auto& [k, v] : c.values) view.set(k, v);
    EXPECT_EQ(Render(c.tmpl, view), c.want) << c.name;
  }
}

TEST_F(FuncsTest, InsliceMatchesWholeElementsOfANamedList) {
  struct InCase {
    const char* name;
    const char* tmpl;
    const char* value;
    mustache::data list;
    const char* want;
  };
  const InCase cases[] = {
      {"an element", "{{#inslice}}{{P}}|L{{/inslice}}", "udp", List({"tcp", "udp"}), "true"},
      {"part of an element is not one", "{{#inslice}}{{P}}|L{{/inslice}}", "ud", List({"tcp", "udp"}),
       "false"},
      {"empty list", "{{#inslice}}{{P}}|L{{/inslice}}", "tcp", List({}), "false"},
      {"markup in elements compares as plain text", "{{#inslice}}{{P}}|L{{/inslice}}", "<b>&",
       List({"x", "<b>&"}), "true"},
      // An element holding the separator stays one element.
      {"an element holding <> stays whole", "{{#inslice}}{{P}}|L{{/inslice}}", "a", List({"a<>b"}), "false"},
      {"unknown list", "{{#inslice}}{{P}}|Nope{{/inslice}}", "tcp", List({"tcp"}), "false"},
      {"body when in the list", "{{#inslice}}{{P}}|L|<i>{{P}}</i>{{/inslice}}", "udp", List({"udp"}),
       "<i>udp</i>"},
      {"no body when not", "[{{#inslice}}{{P}}|L|<i>{{P}}</i>{{/inslice}}]", "icmp", List({"udp"}), "[]"},
  };
  for (const auto& c : cases) {
    mustache::data view;
    view.set("P", c.value);
    view.set("L", c.list);
    EXPECT_EQ(Render(c.tmpl, view), c.want) << c.name;
  }
}

TEST_F(FuncsTest, InsliceInsideARowSeesTheRowsValues) {
  mustache::data rows{mustache::data::type::list};
  for (const char* p : {"tcp", "icmp"}) {
    mustache::data row;
    row.set("P", p);
    rows.push_back(row);
  }
  mustache::data view;
  view.set("Rows", rows);
  view.set("Allowed", List({"tcp", "udp"}));
  EXPECT_EQ(Render("{{#Rows}}{{P}}={{#inslice}}{{P}}|Allowed{{/inslice}};{{/Rows}}", view),
            "tcp=true;icmp=false;");
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [plain, coded] : known) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), plain) << coded;
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "=Zg=", "Zm9v!A==", "Zg==Zg==", "Zm 9"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tavrolin::web
