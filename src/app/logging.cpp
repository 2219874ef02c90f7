/*
 * Sends each log record to two places: the console, as the filter allows, and the log file, for
 * errors and warnings whatever the filter says. The console line is written directly by the
 * logging thread, while the file line goes through a channel to the writer thread. Set-up reads
 * the environment, starts that thread, installs the logger and leaves a record behind, which the
 * drain before exit uses to compare lines sent with lines handled. The rest builds the text that
 * describes the system and the session.
 */
#include "app/logging.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/civil_time.hpp"
#include "core/log_file.hpp"
#include "core/thread.hpp"

namespace velmora::app {
namespace {

using core::log::Level;

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";  // red
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Info: return "\x1b[32m";   // green
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Trace: return "\x1b[36m";  // cyan
    case Level::Off: break;
  }
  return "";
}

// Escapes C0 controls (but tab and line feed), DEL and the two-byte UTF-8 forms of C1 controls.
void append_console_safe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass for a
    // control below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied, because a later change of the environment may invalidate the pointer from getenv.
  return std::string(v);
}

constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// What install_logging leaves behind for drain_log_writer.
struct InstalledLogging {
  // Not owned: the logger belongs to whatever set_logger handed it to, and this pointer is stored
  // only when that call succeeded.
  AppLogger* logger = nullptr;
  std::shared_ptr<LogWriterProgress> progress;
  bool writer_running = false;
};
core::OnceSlot<InstalledLogging> g_installed;

}  // namespace

// The match is exact and case-sensitive; "Always" or an empty value gives Auto.
LogStyle parse_log_style(const std::string* value) {
  if (value == nullptr) return LogStyle::Auto;
  if (*value == "always") return LogStyle::Always;
  if (*value == "never") return LogStyle::Never;
  return LogStyle::Auto;
}

// An explicit style overrides the terminal and both environment flags, which count only for Auto.
bool console_colour(LogStyle style, bool stderr_is_tty, bool ci_set, bool no_color_set) {
  switch (style) {
    case LogStyle::Always: return true;
    case LogStyle::Never: return false;
    case LogStyle::Auto: break;
  }
  return stderr_is_tty && !ci_set && !no_color_set;
}

std::string format_console_line(std::string_view timestamp, Level level, std::string_view target,
                                std::string_view message, bool colour) {
  std::string out;
  out.reserve(timestamp.size() + target.size() + message.size() + 24);
  out += timestamp;
  out += ' ';
  // Padded before the colour codes are added, since the width would otherwise count the codes as
  // well.
  std::string word = fmt::format("{:<5}", core::log::level_word(level));
  if (colour) {
    out += level_colour(level);
    out += word;
    out += "\x1b[0m ";
    out += "\x1b[2m";
    append_console_safe(out, target);
    out += ":\x1b[0m ";
  } else {
    out += word;
    out += ' ';
    append_console_safe(out, target);
    out += ": ";
  }
  append_console_safe(out, message);
  return out;
}

// Unlike the console form, this one has no padding, no colour and no escaping of its own.
std::string format_log_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message) {
  return fmt::format("{} {} {}: {}", timestamp, core::log::level_word(level), target, message);
}

Level global_max_level(const LogFilter& filter) {
  const Level most = filter.most_verbose();
  // Warn is the floor, because warnings must reach the file even under a filter such as "off".
  return static_cast<int>(most) > static_cast<int>(Level::Warn) ? most : Level::Warn;
}

namespace {
// Once set it stays set, and later lines return early. Relaxed order is enough because the flag
// guards no other data.
std::atomic<bool> g_console_gone{false};
}  // namespace

bool console_gone() { return g_console_gone.load(std::memory_order_relaxed); }

void write_to_stderr(std::string_view line) {
  if (console_gone()) return;
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  // One write per line, so lines of different threads do not interleave (a pipe takes writes of
  // up to 4 kB whole).
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n > 0) {
      // A short write took only the first n bytes, so the loop goes on with the rest.
      left.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A full non-blocking console loses this line only.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The reader went away (EPIPE with SIGPIPE ignored), the terminal hung up (EIO), or the
    // console was closed: nothing more is written there, and the program goes on.
    g_console_gone.store(true, std::memory_order_relaxed);
    return;
  }
}

// An empty `console` or `clock` is replaced by write_to_stderr or now_filetime, so log() can call
// both without a check.
AppLogger::AppLogger(LogFilter filter, bool colour, core::Sender<LogWriterMsg> writer, ConsoleSink console,
                     FileTimeSource clock)
    : filter_(std::move(filter)),
      colour_(colour),
      writer_(std::move(writer)),
      console_(console ? std::move(console) : ConsoleSink(write_to_stderr)),
      clock_(clock ? std::move(clock) : FileTimeSource(now_filetime)) {}

bool AppLogger::enabled(Level level, std::string_view target) const {
  // These two levels go to the file even when the console filter rejects them, so this must agree
  // with `to_file` in log().
  if (level == Level::Error || level == Level::Warn) return true;
  return filter_.enabled(level, target);
}

