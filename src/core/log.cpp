/*
 * Passes a record through two filters, the global maximum level and then the installed logger's
 * own test, and hands it on with control characters escaped. The logger pointer and the level are
 * separate atomics, so a logging call takes no lock here; only installation uses the mutex.
 * `write` repeats the filtering done by the `log` template because it can also be called directly.
 */
#include "core/log.hpp"
#include "core/log_escape.hpp"

#include <mutex>

#include <fmt/format.h>

namespace velmora::core::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
// Starts at Off, so installing a logger lets nothing through until `set_max_level` is called.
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
  // Check and store share the mutex, so two racing installers cannot both succeed. A refused
  // logger is destroyed with the parameter.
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
  // With maximum Info (3), Debug (4) is refused here and Warn (2) goes on to the logger's own
  // test.
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* l = logger();
  return l != nullptr && l->enabled(level, target);
}

namespace {
// UTF-8 encodes U+0080 to U+009F as C2 followed by 80 to 9F. The size test keeps a trailing C2
// from reading past the end.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}
bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }
}  // namespace

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (is_c0_or_del(c)) out += fmt::format("\\u{{{:x}}}", c);
    else if (is_c1_at(text, i)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    else out += static_cast<char>(c);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  bool clean = true;
  for (std::size_t i = 0; i < message.size() && clean; ++i)
    clean = !is_c0_or_del(static_cast<unsigned char>(message[i])) && !is_c1_at(message, i);
  // A message without control characters goes on as the caller's view, with no copy made.
  if (clean) return logger()->log(Record{level, target, message});
  // Record holds only views, so this string has to stay alive until `log` returns.
  const std::string escaped = escape_control_chars(message);
  logger()->log(Record{level, target, escaped});
}

}  // namespace velmora::core::log
