#include "web/funcs.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/identity.h"
#include "util/text.h"

namespace tavrolin::web {

std::string Title(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      start = true;
    } else {
      if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    }
  }
  return out;
}

std::string Abbrev(int width, const std::string& text) {
  if (width < 4 || static_cast<int>(text.size()) <= width) return text;
  return text.substr(0, width - 3) + "...";
}

std::string HTMLEscape(const std::string& text) {
  return mustache::html_escape(text);
}

std::string HTMLUnescape(const std::string& text) {
  static const std::pair<const char*, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [ref, ch] : kRefs) {
        if (text.compare(i, std::char_traits<char>::length(ref), ref) == 0) {
          out.push_back(ch);
          i += std::char_traits<char>::length(ref);
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

std::string QueryEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool HasRole(const std::string& roles, const std::string& role) {
  return roles.find(role) != std::string::npos;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64[n & 63] : '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
      // Padding only at the end of the last group.
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        n <<= 6;
        continue;
      }
      if (at == nullptr || pad > 0) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(at - kBase64);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::vector<std::string> SplitArgs(const std::string& raw, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t bar = raw.find('|', start);
    if (bar == std::string::npos) break;
    parts.push_back(raw.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(raw.substr(start));
  return parts;
}

namespace {

// A section lambda: renders the section, applies fn to the plain text, escapes the result.
mustache::lambda2 Plain(std::function<std::string(const std::string&)> fn) {
  return [fn](const std::string& text, const mustache::renderer& render) {
    return HTMLEscape(fn(HTMLUnescape(render(text))));
  };
}

timefmt::Time ParseTime(const std::string& text) {
  auto t = timefmt::ParseRFC3339(util::TrimSpace(text));
  return t.ok() ? *t : timefmt::ZeroTime();
}

// One argument rendered on its own, as plain text.
std::string Arg(const mustache::renderer& render, const std::string& raw) {
  return HTMLUnescape(render(raw));
}

// A truth-valued function of `args` arguments: "true"/"false", or with one part more, that part
// rendered only when true.
mustache::lambda2 Truth(size_t args, std::function<bool(const std::vector<std::string>&)> test) {
  return [args, test](const std::string& raw, const mustache::renderer& render) -> std::string {
    auto parts = SplitArgs(raw, args + 1);
    if (parts.size() < args) return "false";
    std::vector<std::string> values;
    for (size_t i = 0; i < args; ++i) values.push_back(Arg(render, parts[i]));
    bool yes = test(values);
    if (parts.size() == args) return yes ? "true" : "false";
    return yes ? render(parts[args]) : std::string();
  };
}

// A name a template may give for a list of the view (letters, digits, "_" and dots).
bool PlainName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

// The elements of the view's list `name` as plain texts. Each element is rendered escaped, so
// the "<>" between them can come only from here.
std::vector<std::string> ListElements(const mustache::renderer& render, const std::string& name) {
  std::vector<std::string> items;
  if (!PlainName(name)) return items;
  std::string joined = render("{{#" + name + "}}{{.}}<>{{/" + name + "}}");
  size_t start = 0;
  for (size_t sep; (sep = joined.find("<>", start)) != std::string::npos; start = sep + 2) {
    items.push_back(HTMLUnescape(joined.substr(start, sep - start)));
  }
  return items;
}

}  // namespace

void AddTemplateFuncs(mustache::data& view, std::function<timefmt::Time()> now,
                      std::function<bool(const std::string&, std::string&)> read_asset) {
  view.set("title", Plain([](const std::string& s) { return Title(s); }));
  view.set("titlecase", Plain([](const std::string& s) { return util::NameCase(s); }));
  // {{#abbrev}}25 {{Vendor}}{{/abbrev}}: the width, a space, then the text.
  view.set("abbrev", Plain([](const std::string& s) {
             size_t sp = s.find(' ');
             if (sp == std::string::npos) return s;
             int width = std::atoi(s.substr(0, sp).c_str());
             return Abbrev(width, s.substr(sp + 1));
           }));
  view.set("timeago", Plain([now](const std::string& s) { return util::Timeago(ParseTime(s), now()); }));
  view.set("date", Plain([](const std::string& s) { return util::FormatDate(ParseTime(s)); }));
  // {{#datef}}LAYOUT|{{Time}}{{/datef}}; without a bar the text is the time and the layout empty.
  view.set("datef", mustache::lambda2([](const std::string& raw, const mustache::renderer& render) {
             auto parts = SplitArgs(raw, 2);
             std::string layout = parts.size() == 2 ? Arg(render, parts[0]) : std::string();
             return HTMLEscape(util::FormatDatef(layout, ParseTime(Arg(render, parts.back()))));
           }));
  view.set("recent", Truth(1, [now](const std::vector<std::string>& a) {
             return util::Recent(ParseTime(a[0]), now());
           }));
  view.set("hasrole", Truth(2, [](const std::vector<std::string>& a) { return HasRole(a[0], a[1]); }));
  view.set("inslice", mustache::lambda2([](const std::string& raw, const mustache::renderer& render) {
             auto parts = SplitArgs(raw, 3);
             if (parts.size() < 2) return std::string("false");
             bool yes =
                 util::IsInSlice(Arg(render, parts[0]), ListElements(render, util::TrimSpace(parts[1])));
             if (parts.size() == 2) return std::string(yes ? "true" : "false");
             return yes ? render(parts[2]) : std::string();
           }));
  view.set("upper", Plain([](std::string s) {
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
           }));
  view.set("lower", Plain([](const std::string& s) { return util::ToLower(s); }));
  view.set("trim", Plain([](const std::string& s) { return util::TrimSpace(s); }));
  view.set("b64enc", Plain([](const std::string& s) { return Base64Encode(s); }));
  view.set("b64dec", Plain([](const std::string& s) { return Base64Decode(s).value_or(""); }));
  view.set("formatk", Plain([](const std::string& s) {
             std::string k = util::FormatK(std::atof(util::TrimSpace(s).c_str()));
             while (!k.empty() && k.back() == '\n') k.pop_back();
             return k;
           }));
  view.set("safeurl", Plain([](const std::string& s) { return QueryEscape(s); }));
  // Already escaped by the section's own rendering: the result is the escaped text.
  view.set("safehtml", mustache::lambda2([](const std::string& text, const mustache::renderer& render) {
             return HTMLEscape(HTMLUnescape(render(text)));
           }));
  view.set("year", mustache::lambda([now](const std::string&) {
             std::time_t t = std::chrono::system_clock::to_time_t(
                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(now()));
             std::tm tm{};
             localtime_r(&t, &tm);
             return std::to_string(tm.tm_year + 1900);
           }));
  view.set("cache", mustache::lambda([](const std::string&) { return HTMLEscape(config::Build()); }));
  // Trusted HTML, but only from the files compiled into the program.
  view.set("include",
           mustache::lambda2([read_asset](const std::string& text, const mustache::renderer& render) {
             std::string path = util::TrimSpace(HTMLUnescape(render(text)));
             std::string content;
             if (!read_asset(path, content)) {
               std::printf("includeHTML - error reading file: %s\n", path.c_str());
               return std::string();
             }
             return content;
           }));
}

}  // namespace tavrolin::web
