#include "support/build_tree.h"

#include <cstdlib>

namespace tavrolin::testing {

std::string Bin(const std::string& rel) {
  const char* dir = std::getenv("TAVROLIN_BINARY_DIR");
  return std::string(dir ? dir : TAVROLIN_BINARY_DIR) + "/" + rel;
}

}  // namespace tavrolin::testing
