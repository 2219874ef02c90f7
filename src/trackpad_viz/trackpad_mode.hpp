#pragma once
// Trackpad mode: the process-wide trackpad state and the three mode commands.
//
// The commands run on the command thread; the input thread (started once, by the first start,
// detached, 2 MiB stack) processes every frame under the engine lock and then the sink lock. The
// commands never hold both locks at once. Stopping or replacing the engine ends, with note-offs,
// every note the front end was told is sounding.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "trackpad_io/input_thread.hpp"
#include "trackpad_viz/engine.hpp"
#include "trackpad_viz/trackpad_events.hpp"

namespace velmora::trackpad_viz {

/// Mode number of the "mode" argument: "autospread" 1, "guitar" 2, "fingerpick" 3 (exact text);
/// anything else, or none, 0 (piano).
std::uint8_t mode_from_text(std::optional<std::string_view> text);

class TrackpadRuntime {
 public:
  /// How the start command waits for the input thread: one call per 10 ms step.
  using WaitTick = std::function<void()>;

  /// `look_pause`: how the input thread waits between looks for a pad (empty: real time, see
  /// trackpad_input_loop).
  explicit TrackpadRuntime(trackpad_io::SourceOpener opener = trackpad_io::open_default_source,
                           WaitTick tick = {}, trackpad_io::LookPause look_pause = {});
  TrackpadRuntime(const TrackpadRuntime&) = delete;
  TrackpadRuntime& operator=(const TrackpadRuntime&) = delete;

  /// The start command: keeps the first `app` for all events, answers whether the cursor is held.
  bool start_trackpad_mode(core::EventSink* app, std::optional<std::string_view> mode);
  bool start_trackpad(std::uint8_t mode);
  void stop_trackpad_mode();
  void set_trackpad_piano_submode(bool autospread);
  /// Why no touchpad can be read, when the last answer was false because none could be opened
  /// (none when a pad is open, for instance one whose exclusive grab failed).
  std::optional<std::string> unreadable_reason() const;

  /// Processes one frame (input thread); false without an engine or a sink.
  bool process_trackpad_frame(const TouchFrame& frame);

  trackpad_io::InputShared& shared() { return shared_; }
  /// Runs `fn` on the engine under its lock (nothing without an engine); for tests and tools.
  void with_engine(const std::function<void(TrackpadEngine&)>& fn);
  /// Blocks until the input thread has ended (tests; the program's thread never ends).
  void wait_input_ended();
  /// Asks the input thread to end and waits for it (tests and tools).
  void end_input_thread();

 private:
  void end_announced_notes(std::unordered_map<std::uint32_t, NoteIdentity> notes);
  void run_input_thread();
  void wait_for_hook_status();

  trackpad_io::SourceOpener opener_;
  WaitTick tick_;
  trackpad_io::LookPause look_pause_;
  std::mutex engine_mutex_;
  std::optional<TrackpadEngine> engine_;
  std::mutex sink_mutex_;
  std::function<void(const TrackpadEvent&)> sink_;
  std::atomic<core::EventSink*> app_{nullptr};
  trackpad_io::InputShared shared_;
  std::atomic<bool> input_thread_started_{false};
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  bool input_ended_ = false;
};

/// The process-wide trackpad state.
TrackpadRuntime& trackpad_runtime();

// The three commands over the process-wide state (the command layer decodes their arguments).
/// JSON answer: true when the cursor is held.
bool start_trackpad_mode(core::EventSink* app, std::optional<std::string_view> mode);
/// Why no touchpad can be read (see TrackpadRuntime::unreadable_reason).
std::optional<std::string> trackpad_unreadable_reason();
/// JSON answer: null.
void stop_trackpad_mode();
/// JSON answer: null.
void set_trackpad_piano_submode(bool autospread);

}  // namespace velmora::trackpad_viz
