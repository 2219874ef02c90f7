#pragma once
// The audio supervisor: performs the first open of the output and reports it to start-up, then
// keeps the stream alive: every 250 ms it looks at the callback's block counter and the stream's
// error signal, and drops and reopens a stalled or failed stream with a growing back-off
// (500, 1000, 2000, 5000 ms). After every successful open it tells the voice engine the rate;
// after a reopen it also calls the restart hook.
//
// The decisions live in `AudioSupervisor` and take their time from an injected clock, so tests
// drive the cycle tick by tick; `run_audio_supervisor` is the thread body around it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "audio/audio_engine.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"

namespace velmora::audio {

/// What start-up receives once: the opened rate, or the error text of the first open.
using SupervisorReport = std::variant<std::uint32_t, std::string>;

/// "None", or Some("name") with quotes and backslashes escaped.
std::string device_debug_form(const std::optional<std::string>& name);

class AudioSupervisor {
 public:
  using OpenFn = std::function<core::Result<AudioEngine>(const core::Sender<StreamError>&)>;

  /// `open` defaults to `build_audio_engine(inputs, ...)`.
  AudioSupervisor(AudioEngineInputs inputs, const core::MonotonicClock& clock, OpenFn open = {});

  /// The first open; call once.
  SupervisorReport first_open();

  /// One tick of the supervision cycle, after the wait on the error signal ended (with
  /// `error_message` when a message arrived). Returns true when it reopened (successfully or not).
  bool tick(bool error_message);

  /// Waits on the error signal up to 250 ms (real time) and runs one tick; also drains what the
  /// audio thread retired and the callback's log events.
  void wait_and_tick();

  bool has_engine() const { return engine_.has_value(); }
  const std::optional<AudioEngine>& engine() const { return engine_; }
  std::uint32_t reopen_attempts() const { return reopen_attempts_; }
  std::uint32_t open_failures() const { return open_failures_; }
  bool waiting_for_retry() const { return waiting_; }

 private:
  std::uint64_t now_ms() const;
  bool open_once();
  void reopen();

  AudioEngineInputs inputs_;
  const core::MonotonicClock& clock_;
  OpenFn open_;
  core::Instant start_;
  std::pair<core::Sender<StreamError>, core::Receiver<StreamError>> signal_;
  std::optional<AudioEngine> engine_;
  std::optional<std::string> last_error_;
  std::uint64_t last_count_ = 0;
  std::uint64_t last_progress_ = 0;
  bool error_seen_ = false;
  std::uint64_t error_time_ = 0;
  std::uint32_t reopen_attempts_ = 0;
  std::uint32_t open_failures_ = 0;
  bool waiting_ = false;
  std::uint64_t deadline_ = 0;
  bool rt_reported_ = false;
};

/// The body of the "audio-supervisor" thread: first open, one report on `reply`, then supervision
/// for as long as the program runs.
void run_audio_supervisor(core::Sender<SupervisorReport> reply, AudioEngineInputs inputs);

/// Start-up's part: starts the "audio-supervisor" thread and waits for its first report, logging
/// "Audio engine started at {} Hz" or the failure. Returns the rate when the first open succeeded.
std::optional<std::uint32_t> start_audio_supervisor(AudioEngineInputs inputs);

/// What start-up keeps of the audio engine: the tap channel (its sending side for
/// `install_recording_tap`) and the voice engine's link.
struct AudioRuntime {
  TapChannelPtr tap;
  std::shared_ptr<VoiceEngineLink> voices;
  std::optional<std::uint32_t> first_rate;
};

/// Start-up in one call: the tap channel, the link over `voices`, the system host (RtAudio, or
/// the null output when the machine has no output device), then `start_audio_supervisor`.
AudioRuntime start_audio(std::shared_ptr<VoiceEngineLink> voices, std::shared_ptr<fx::FxShared> fx,
                         AudioRestartHook restart_hook);

}  // namespace velmora::audio
