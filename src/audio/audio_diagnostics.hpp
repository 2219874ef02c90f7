#pragma once
// Audio diagnostics: late or slow callback blocks and unfaded sample ends, reported from the
// audio thread over a bounded queue to the "audio-diagnostics" thread, which logs them with a
// rate limit (8 full lines per kind per second plus one summary line).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/rt_queue.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace velmora::audio {

struct DiagRecord {
  enum class Kind : std::uint8_t { Block, SampleEnd };
  Kind kind = Kind::Block;
  // Block
  std::uint64_t stream_us = 0, frames = 0, gap_us = 0, budget_us = 0, total_us = 0, vm_wait_us = 0, render_us = 0,
                fx_wait_us = 0, fx_us = 0, voices = 0, note_starts = 0, note_stops = 0;
  std::uint32_t rate = 0;
  // SampleEnd
  std::uint8_t midi = 0, group = 0;
  bool fade_done = false;
  float discarded_l = 0.0f, discarded_r = 0.0f;
};

using DiagQueue = RtQueue<DiagRecord>;
inline constexpr std::size_t kDiagCapacity = 1024;

/// Only the exact value "1" switches diagnostics on.
bool diagnostics_requested(const char* env_value);
/// Sets the process's diagnostics queue once (before any audio runs); false when already set.
bool install_diag_sender(std::shared_ptr<DiagQueue> queue);
/// The installed queue, or none.
std::shared_ptr<DiagQueue> installed_diag_queue();
/// True while a diagnostics queue is installed.
bool diagnostics_on();
/// Audio thread: queues the record without waiting; a full queue counts in `diag_dropped`.
void send_diag_record(const DiagRecord& record);
std::atomic<std::uint64_t>& diag_dropped();

std::string format_block_line(const DiagRecord& r);
std::string format_sample_end_line(const DiagRecord& r);

/// The worker's one-second window, separated from the thread for tests: `wake` is called after
/// each wait with the time and the record received (if any) and returns the lines to log.
class DiagWindow {
 public:
  explicit DiagWindow(core::Instant start) : start_(start) {}
  std::vector<std::string> wake(core::Instant now, const std::optional<DiagRecord>& record);

 private:
  core::Instant start_;
  std::uint64_t blocks_ = 0, sample_ends_ = 0, additional_blocks_ = 0, additional_sample_ends_ = 0;
};

/// The worker body: waits up to 250 ms at a time until `stop` is set.
void audio_diagnostics_worker(std::shared_ptr<DiagQueue> queue, const std::atomic<bool>& stop);

/// Start-up: when `VELMORA_AUDIO_DIAGNOSTICS` is "1", installs the queue, logs that diagnostics
/// are on and starts the "audio-diagnostics" thread. Returns whether they are on.
core::Result<bool> start_audio_diagnostics_from_env();

}  // namespace velmora::audio
