#include "core/log.hpp"

#include <mutex>

namespace velmora::core::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
std::mutex g_install_mutex;
}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool set_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
  // Owned by the facade for the rest of the process.
  g_logger.store(logger.release(), std::memory_order_release);
  return true;
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_max_level(Level level) { g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* l = logger();
  return l != nullptr && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  logger()->log(Record{level, target, message});
}

}  // namespace velmora::core::log
