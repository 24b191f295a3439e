// File reading for expectations and failure messages, where a missing file reads as "".
#pragma once

#include <string>

namespace tavrolin::testing {

// The whole file, or "" when it cannot be read (not written yet, already removed).
std::string ReadWholeFile(const std::string& path);
// The last 4000 bytes of a file, for failure messages.
std::string Tail(const std::string& path);

}  // namespace tavrolin::testing
