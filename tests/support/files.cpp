#include "support/files.h"

#include "core/fileutil.h"

namespace tavrolin::testing {

std::string ReadWholeFile(const std::string& path) {
  return fileutil::ReadFile(path).value_or("");
}

std::string Tail(const std::string& path) {
  std::string s = ReadWholeFile(path);
  return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

}  // namespace tavrolin::testing
