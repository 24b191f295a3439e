// Where the programs and outputs of the build tree are.
#pragma once

#include <string>

namespace tavrolin::testing {

// A program or file of the build tree (TAVROLIN_BINARY_DIR in the environment may point elsewhere).
std::string Bin(const std::string& rel);

}  // namespace tavrolin::testing
