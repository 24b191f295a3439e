// Whole-file reads and writes with error texts in the usual "op path: reason" form.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrolin::fileutil {

// "open /x: no such file or directory" for op "open", path "/x" and ENOENT.
Error OsError(std::string_view op, std::string_view path, int err);

// Reads the whole file. On failure *err_no (when given) receives the errno value.
Result<std::string> ReadFile(const std::string& path, int* err_no = nullptr);

// Writes through a temporary file in the same directory renamed over the target, so readers
// never see a half-written file; the result has exactly the given mode.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes in place (created with mode when absent, truncated otherwise): for files that may be
// bind-mounted, where a rename over them would fail.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and its parents with the given mode where missing.
Status MkdirAll(const std::string& path, mode_t mode);

bool Exists(const std::string& path);

}  // namespace tavrolin::fileutil
