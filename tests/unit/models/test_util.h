// Helpers for the models tests: temporary directories, fixtures, file modes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/fileutil.h"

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

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tav-models-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tavrolin::models::testing
