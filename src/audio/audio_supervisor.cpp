/*
 * Runs the audio output from a thread of its own: start-up waits for the result of one first open,
 * while the thread goes on to wait, tick and reopen without end. The first open sets the baselines
 * that every later tick compares against, so it has to come before any tick. A tick measures two
 * ages, that of the last counted block and that of the first unhandled stream error, and replaces
 * the engine when either grows too old. All streams share one error channel and one block counter,
 * so a reopen has to clear away what the old stream left.
 */
#include "audio/audio_supervisor.hpp"

#include <algorithm>

#include "audio/audio_thread.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmora::audio {
namespace {

constexpr const char* kTarget = "velmora::audio_supervisor";
constexpr std::uint64_t kBackoffMs[4] = {500, 1000, 2000, 5000};

std::uint64_t backoff(std::uint32_t index) { return kBackoffMs[std::min<std::uint32_t>(index, 3)]; }
// Sticks at the maximum, because a wrap to 0 would make tick() treat a stream that keeps failing
// as one that was never reopened.
std::uint32_t sat_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace

std::string device_debug_form(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  for (char c : *name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

AudioSupervisor::AudioSupervisor(AudioEngineInputs inputs, const core::MonotonicClock& clock, OpenFn open)
    : inputs_(std::move(inputs)), clock_(clock), open_(std::move(open)), signal_(core::bounded<StreamError>(1)) {
  // The default opener captures this object, so the supervisor must stay at its address for as
  // long as it is used.
  if (!open_) {
    open_ = [this](const core::Sender<StreamError>& s) { return build_audio_engine(inputs_, s); };
  }
  start_ = clock_.now();
}

std::uint64_t AudioSupervisor::now_ms() const { return core::whole_millis_between(start_, clock_.now()); }

bool AudioSupervisor::open_once() {
  auto opened = open_(signal_.first);
  if (!opened) {
    last_error_ = opened.error();
    return false;
  }
  engine_ = std::move(*opened);
  rt_reported_ = false;
  if (inputs_.voices) inputs_.voices->set_output_sample_rate(engine_->sample_rate);
  return true;
}

SupervisorReport AudioSupervisor::first_open() {
  // Read before the open, so a block that runs while the device is still opening already counts as
  // progress at the next tick.
  last_count_ = audio_block_counter().load();
  SupervisorReport report;
  if (open_once()) {
    report = engine_->sample_rate;
    open_failures_ = 0;
    waiting_ = false;
  } else {
    report = *last_error_;
    // The first open counts as failure number one and waits 500 ms; if the retry fails too, the
    // count becomes 2 and reopen() picks 1000 ms.
    open_failures_ = 1;
    waiting_ = true;
    deadline_ = now_ms() + 500;
  }
  // Taken after the open, so the time a slow device needs to start is not counted as a stall.
  last_progress_ = now_ms();
  reopen_attempts_ = 0;
  error_seen_ = false;
  return report;
}

void AudioSupervisor::reopen() {
  engine_.reset();  // stops the old stream thread and releases the device first
  set_open_output_device(std::nullopt);
  drain_reclaim_queue();
  // Errors the old stream signalled after this cycle's decision belong to it, not to the next one.
  while (signal_.second.try_recv()) {
  }
  // Counted before the outcome is known, and a successful open does not clear it: only a new block
  // does, in tick(). A device that opens but never calls back therefore gets a longer allowance
  // each time.
  reopen_attempts_ = sat_inc(reopen_attempts_);
  if (!open_once()) {
    core::log::warn(kTarget, "Audio engine reopen failed: {}", *last_error_);
    open_failures_ = sat_inc(open_failures_);
    waiting_ = true;
    // One failure gives index 0 and 500 ms, two give 1000, three 2000, and four or more stay at
    // 5000.
    deadline_ = now_ms() + backoff(std::min<std::uint32_t>(open_failures_, 4) - 1);
    last_progress_ = now_ms();
  } else {
    core::log::info(kTarget, "Audio engine restarted at {} Hz (device: {})", engine_->sample_rate,
                    device_debug_form(engine_->device_name));
    if (inputs_.restart_hook) inputs_.restart_hook(engine_->device_name, engine_->sample_rate);
    last_progress_ = now_ms();
    open_failures_ = 0;
    waiting_ = false;
  }
  error_seen_ = false;  // a new cycle
}

bool AudioSupervisor::tick(bool error_message) {
  const std::uint64_t t = now_ms();
  // Only the first error of a cycle sets the time; if later ones moved it, a stream that keeps
  // reporting errors could put off its own reopen.
  if (error_message && !error_seen_) {
    error_seen_ = true;
    error_time_ = t;
  }
  auto d = [t](std::uint64_t x) { return x > t ? 0 : t - x; };
  const std::uint64_t c = audio_block_counter().load();
  if (waiting_) {
    if (c != last_count_) {
      reopen_attempts_ = 0;
      last_count_ = c;
      last_progress_ = t;
    }
    if (t >= deadline_) {
      reopen();
      return true;
    }
    return false;
  }
  std::uint64_t b = 0;
  if (c != last_count_) {
    reopen_attempts_ = 0;
    last_count_ = c;
    last_progress_ = t;
  } else if (reopen_attempts_ > 0) {
    b = backoff(reopen_attempts_ - 1);
  }
  // The back-off is added to both limits. After one reopen without a block b is 500, so a stall is
  // declared at 2000 ms and an error is acted on at 800 ms; with b at 0 the limits are 1500 and
  // 300 ms.
  if ((error_seen_ && d(error_time_) >= b + 300) || d(last_progress_) >= b + 1500) {
    reopen();
    return true;
  }
  return false;
}

void AudioSupervisor::wait_and_tick() {
  auto got = signal_.second.recv_timeout(std::chrono::milliseconds(250));
  tick(got.has_value());
  drain_reclaim_queue();
  drain_rt_logs();
  // Checked after the tick, which may just have dropped or replaced the engine. The state is
  // polled again on later rounds while it is still unknown, and the static flag limits the warning
  // to one per process even when streams are reopened.
  if (engine_ && engine_->stream && !rt_reported_) {
    using platform::audio_device::RealtimeState;
    const RealtimeState s = engine_->stream->realtime_state();
    if (s != RealtimeState::Unknown) {
      rt_reported_ = true;
      static std::atomic<bool> logged{false};
      if (s == RealtimeState::Normal && !logged.exchange(true))
        core::log::warn("velmora::audio_engine",
                        "The audio callback runs without real-time priority (the system refused it); expect "
                        "dropouts under load");
    }
  }
}

void run_audio_supervisor(core::Sender<SupervisorReport> reply, AudioEngineInputs inputs) {
  AudioSupervisor sup(std::move(inputs), core::monotonic_clock());
  reply.try_send(sup.first_open());
  reply = core::Sender<SupervisorReport>();  // start-up gets exactly one report
  for (;;) sup.wait_and_tick();
}

std::optional<std::uint32_t> start_audio_supervisor(AudioEngineInputs inputs) {
  auto [tx, rx] = core::bounded<SupervisorReport>(1);
  auto t = core::spawn_thread({"audio-supervisor", 0},
                              [tx = std::move(tx), inputs = std::move(inputs)]() mutable {
                                run_audio_supervisor(std::move(tx), std::move(inputs));
                              });
  if (!t) {
    core::log::error("velmora", "Failed to start audio engine: Could not spawn the audio supervisor thread: {}", t.error());
    return std::nullopt;
  }
  // The supervision loop never returns, so the thread can't be joined.
  t->detach();
  auto report = rx.recv();
  if (!report) {
    core::log::error("velmora", "Audio supervisor died before opening a stream: {}", core::recv_error_text(report.error()));
    return std::nullopt;
  }
  if (auto* rate = std::get_if<std::uint32_t>(&*report)) {
    core::log::info("velmora", "Audio engine started at {} Hz", *rate);
    return *rate;
  }
  core::log::error("velmora", "Failed to start audio engine: {}", std::get<std::string>(*report));
  return std::nullopt;
}

AudioRuntime start_audio(std::shared_ptr<VoiceEngineLink> voices, std::shared_ptr<fx::FxShared> fx,
                         AudioRestartHook restart_hook) {
  AudioRuntime rt;
  rt.tap = make_tap_channel();
  // Copied here because the same pointer is moved into the engine inputs below.
  rt.voices = voices;
  AudioEngineInputs in;
  in.tap = rt.tap;
  in.voices = std::move(voices);
  in.fx = std::move(fx);
  in.restart_hook = std::move(restart_hook);
  in.host = platform::audio_device::system_host();
  rt.first_rate = start_audio_supervisor(std::move(in));
  return rt;
}

}  // namespace velmora::audio
