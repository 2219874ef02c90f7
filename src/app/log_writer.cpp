/*
 * Moves log lines from a channel to a file on one thread and keeps count of them for another
 * thread that waits. The loop gathers queued messages into a batch, the writer buffers or appends
 * them, and only then does the count go up. The path arrives as a message too, so its place in the
 * queue decides which lines are buffered first.
 */
#include "app/log_writer.hpp"

#include <algorithm>

namespace velmora::app {

core::OnceSlot<core::Sender<LogWriterMsg>> log_sender;

void LogWriterProgress::add_lines(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    lines_ += n;
  }
  cv_.notify_all();
}

void LogWriterProgress::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool LogWriterProgress::wait_for_lines(std::uint64_t lines, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An ended writer also gives true, even when the count is short; false means the time ran out.
  return cv_.wait_for(lock, timeout, [&] { return ended_ || lines_ >= lines; });
}

std::uint64_t LogWriterProgress::lines_handled() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

LogWriter::LogWriter(LogAppendFn append) : append_(std::move(append)) {}

void LogWriter::handle_batch(std::vector<LogWriterMsg>& batch) {
  std::vector<std::string> write;
  for (LogWriterMsg& msg : batch) {
    if (auto* line = std::get_if<LogWriterMsg::Line>(&msg.kind)) {
      if (has_target()) {
        write.push_back(std::move(line->text));
      } else if (pending_.size() < kMaxPendingLogLines) {
        // Past the limit new lines are dropped, so the oldest ones survive.
        pending_.push_back(std::move(line->text));
      }
    } else if (auto* open = std::get_if<LogWriterMsg::OpenLog>(&msg.kind)) {
      // Only the first OpenLog counts, and an empty path would never name a file.
      if (has_target() || open->path.empty()) continue;
      write.push_back(std::move(open->first_line));
      for (std::string& p : pending_) write.push_back(std::move(p));
      pending_.clear();
      pending_.shrink_to_fit();
      // From here has_target() is true, so later lines of the same batch go straight to `write`.
      target_ = std::move(open->path);
    }
  }
  if (!has_target()) return;
  for (std::size_t i = 0; i < write.size(); i += kLogChunkLines) {
    const std::size_t n = std::min(kLogChunkLines, write.size() - i);
    (void)append_(target_, std::span<const std::string>(write.data() + i, n));
  }
}

void run_log_writer(core::Receiver<LogWriterMsg>& receiver, const LogAppendFn& append, LogWriterProgress* progress) {
  LogWriter writer(append);
  std::vector<LogWriterMsg> batch;
  while (true) {
    auto first = receiver.recv();
    if (!first) break;
    batch.clear();
    batch.push_back(std::move(*first));
    while (auto more = receiver.try_recv()) batch.push_back(std::move(*more));
    // Counts lines that the pending limit will drop as well, so the total can reach the number of
    // lines sent. OpenLog messages are left out.
    const auto lines = static_cast<std::uint64_t>(std::count_if(batch.begin(), batch.end(), [](const LogWriterMsg& m) {
      return std::holds_alternative<LogWriterMsg::Line>(m.kind);
    }));
    writer.handle_batch(batch);
    if (progress != nullptr) progress->add_lines(lines);
  }
  if (progress != nullptr) progress->mark_ended();
}

}  // namespace velmora::app
