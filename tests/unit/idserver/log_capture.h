// The process logger pointed at a file of its own for one test, read back as text.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace tavrolin::idserver::testing {

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug) {
    logging::EnableLogging(dir_ + "/test.log", level);
  }
  ~LogCapture() { logging::LogToStdoutOnly(); }
  std::string Text() const {
    std::ifstream in(dir_ + "/test.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  ::tavrolin::testing::TempDir tmp_{"idserver-log"};
  std::string dir_ = tmp_.path();
};

}  // namespace tavrolin::idserver::testing
