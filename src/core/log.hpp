#pragma once
// The logging facade every module logs through.
//
// A record has a level, a target ("velmora" or "velmora::<module path>") and a message. One logger
// is installed for the whole process (the application installs AppLogger at start-up); until then,
// and in programs that install none, records go nowhere. Records above the global maximum level are
// dropped before they are formatted.
//
//   core::log::warn("velmora::sample_loader", "[loader] write failed {}: {}", path, e);
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora::core::log {

/// A smaller number is more severe. Off (0) as a maximum level admits nothing.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_word(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  /// Whether a record of this level and target would be used at all (any thread).
  virtual bool enabled(Level level, std::string_view target) const = 0;
  /// Handles one record (any thread). Must not block for long.
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

/// Installs the process's logger. Returns false, and discards `logger`, when one is installed.
bool set_logger(std::unique_ptr<Logger> logger);
/// The installed logger, or nullptr. It lives until process exit.
Logger* logger();

void set_max_level(Level level);
Level max_level();

/// True when a record of this level and target would reach the logger.
bool enabled(Level level, std::string_view target);

/// Hands an already formatted record to the logger (when enabled).
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  write(level, target, text);
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace velmora::core::log
