// The process-wide leveled logger. Formats are printf-style with %v/%w as in core/error.h.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "logging/rotating_file.h"

namespace tavrolin::logging {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Parses a level name (also "warn"); false when unknown.
bool ParseLevel(std::string_view name, Level& out);

Level GetLevel();
void SetLevel(Level level);  // atomic; other tasks may be logging
bool Enabled(Level level);

// Writes one message (already formatted) at the level. Fatal ends the process with status 1.
void Write(Level level, std::string_view message);

// Sends lines to standard output and the rotating file at path, with the time-stamp format.
void EnableLogging(const std::string& path, Level level);
// The same with other rotation settings (tests use a small size limit and their own clock).
void EnableLogging(const std::string& path, Level level, RotationOptions options);

// One log line: local "YYYY/MM/DD HH:MM:SS message\n".
std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view message);
// The clock that stamps lines; empty restores the system clock.
void SetClock(Clock clock);
// Back to standard output only (the agent does this when its service stops).
void LogToStdoutOnly();
// Back to the process default: standard error only.
void LogToStderr();

template <class... Args>
void Logf(Level level, std::string_view format, const Args&... args) {
  if (!Enabled(level)) return;
  Write(level, Sprintf(format, args...));
}
template <class... Args>
void Tracef(std::string_view f, const Args&... a) {
  Logf(Level::Trace, f, a...);
}
template <class... Args>
void Debugf(std::string_view f, const Args&... a) {
  Logf(Level::Debug, f, a...);
}
template <class... Args>
void Infof(std::string_view f, const Args&... a) {
  Logf(Level::Info, f, a...);
}
template <class... Args>
void Warnf(std::string_view f, const Args&... a) {
  Logf(Level::Warning, f, a...);
}
template <class... Args>
void Errorf(std::string_view f, const Args&... a) {
  Logf(Level::Error, f, a...);
}
template <class... Args>
[[noreturn]] void Fatalf(std::string_view f, const Args&... a) {
  Write(Level::Fatal, Sprintf(f, a...));
  std::exit(1);
}

}  // namespace tavrolin::logging