// One record can go to both places, and both lines then carry the same stamp. Below Warn only the
// filter matters, and such a record never reaches the channel.
void AppLogger::log(const core::log::Record& record) {
  const bool to_console = filter_.enabled(record.level, record.target);
  const bool to_file = record.level == Level::Error || record.level == Level::Warn;
  if (!to_console && !to_file) return;
  // The time of logging, not of writing.
  const std::string stamp = filetime_to_civil(clock_());
  if (to_console) console_(format_console_line(stamp, record.level, record.target, record.message, colour_));
  if (!to_file) return;
  auto status = writer_.try_send(LogWriterMsg::line(format_log_line(stamp, record.level, record.target, record.message)));
  if (status == core::SendStatus::Ok) {
    // Only accepted lines count as sent. If dropped ones did too, drain_log_writer would wait for
    // lines that never arrive.
    sent_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

LoggingEnv logging_env_from_process() {
  LoggingEnv env;
  env.filter = env_value(kLogFilterVar.data());
  env.style = env_value(kLogStyleVar.data());
  env.stderr_is_tty = ::isatty(STDERR_FILENO) == 1;
  // Being set is what counts here, so an empty CI turns automatic colour off as well.
  env.ci_set = std::getenv("CI") != nullptr;
  env.no_color_set = std::getenv("NO_COLOR") != nullptr;
  return env;
}

// The order matters: filter problems are printed first, directly to stderr, because this logger is
// not installed yet. The channel and the thread come next, since the logger needs a sender.
void install_logging(const LoggingEnv& env) {
  ParsedLogFilter parsed = log_filter_from_env_value(env.filter ? &*env.filter : nullptr);
  const bool colour =
      console_colour(parse_log_style(env.style ? &*env.style : nullptr), env.stderr_is_tty, env.ci_set, env.no_color_set);
  for (const std::string& problem : parsed.problems) {
    write_to_stderr(fmt::format("{}: {}; ignored", kLogFilterVar, problem));
  }

  auto [tx, rx] = core::bounded<LogWriterMsg>(kLogChannelCapacity);
  auto progress = std::make_shared<LogWriterProgress>();
  // std::function needs a copyable body; the receiver moves into a shared holder.
  auto receiver = std::make_shared<core::Receiver<LogWriterMsg>>(std::move(rx));
  auto spawned = core::spawn_thread({"app-log-writer", 0}, [receiver, progress] {
    run_log_writer(*receiver, core::sanitize_log_lines, progress.get());
  });
  const bool writer_running = spawned.has_value();
  // The thread shares ownership of the receiver and the progress, so it can outlive this function.
  if (writer_running) spawned->detach();
  receiver.reset();  // without a writer thread the channel now has no receiver

  // Must be read before the next line moves the filter away.
  const Level max = global_max_level(parsed.filter);
  auto logger = std::make_unique<AppLogger>(std::move(parsed.filter), colour, tx);
  // Taken while the logger is still owned here; set_logger receives the ownership next.
  AppLogger* raw = logger.get();
  const bool installed = core::log::set_logger(std::move(logger));  // dropped when one is installed
  core::log::set_max_level(max);
  log_sender.set(tx);
  if (installed) g_installed.set(InstalledLogging{raw, progress, writer_running});
}

// Returns at once when no logger was installed or no writer thread runs, as nothing would raise
// the count then. The number of lines sent is read once, so lines logged during the wait are not
// waited for.
void drain_log_writer(std::chrono::milliseconds timeout) {
  const InstalledLogging* installed = g_installed.get();
  if (installed == nullptr || !installed->writer_running) return;
  installed->progress->wait_for_lines(installed->logger->lines_sent(), timeout);
}

std::string os_version_text(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel_release) {
  if (!kernel_release || kernel_release->empty()) return {};
  std::string version;
  if (os_release) {
    std::string_view text = *os_release;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // After the last line the text becomes empty, which ends the loop.
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      // 11 is the length of "VERSION_ID=".
      std::string_view value = line.substr(11);
      // The size check keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      version = std::string(value);
    }
  }
  // Falls back to the part before the first dot: "6.8.0-45" gives "6". A release without a dot is
  // used whole.
  if (version.empty()) version = kernel_release->substr(0, kernel_release->find('.'));
  return fmt::format("{} ({})", version, *kernel_release);
}

std::string read_os_version_text() {
  std::optional<std::string> os_release;
  // The first path that opens is used, even when it turns out to be empty; the second is only a
  // fallback.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string text, line;
    // The file is a handful of short lines; read no more than a few kB of it.
    while (text.size() < 16384 && std::getline(in, line)) text += line + '\n';
    os_release = std::move(text);
    break;
  }
  std::optional<std::string> kernel;
  struct utsname u {};
  // On failure the kernel stays unset, and os_version_text then returns an empty text.
  if (::uname(&u) == 0) kernel = std::string(u.release);
  return os_version_text(os_release, kernel);
}

std::string session_system_text(std::string_view os_version) {
  return fmt::format("linux {} {}", os_version, kArchitecture);
}

std::string session_start_line(std::string_view timestamp, std::string_view version, std::string_view system_text) {
  // The timestamp comes first, as in format_log_line, so the start line begins like the lines that
  // follow it.
  return fmt::format("{} === VELMORA v{} session start | {}", timestamp, version, system_text);
}

}  // namespace velmora::app
