#include "core/error.h"

namespace tavrolin::detail {

// fmt::sprintf knows neither %v nor %w; both print the natural text form, which is %s
// for every argument type we pass (numbers print in decimal, bools as true/false).
std::string ReplaceVerbs(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    out.push_back(format[i]);
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
      ++j;
    if (j < format.size() && (format[j] == 'v' || format[j] == 'w')) {
      out.append(format.substr(i + 1, j - i - 1));
      out.push_back('s');
      i = j;
    } else if (j < format.size() && format[j] == '%') {
      out.push_back('%');
      i = j;
    }
  }
  return out;
}

}  // namespace tavrolin::detail
