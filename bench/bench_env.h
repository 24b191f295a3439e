// Sizes and counts the host benchmarks take from the environment, so that one build runs every scale.
#pragma once

#include <cstdlib>

namespace tavrolin::testing {

inline long EnvOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

}  // namespace tavrolin::testing
