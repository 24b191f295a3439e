// Helpers for the models tests: fixtures, file modes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/fileutil.h"
#include "core/timefmt.h"

namespace tavrolin::models::testing {

// The fixtures hold UTC times; run every test in UTC.
inline const bool kUtc = [] {
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}();

inline std::string Fixture(const std::string& name) {
  return fileutil::ReadFile(std::string(TAVROLIN_SOURCE_DIR) + "/tests/unit/models/testdata/" + name).value();
}

// A time of the fixtures, written as RFC 3339.
inline timefmt::Time At(const char* rfc3339) {
  return timefmt::ParseRFC3339(rfc3339).value();
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace tavrolin::models::testing
