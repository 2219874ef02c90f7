#pragma once
// The application logger: a console copy on stderr filtered by VELMORA_LOG, and warnings and
// errors time-stamped and handed, without ever blocking, to the "app-log-writer" thread for
// app.log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/log_filter.hpp"
#include "app/log_writer.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"

namespace velmora::app {

inline constexpr std::string_view kLogStyleVar = "VELMORA_LOG_STYLE";

/// Console colouring: "always", "never", anything else (or unset) automatic.
enum class LogStyle : std::uint8_t { Auto, Always, Never };

LogStyle parse_log_style(const std::string* value);

/// Whether the console copy is coloured. Automatic means: only when stderr is a terminal and
/// neither CI nor NO_COLOR is set.
bool console_colour(LogStyle style, bool stderr_is_tty, bool ci_set, bool no_color_set);

/// The console copy of one record: "<time stamp> <LEVEL> <target>: <message>", the level word
/// padded to five characters and, with colour, coloured by level. Control characters of the
/// message other than tab and line feed are shown as \u{..} escapes, so logged outside text
/// cannot drive the terminal. No line end.
std::string format_console_line(std::string_view timestamp, core::log::Level level, std::string_view target,
                                std::string_view message, bool colour);

/// The file line of a record: "{time stamp} {LEVEL} {target}: {message}".
std::string format_log_line(std::string_view timestamp, core::log::Level level, std::string_view target,
                            std::string_view message);

/// The facade's global maximum level for a console filter: its most verbose level, never below
/// WARN, so warnings and errors always reach the logger.
core::log::Level global_max_level(const LogFilter& filter);

/// Where the console copy goes (stderr in the program; a buffer in tests). Gets one line, no end.
using ConsoleSink = std::function<void(std::string_view line)>;
/// The precise system time as a file time (100 ns units since 1601).
using FileTimeSource = std::function<std::uint64_t()>;

/// Writes `line` and a line feed to the standard error in one piece. A write error other than a
/// full non-blocking pipe means the console is gone (its reader closed the pipe, the terminal hung
/// up): from then on nothing is written there, and logging to app.log goes on. Any thread.
void write_to_stderr(std::string_view line);
/// Whether a console write failed so that the console is taken as gone.
bool console_gone();

class AppLogger final : public core::log::Logger {
 public:
  AppLogger(LogFilter filter, bool colour, core::Sender<LogWriterMsg> writer, ConsoleSink console = write_to_stderr,
            FileTimeSource clock = nullptr);

  /// ERROR and WARN always; other levels as the console filter says.
  bool enabled(core::log::Level level, std::string_view target) const override;
  /// Console copy when the filter matches; for WARN and ERROR also a time-stamped line offered to
  /// the writer without blocking (dropped when the channel is full or has no receiver).
  void log(const core::log::Record& record) override;
  void flush() override {}

  const LogFilter& filter() const { return filter_; }
  /// Lines accepted by the writer channel so far.
  std::uint64_t lines_sent() const { return sent_.load(std::memory_order_relaxed); }
  /// Lines dropped because the channel was full or had no receiver.
  std::uint64_t lines_dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  LogFilter filter_;
  bool colour_;
  core::Sender<LogWriterMsg> writer_;
  ConsoleSink console_;
  FileTimeSource clock_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

/// What the logger set-up reads from the process environment.
struct LoggingEnv {
  std::optional<std::string> filter;  // VELMORA_LOG
  std::optional<std::string> style;   // VELMORA_LOG_STYLE
  bool stderr_is_tty = false;
  bool ci_set = false;
  bool no_color_set = false;
};

LoggingEnv logging_env_from_process();

/// Installs the application logger once per process, in this order: the channel (1024), the
/// "app-log-writer" thread on its receiving end (if it cannot start, file lines are silently
/// lost), AppLogger as the facade's logger (dropped when one is installed), the global maximum
/// level, and the second sender in `log_sender`. Filter problems are reported on the console.
void install_logging(const LoggingEnv& env);

/// Waits, at most `timeout`, until the writer has handled every line the installed logger sent.
/// Returns at once when logging was not installed or the writer is not running.
void drain_log_writer(std::chrono::milliseconds timeout);

/// The operating-system version text "{} ({})" from the contents of /etc/os-release (its
/// VERSION_ID) and the kernel release; the kernel's major number stands in for a missing
/// VERSION_ID. Empty when the kernel release is unknown.
std::string os_version_text(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel_release);

/// os_version_text from /etc/os-release and uname.
std::string read_os_version_text();

/// The system text of the session-start line: "linux {os version} {architecture}".
std::string session_system_text(std::string_view os_version);

/// The session-start line: "{time stamp} === VELMORA v{version} session start | {system text}".
std::string session_start_line(std::string_view timestamp, std::string_view version, std::string_view system_text);

}  // namespace velmora::app
