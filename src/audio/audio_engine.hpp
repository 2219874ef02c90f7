#pragma once
// The audio engine: the per-block output callback (voices, stream high-passes, stream gains,
// routes through the two stages of the effects chain, the idle skip, meters, the recording
// stems and the master output stage), the process-wide values it publishes, and the opening of
// the output device and stream.
//
// Real time: the callback allocates nothing, frees nothing, logs nothing and waits only for the
// voice-manager lock and the effect host lock (never both at once). Its buffers are sized for
// kMaxBlockFrames when the stream is built; a longer device buffer is processed in pieces.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/master_out.hpp"
#include "audio/stem.hpp"
#include "audio/voice_link.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "fx/biquad.hpp"
#include "fx/fx_host.hpp"
#include "platform/audio_device/audio_device.hpp"

namespace velmora::audio {

// ---- process-wide values ------------------------------------------------------------------------

/// Incremented once per callback block; the supervisor's stall test reads it.
std::atomic<std::uint64_t>& audio_block_counter();
/// Voice slots in use after the latest render (read by the MIDI reconnect worker).
std::atomic<std::uint64_t>& active_voice_count();
/// Blocks in which the callback could not take the voice-engine lock in time and carried the
/// voice streams on from the last rendered block instead (see `audio_output_callback`).
std::atomic<std::uint64_t>& voice_lock_misses();
/// How long the callback tries for the voice-engine lock before it carries the voice streams on
/// without it: at most this, and at most a quarter of the block.
inline constexpr std::int64_t kVoiceLockWaitNs = 100'000;
/// Set by the first block the process ever runs.
std::atomic<bool>& first_callback_logged();
/// Peak meters as float bit patterns: streams 0..3, then the output. Raised by the callback,
/// read-and-zeroed by `fx_get_stream_meters`.
std::array<std::atomic<std::uint32_t>, 5>& stream_peak_meters();
/// Set when an output block peaked above 1.0; read-and-cleared by `fx_get_meters`.
std::atomic<bool>& output_clip_flag();
/// Raises meter `i` to `value` (compare-exchange maximum on the bit pattern).
void raise_peak_meter(std::size_t i, float value);

/// The preferred output device (none: the system default) and buffer size for the next open.
std::optional<std::string> output_device_pref();
void set_output_device_pref(std::optional<std::string> name);
std::uint32_t buffer_size_pref();
/// Stores the size when it is one of 32, 64, 128, 256, 512, 1024; returns whether it did.
bool set_buffer_size_pref(std::uint32_t frames);

/// The name of the device the running output stream was opened on (none before the first open
/// and while no stream runs; the null output has its own name). Any thread.
std::optional<std::string> open_output_device();
void set_open_output_device(std::optional<std::string> name);

// ---- the callback ------------------------------------------------------------------------------

struct CallbackState {
  std::array<std::vector<float>, 4> buses;
  std::vector<float> insert_buffer, master_buffer, volume_curve;
  std::array<fx::StereoBiquad, 4> stream_highpass;
  fx::StereoBiquad master_highpass;
  OutputFade fade;
  std::optional<StemSender> master_stem;
  TapChannelPtr tap_receiver;
  core::Instant stream_start{0};
  std::optional<core::Instant> previous_block_start;
  std::uint64_t note_starts_seen = 0, note_stops_seen = 0;
  std::uint32_t rate = 48000;
  /// Our own sending ends of the voice engine's stream stems, kept while its slots stay the same.
  std::array<std::optional<StemSender>, 3> stem_clones;
  /// The voice buses as the voice engine last rendered them (`held_frames` frames), and the master
  /// volume at the end of that block: what a block without the voice-engine lock plays from.
  std::array<std::vector<float>, 3> held_voice_buses;
  std::size_t held_frames = 0;
  float held_volume = 1.0f;
  std::size_t held_voice_count = 0;
  std::shared_ptr<VoiceEngineLink> voices;
  std::shared_ptr<fx::FxShared> fx;

  CallbackState() = default;
  CallbackState(CallbackState&&) = default;
  CallbackState& operator=(CallbackState&&) = default;
  /// Any stem senders still held are released here (on the thread that drops the stream).
  ~CallbackState() = default;
};

/// The state for a stream at `rate` (filters designed, fades set, buffers sized for
/// kMaxBlockFrames, diagnostics baseline taken now).
CallbackState make_callback_state(std::uint32_t rate, TapChannelPtr tap, std::shared_ptr<VoiceEngineLink> voices,
                                  std::shared_ptr<fx::FxShared> fx);

/// One device buffer: `samples` interleaved samples of `channels` channels, every one written.
void audio_output_callback(CallbackState& state, float* buffer, std::size_t samples, std::size_t channels);

// ---- device and stream set-up ------------------------------------------------------------------

using AudioRestartHook = std::function<void(const std::optional<std::string>& device, std::uint32_t rate)>;

struct AudioEngineInputs {
  TapChannelPtr tap;
  std::shared_ptr<VoiceEngineLink> voices;
  std::shared_ptr<fx::FxShared> fx;
  AudioRestartHook restart_hook;
  std::shared_ptr<platform::audio_device::Host> host;
};

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t buffer_frames = 0;
  bool operator==(const StreamConfig&) const = default;
};

using SupportedRange = platform::audio_device::ConfigRange;

struct DefaultRateChannels {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

/// Rate, channels and buffer for a device (no side effects). `ranges` must not be empty.
StreamConfig choose_stream_config(std::optional<DefaultRateChannels> def, const std::vector<SupportedRange>& ranges,
                                  std::uint32_t wanted_buffer);

struct AudioEngine {
  std::unique_ptr<platform::audio_device::Stream> stream;
  std::uint32_t sample_rate = 0;
  std::optional<std::string> device_name;
};

/// Unit message of the stream error signal.
struct StreamError {};

/// Opens the output: device choice, configuration, the effect host for the rate, the callback
/// state, the stream (built and started). Supervisor thread only.
core::Result<AudioEngine> build_audio_engine(const AudioEngineInputs& inputs,
                                             const core::Sender<StreamError>& stream_error_signal);

/// Names of the host's output devices without consecutive duplicates (empty, with a warning,
/// when the listing fails).
std::vector<std::string> enumerate_output_devices(platform::audio_device::Host& host);

}  // namespace velmora::audio
