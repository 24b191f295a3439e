#include "core/error.h"

#include <fmt/printf.h>

namespace tavrolin::detail {
namespace {

std::string Natural(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kInt:
      return std::to_string(a.i);
    case FmtArg::kUint:
      return std::to_string(a.u);
    case FmtArg::kDouble:
      return fmt::format("{}", a.d);
    case FmtArg::kBool:
      return a.b ? "true" : "false";
    case FmtArg::kString:
      break;
  }
  return a.s;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Formats one conversion; flags holds the flags, width and precision without the leading '%'.
std::string One(const std::string& flags, char verb, const FmtArg& a) {
  const std::string pct = "%" + flags;
  switch (verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'c':
      if (a.kind == FmtArg::kInt) return fmt::sprintf(pct + verb, a.i);
      if (a.kind == FmtArg::kUint) return fmt::sprintf(pct + verb, a.u);
      if (a.kind == FmtArg::kBool) return fmt::sprintf(pct + verb, a.b ? 1 : 0);
      if (a.kind == FmtArg::kDouble) return fmt::sprintf(pct + 's', Natural(a));
      if (verb == 'x' || verb == 'X') {
        std::string hex;
        for (unsigned char ch : a.s) hex += fmt::format(fmt::runtime(verb == 'x' ? "{:02x}" : "{:02X}"), ch);
        return fmt::sprintf(pct + 's', hex);
      }
      return fmt::sprintf(pct + 's', a.s);
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind == FmtArg::kDouble) return fmt::sprintf(pct + verb, a.d);
      if (a.kind == FmtArg::kInt) return fmt::sprintf(pct + verb, static_cast<double>(a.i));
      if (a.kind == FmtArg::kUint) return fmt::sprintf(pct + verb, static_cast<double>(a.u));
      return fmt::sprintf(pct + 's', Natural(a));
    case 'q':
      return fmt::sprintf(pct + 's', Quote(Natural(a)));
    default:  // s, v, w, t
      return fmt::sprintf(pct + 's', Natural(a));
  }
}

}  // namespace

std::string Format(std::string_view format, const FmtArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
      ++j;
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    char verb = format[j];
    if (verb == '%') {
      out.push_back('%');
    } else if (next >= count) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    } else {
      out += One(std::string(format.substr(i + 1, j - i - 1)), verb, args[next++]);
    }
    i = j;
  }
  return out;
}

}  // namespace tavrolin::detail
