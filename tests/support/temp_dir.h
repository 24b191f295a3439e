// A scratch directory for one test.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrolin::testing {

// A fresh directory /tmp/TAG-XXXXXX (mkdtemp: never shared) with the given mode, removed with all
// it holds when destroyed. A directory that cannot be made aborts the program: no test could run.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "tav-test", mode_t mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tavrolin::testing
