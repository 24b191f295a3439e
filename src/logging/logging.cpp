// Minimal logger so that every package can log from day one; the rotating file sink and the
// line formatter are added beside it.
#include "logging/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavrolin::logging {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_write_mu;
}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view names[] = {"panic", "fatal", "error", "warning",
                                               "info",  "debug", "trace"};
  return names[static_cast<int>(level)];
}

bool ParseLevel(std::string_view name, Level& out) {
  for (int i = 0; i <= 6; ++i) {
    if (LevelName(static_cast<Level>(i)) == name) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  if (name == "warn") {
    out = Level::Warning;
    return true;
  }
  return false;
}

Level GetLevel() {
  return static_cast<Level>(g_level.load());
}
void SetLevel(Level level) {
  g_level.store(static_cast<int>(level));
}
bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load();
}

void Write(Level level, std::string_view message) {
  std::lock_guard lock(g_write_mu);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

void EnableLogging(const std::string& path, Level level) {
  SetLevel(level);
}
void LogToStdoutOnly() {}

}  // namespace tavrolin::logging
