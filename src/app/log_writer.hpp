#pragma once
// The "app-log-writer" thread: receives finished log lines over a bounded channel and appends them
// in batches to app.log once the set-up hook has told it where app.log is.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/once.hpp"
#include "core/result.hpp"

namespace velmora::app {

inline constexpr std::size_t kLogChannelCapacity = 1024;
inline constexpr std::size_t kMaxPendingLogLines = 500;
inline constexpr std::size_t kLogChunkLines = 200;

struct LogWriterMsg {
  /// One finished log line, without a line end.
  struct Line {
    std::string text;
  };
  /// Where the log file is, and the first line of the session (its start line).
  struct OpenLog {
    std::filesystem::path path;
    std::string first_line;
  };
  std::variant<Line, OpenLog> kind;

  static LogWriterMsg line(std::string text) { return {Line{std::move(text)}}; }
  static LogWriterMsg open_log(std::filesystem::path path, std::string first_line) {
    return {OpenLog{std::move(path), std::move(first_line)}};
  }
};

/// The second sending end of the log-writer channel, set once at start-up right after the logger
/// is installed; the set-up hook sends the OpenLog message through it.
extern core::OnceSlot<core::Sender<LogWriterMsg>> log_sender;

/// Appends one chunk (at most 200 lines) to a file; `sanitize_log_lines` in the program.
using LogAppendFn = std::function<core::Result<void>(const std::filesystem::path&, std::span<const std::string>)>;

/// Counts the Line messages the writer has handled, so the program can wait for the writer to
/// catch up before it exits.
class LogWriterProgress {
 public:
  void add_lines(std::uint64_t n);
  void mark_ended();
  /// Waits until at least `lines` lines were handled, the writer ended, or the time is up.
  bool wait_for_lines(std::uint64_t lines, std::chrono::milliseconds timeout);
  std::uint64_t lines_handled() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t lines_ = 0;
  bool ended_ = false;
};

/// The writer's state: the target path and the lines that came before it was known. Owned by the
/// writer thread alone.
class LogWriter {
 public:
  explicit LogWriter(LogAppendFn append);

  /// Handles one batch in arrival order; appends what is to be written in chunks of at most 200
  /// lines. A failed chunk is lost; the next one is still tried.
  void handle_batch(std::vector<LogWriterMsg>& batch);

  bool has_target() const { return !target_.empty(); }
  const std::filesystem::path& target() const { return target_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  LogAppendFn append_;
  std::filesystem::path target_;
  std::vector<std::string> pending_;
};

/// The writer loop: waits for a message, takes everything else already queued into the same
/// batch, hands the batch to a LogWriter, and repeats until every sender is gone (pending lines are
/// then discarded).
void run_log_writer(core::Receiver<LogWriterMsg>& receiver, const LogAppendFn& append,
                    LogWriterProgress* progress = nullptr);

}  // namespace velmora::app
