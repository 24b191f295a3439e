// The process-wide logger: spdlog with our line format, standard error until EnableLogging
// points it at standard output plus the rotating file.
#include "logging/logging.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/result.h"

namespace tavrolin::logging {
namespace {
using std::chrono::system_clock;

// The level names used in configuration, RPC replies and messages.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

class TsMsgFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = FormatLine(msg.time, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TsMsgFormatter>(); }
};

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("tavrolin", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<TsMsgFormatter>());
  logger->set_level(spdlog::level::trace);  // filtering happens against g_level
  logger->flush_on(spdlog::level::trace);
  return logger;
}

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex mu;  // guards logger and clock
  std::shared_ptr<spdlog::logger> logger = MakeLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  Clock clock;
};
State& S() {
  static State* s = new State();  // never destroyed: tasks may log during exit
  return *s;
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return spdlog::level::critical;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}
}  // namespace

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level);
  return i >= 0 && i <= 6 ? kNames[i] : std::string_view("unknown");
}

bool ParseLevel(std::string_view name, Level& out) {
  for (int i = 0; i <= 6; ++i) {
    if (kNames[i] == name) {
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
  return static_cast<Level>(S().level.load());
}
void SetLevel(Level level) {
  S().level.store(static_cast<int>(level));
}
bool Enabled(Level level) {
  return static_cast<int>(level) <= S().level.load();
}

std::string FormatLine(system_clock::time_point t, std::string_view message) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void SetClock(Clock clock) {
  std::lock_guard lock(S().mu);
  S().clock = std::move(clock);
}

void Write(Level level, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  system_clock::time_point now;
  {
    std::lock_guard lock(S().mu);
    logger = S().logger;
    now = S().clock ? S().clock() : system_clock::now();
  }
  logger->log(now, spdlog::source_loc{}, ToSpd(level), spdlog::string_view_t(message.data(), message.size()));
}

void EnableLogging(const std::string& path, Level level) {
  EnableLogging(path, level, RotationOptions{});
}

void EnableLogging(const std::string& path, Level level, RotationOptions options) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    Infof("Creating %s", path);
    // Create each missing level with 0755 regardless of the umask.
    fs::path partial;
    Status status;
    for (const auto& part : dir) {
      partial /= part;
      if (fs::exists(partial, ec)) continue;
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        status = Error(std::string("mkdir ") + partial.string() + ": " + std::strerror(errno));
        break;
      }
      ::chmod(partial.c_str(), 0755);
    }
    if (!status.ok()) Infof("Failed to get log file: %v", status.error());
  }
  if (!options.clock) {
    std::lock_guard lock(S().mu);
    options.clock = S().clock;
  }
  auto file = std::make_shared<RotatingFileSink>(path, std::move(options));
  auto logger = MakeLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>(), file});
  {
    std::lock_guard lock(S().mu);
    S().logger = std::move(logger);
  }
  SetLevel(level);
  Infof("Logging '%s' to %s", LevelName(level), path);
}

void LogToStdoutOnly() {
  auto logger = MakeLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  std::lock_guard lock(S().mu);
  S().logger = std::move(logger);
}

}  // namespace tavrolin::logging

namespace tavrolin::logging {
void LogToStderr() {
  auto logger = MakeLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  std::lock_guard lock(S().mu);
  S().logger = std::move(logger);
}
}  // namespace tavrolin::logging
