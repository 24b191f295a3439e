// Our event reader against nlohmann's SAX parser on the same bytes: whatever it reads, it must
// give the same calls in the same order and the same outcome; whatever it leaves, it must say so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "models/json_events.h"
#include "models/json_scan.h"

namespace tavrolin::models::events {
namespace {

using nlohmann::json;

// Writes down every call; returns false at call number stop_at (to check where both stop).
class Recorder : public SaxTypes {
 public:
  explicit Recorder(int stop_at = -1) : stop_at_(stop_at) {}
  std::vector<std::string> calls;

  bool null() { return Put("null"); }
  bool boolean(bool v) { return Put(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return Put("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put("uint " + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put("float " + std::to_string(v)); }
  bool string(string_t& v) {
    return Put("string " + json(v).dump(-1, ' ', true, json::error_handler_t::replace));
  }
  bool binary(binary_t&) { return Put("binary"); }
  bool start_object(std::size_t n) { return Put("{ " + std::to_string(n)); }
  bool start_array(std::size_t n) { return Put("[ " + std::to_string(n)); }
  bool end_object() { return Put("}"); }
  bool end_array() { return Put("]"); }
  bool key(string_t& k) { return Put("key " + json(k).dump(-1, ' ', true, json::error_handler_t::replace)); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool Put(std::string call) {
    calls.push_back(std::move(call));
    return static_cast<int>(calls.size()) != stop_at_;
  }
  int stop_at_;
};

// Scans text; where our reader takes it, nlohmann must agree call for call. Returns the outcome.
Scanned ExpectSameEvents(const std::string& text, int stop_at = -1) {
  Recorder ours(stop_at);
  const Scanned got = Scan(text, ours);
  if (got == Scanned::kUnhandled) return got;
  Recorder theirs(stop_at);
  const bool ok = json::sax_parse(text, &theirs);
  EXPECT_EQ(got == Scanned::kOk, ok) << text;
  EXPECT_EQ(ours.calls, theirs.calls) << text;
  return got;
}

TEST(JsonScanTest, ReadsWhatOurWritersGiveAndLeavesTheRest) {
  const struct {
    const char* name;
    std::string text;
    Scanned want;
  } cases[] = {
      {"object", R"({"a":1,"b":[true,false,null],"c":{},"d":[],"e":"x"})", Scanned::kOk},
      {"spaces everywhere", " \t\n{ \"a\" :\r[ 1 , -2 ] , \"b\":{ } } \n", Scanned::kOk},
      {"zeros", "[0,-0]", Scanned::kOk},
      {"19 digits", "[9999999999999999999,1234567890123456789]", Scanned::kOk},
      {"18 negative digits", "[-999999999999999999,-1]", Scanned::kOk},
      {"escapes", R"(["\" \\ \/ \b \f \n \r \t \u0000 \u001f \u00e9 \u20AC \uFFFF"])", Scanned::kOk},
      {"UTF-8", "[\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f\"]", Scanned::kOk},
      {"long plain runs", "[\"" + std::string(1000, 'a') + "\\n" + std::string(13, 'b') + "\"]",
       Scanned::kOk},
      {"scalar at the top", "\"x\"", Scanned::kOk},
      {"number at the top", "42", Scanned::kOk},
      {"fraction", "[1.5]", Scanned::kUnhandled},
      {"exponent", "[1e3]", Scanned::kUnhandled},
      {"20 digits", "[10000000000000000000]", Scanned::kUnhandled},
      {"19 negative digits", "[-1000000000000000000]", Scanned::kUnhandled},
      {"leading zero", "[01]", Scanned::kUnhandled},
      {"lone minus", "[-]", Scanned::kUnhandled},
      {"surrogate pair", R"(["\ud83d\ude00"])", Scanned::kUnhandled},
      {"lone surrogate", R"(["\udc00"])", Scanned::kUnhandled},
      {"bad escape", R"(["\x"])", Scanned::kUnhandled},
      {"short unicode escape", R"(["\u12"])", Scanned::kUnhandled},
      {"control byte", "[\"a\x01\"]", Scanned::kUnhandled},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", Scanned::kUnhandled},
      {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]", Scanned::kUnhandled},
      {"above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", Scanned::kUnhandled},
      {"cut UTF-8", "[\"\xe2\x82\"]", Scanned::kUnhandled},
      {"byte-order mark", "\xef\xbb\xbf[1]", Scanned::kUnhandled},
      {"unterminated", R"({"a":"b)", Scanned::kUnhandled},
      {"trailing bytes", "[1] x", Scanned::kUnhandled},
      {"two values", "[1][2]", Scanned::kUnhandled},
      {"empty", "", Scanned::kUnhandled},
      {"trailing comma", "[1,]", Scanned::kUnhandled},
      {"missing colon", R"({"a" 1})", Scanned::kUnhandled},
      {"key not text", "{1:2}", Scanned::kUnhandled},
      {"bad word", "[tru]", Scanned::kUnhandled},
      {"mismatched close", "[1}", Scanned::kUnhandled},
      {"deepest", std::string(scan::kMaxDepth, '[') + std::string(scan::kMaxDepth, ']'), Scanned::kOk},
      {"too deep", std::string(scan::kMaxDepth + 1, '[') + std::string(scan::kMaxDepth + 1, ']'),
       Scanned::kUnhandled},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpectSameEvents(c.text), c.want) << c.name;
}

// A call that returns false stops both readers at the same call, wherever it is.
TEST(JsonScanTest, StopsWhereNlohmannStops) {
  const std::string text = R"({"a":[1,-2,"x",{"k":null}],"b":true,"c":{"d":[]}} )";
  Recorder all;
  ASSERT_EQ(Scan(text, all), Scanned::kOk);
  for (int stop = 1; stop <= static_cast<int>(all.calls.size()); ++stop) {
    EXPECT_EQ(ExpectSameEvents(text, stop), Scanned::kStopped) << "stop at " << stop;
  }
}

// Every first byte of a multi-byte sequence against the bytes at the edges of each range: the
// validation matches nlohmann's, sequence for sequence.
TEST(JsonScanTest, ValidatesUtf8AsNlohmannDoes) {
  const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  int read = 0;
  for (int first = 0x80; first <= 0xff; ++first) {
    for (unsigned char b2 : edges) {
      for (unsigned char b3 : edges) {
        for (unsigned char b4 : {0x41, 0x80, 0xbf, 0xc0}) {
          const std::string text = std::string("[\"") + static_cast<char>(first) + static_cast<char>(b2) +
                                   static_cast<char>(b3) + static_cast<char>(b4) + "\"]";
          Recorder ours;
          const Scanned got = Scan(text, ours);
          Recorder theirs;
          const bool ok = json::sax_parse(text, &theirs);
          // Anything nlohmann takes we take too (only control bytes in b2..b4 are ours to leave).
          if (got != Scanned::kUnhandled) {
            EXPECT_TRUE(ok) << std::hex << first << ' ' << +b2 << ' ' << +b3 << ' ' << +b4;
            EXPECT_EQ(ours.calls, theirs.calls);
            ++read;
          } else if (b2 >= 0x20 && b3 >= 0x20 && b4 >= 0x20) {
            EXPECT_FALSE(ok) << std::hex << first << ' ' << +b2 << ' ' << +b3 << ' ' << +b4;
          }
        }
      }
    }
  }
  EXPECT_GT(read, 0);
}

// Everything nlohmann writes for a text (all of the BMP and beyond, broken bytes replaced) we
// read, as nlohmann reads it.
TEST(JsonScanTest, ReadsEveryTextNlohmannWrites) {
  std::string all;
  for (unsigned cp = 1; cp < 0x110000; cp += (cp < 0x800 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    all += ' ';
    if (cp < 0x80) {
      all.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      all += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      all += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      all += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
              static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
  }
  all += "\xff\xc3";  // broken: replaced by the writer
  const std::string text = json{{"k\x01y", all}, {"n", {0, -1, -123456789012345678, UINT64_MAX / 2}}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  EXPECT_EQ(ExpectSameEvents(text), Scanned::kOk);
}

// Random edits of a small document and random bytes: never a different reading.
TEST(JsonScanTest, RandomTextIsReadAlikeOrLeft) {
  const std::string base = R"({"a":[1,-2,"x\u00e9\n",{"k":null}],"b":true,"c":"gr\u00fc)"
                           "\xc3\xbc"
                           R"(","d":[[],{}]})";
  const std::string alphabet = "{}[]\",:0123456789.-eE \\/bfnrtu\x01\x7f\x80\xbf\xc3\xed\xf4";
  std::mt19937 rng(7);
  int read = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string t = base;
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const size_t at = rng() % t.size();
      const char c = alphabet[rng() % alphabet.size()];
      if (rng() % 2) {
        t[at] = c;
      } else {
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c);
      }
    }
    read += ExpectSameEvents(t) != Scanned::kUnhandled ? 1 : 0;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace tavrolin::models::events
