// The process's limit on open descriptors.
#pragma once

#include <cstddef>

namespace tavrolin::sys {

// Raises the soft limit on open descriptors to want, or to the hard limit when that is lower;
// never lowers it. Returns the soft limit in force afterwards (0 when it cannot be read).
size_t RaiseOpenFileLimit(size_t want);

}  // namespace tavrolin::sys
