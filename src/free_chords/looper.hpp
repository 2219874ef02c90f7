#pragma once
// The free-chord looper: builds the notes of a loop from a finished take and plays them on the
// thread "free-take-loop", straight into the voice engine as voice group 4.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "free_chords/engine.hpp"

namespace velmora::free_chords {

struct TakeEvent {
  double time_ms = 0.0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  bool on = false;
  bool operator==(const TakeEvent&) const = default;
};

struct LoopNote {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  bool operator==(const LoopNote&) const = default;
};

/// ms × 1e6 rounded half away from zero, saturated into u64 (negative or NaN → 0).
std::uint64_t millis_to_ns(double ms);

/// The loop's notes, sorted by start (stable).
std::vector<LoopNote> build_loop_notes(const std::vector<TakeEvent>& events, double loop_ms);

/// The order of the loop's events over the cycles, without any waiting (the looper thread walks
/// it against the clock).
class LoopSchedule {
 public:
  struct Event {
    std::uint64_t at_ns = 0;  ///< from the loop start
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
    bool on = false;
  };
  LoopSchedule(std::vector<LoopNote> notes, std::uint64_t loop_ns);
  Event next();

 private:
  std::vector<LoopNote> notes_;
  std::uint64_t loop_ns_;
  std::size_t index_ = 0;
  std::uint64_t cycle_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> pending_off_;
};

struct StopSignal {};

/// The running looper: dropping the stop sender ends the thread; `stop` also waits for it.
struct LooperHandle {
  core::Sender<StopSignal> stop;
  core::Thread thread;
};

/// A note-on later than this is skipped (its note-off stays).
inline constexpr std::chrono::milliseconds kLateNoteOn{50};

/// Starts the looper thread with the loop starting at `start` (monotonic clock).
core::Result<LooperHandle> start_looper(std::shared_ptr<FreeNoteEngine> engine, std::vector<LoopNote> notes,
                                        std::uint64_t loop_ns, core::Instant start);

/// Drops the stop sender and joins the thread; a looper that threw is joined silently.
void stop_looper(std::optional<LooperHandle>& looper);

}  // namespace velmora::free_chords
