/*
 * Joins the mode commands to the detached input thread. A start installs a fresh engine, turns the
 * mode on and waits for the thread's answer about the pad; the thread then passes frames through
 * the engine to the sink, which emits to the kept `app`. A stop removes the engine, and frames are
 * refused until the next start. Apart from the locked engine and sink, both sides talk through the
 * atomics in `shared_`.
 */
#include "trackpad_viz/trackpad_mode.hpp"

#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmora::trackpad_viz {
namespace {

constexpr const char* kLog = "velmora::trackpad_viz";
// With the default 10 ms tick a start waits about 1.5 seconds at most.
constexpr int kStartWaitSteps = 150;
constexpr std::size_t kInputThreadStack = 2 * 1024 * 1024;

}  // namespace

std::uint8_t mode_from_text(std::optional<std::string_view> text) {
  if (!text) return kModePiano;
  if (*text == "autospread") return kModeAutospread;
  if (*text == "guitar") return kModeGuitar;
  if (*text == "fingerpick") return kModeFingerpick;
  return kModePiano;
}

TrackpadRuntime::TrackpadRuntime(trackpad_io::SourceOpener opener, WaitTick tick,
                                 trackpad_io::LookPause look_pause)
    : opener_(std::move(opener)), tick_(std::move(tick)), look_pause_(std::move(look_pause)) {
  // Calling an empty `std::function` throws, so a default is filled in; `look_pause_` may stay
  // empty.
  if (!tick_) tick_ = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
}

bool TrackpadRuntime::start_trackpad_mode(core::EventSink* app,
                                          std::optional<std::string_view> mode) {
  core::EventSink* none = nullptr;
  // Succeeds only while `app_` is null, so the first non-null handle stays and later ones are
  // ignored.
  app_.compare_exchange_strong(none, app);
  return start_trackpad(mode_from_text(mode));
}

bool TrackpadRuntime::start_trackpad(std::uint8_t mode) {
  std::unordered_map<std::uint32_t, NoteIdentity> sounding;
  {
    std::lock_guard lock(engine_mutex_);
    // The notes are taken out before the engine is replaced; afterwards nobody would know which
    // ones still need a note-off.
    if (engine_) sounding = std::move(engine_->announced_notes);
    engine_ = trackpad_engine_new(mode);
  }
  end_announced_notes(std::move(sounding));
  shared_.mode_on.store(true);
  // Asks the input thread for a fresh answer: the mode is set first, so the thread grabs for it
  // (or, with no pad open, looks for one at once) before it answers.
  shared_.hook_status.store(trackpad_io::kHookUnknown);
  // The exchange lets just one caller start the thread; later starts only wait for its new answer.
  if (input_thread_started_.exchange(true)) {
    wait_for_hook_status();
    return shared_.hook_status.load() == trackpad_io::kHookHeld;
  }
  {
    // The sink is set before the thread exists, so the first frame already finds it.
    std::lock_guard lock(sink_mutex_);
    sink_ = [this](const TrackpadEvent& e) { emit_trackpad_event(app_.load(), e); };
  }
  auto thread = core::spawn_thread(core::ThreadOptions{"", kInputThreadStack},
                                   [this] { run_input_thread(); });
  if (!thread) {
    core::log::error(kLog, "trackpad: could not start the touchpad input thread: {}",
                     thread.error());
    shared_.hook_status.store(trackpad_io::kHookFailed);
    return false;
  }
  thread->detach();
  wait_for_hook_status();
  return shared_.hook_status.load() == trackpad_io::kHookHeld;
}

// If the steps run out the status is still unknown, and the start then answers false.
void TrackpadRuntime::wait_for_hook_status() {
  for (int i = 0; i < kStartWaitSteps && shared_.hook_status.load() == trackpad_io::kHookUnknown;
       ++i) {
    tick_();
  }
}

void TrackpadRuntime::stop_trackpad_mode() {
  shared_.mode_on.store(false);
  std::unordered_map<std::uint32_t, NoteIdentity> sounding;
  {
    std::lock_guard lock(engine_mutex_);
    // A second stop finds no engine, leaves `sounding` empty and so sends nothing.
    if (engine_) sounding = std::move(engine_->announced_notes);
    engine_.reset();
  }
  end_announced_notes(std::move(sounding));
}

void TrackpadRuntime::set_trackpad_piano_submode(bool autospread) {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) return;
  set_piano_submode(*engine_, autospread ? kModeAutospread : kModePiano);
  // Marks the mode as already announced, so the next frame sends no mode event for a change that
  // came as a command.
  engine_->announced_mode = autospread ? 3 : 0;
}

std::optional<std::string> TrackpadRuntime::unreadable_reason() const {
  if (shared_.hook_status.load() != trackpad_io::kHookFailed) return std::nullopt;
  std::string reason = shared_.unreadable_reason();
  if (reason.empty()) return std::nullopt;
  return reason;
}

// Takes the sink lock itself, so call it with the engine lock released. Before the first start
// there is no sink and nothing is sent.
void TrackpadRuntime::end_announced_notes(std::unordered_map<std::uint32_t, NoteIdentity> notes) {
  if (notes.empty()) return;
  std::lock_guard lock(sink_mutex_);
  if (!sink_) return;
  for (const auto& [id, note] : notes) sink_(TrackpadEvent{note_off(id, note)});
}

// Events are sent while both locks are held, so an `EventSink` must not call a mode command from
// `emit`: the mutexes are not recursive.
bool TrackpadRuntime::process_trackpad_frame(const TouchFrame& frame) {
  std::lock_guard engine_lock(engine_mutex_);
  if (!engine_) return false;
  std::lock_guard sink_lock(sink_mutex_);
  if (!sink_) return false;
  process_engine_frame(*engine_, frame, [this](const TrackpadEvent& e) { sink_(e); });
  return true;
}

// `fn` must not call back into anything that takes the engine lock.
void TrackpadRuntime::with_engine(const std::function<void(TrackpadEngine&)>& fn) {
  std::lock_guard lock(engine_mutex_);
  if (engine_) fn(*engine_);
}

void TrackpadRuntime::run_input_thread() {
  trackpad_io::trackpad_input_loop(
      shared_, opener_, [this](const TouchFrame& frame) { return process_trackpad_frame(frame); }, look_pause_);
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(ended_mutex_);
    input_ended_ = true;
  }
  ended_cv_.notify_all();
}

void TrackpadRuntime::end_input_thread() {
  shared_.stop.store(true);
  // Without a started thread nothing would ever set `input_ended_`, and the wait would not return.
  if (input_thread_started_.load()) wait_input_ended();
}

void TrackpadRuntime::wait_input_ended() {
  std::unique_lock lock(ended_mutex_);
  ended_cv_.wait(lock, [this] { return input_ended_; });
}

TrackpadRuntime& trackpad_runtime() {
  static TrackpadRuntime* runtime = new TrackpadRuntime();  // lives as long as its detached thread
  return *runtime;
}

bool start_trackpad_mode(core::EventSink* app, std::optional<std::string_view> mode) {
  return trackpad_runtime().start_trackpad_mode(app, mode);
}

std::optional<std::string> trackpad_unreadable_reason() { return trackpad_runtime().unreadable_reason(); }

void stop_trackpad_mode() { trackpad_runtime().stop_trackpad_mode(); }

void set_trackpad_piano_submode(bool autospread) {
  trackpad_runtime().set_trackpad_piano_submode(autospread);
}

}  // namespace velmora::trackpad_viz
