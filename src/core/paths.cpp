#include "core/paths.h"

#include <cstdlib>

namespace tavrolin::config {

std::string UILogFileFor(const char* home) {
  return std::string(home != nullptr ? home : "") + "/tavrolin-ui.log";
}

const std::string& UILogFile() {
  static const std::string path = UILogFileFor(std::getenv("HOME"));
  return path;
}

}  // namespace tavrolin::config
