#pragma once
// The master output stage: the master volume glide, the output guard, high-pass, start fade-in,
// quit fade and soft clip, the write into the device's channels, and the quit-fade handshake
// with which the exit path waits for silence.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio/stem.hpp"
#include "core/clock.hpp"
#include "fx/biquad.hpp"

namespace velmora::audio {

/// The master volume of the voice engine (linear), read and written under its lock.
struct MasterVolume {
  float current = 1.0f;
  float target = 1.0f;
  /// One-pole coefficient for 5 ms: 1 - e^(-1 / (0.005 x rate)).
  float coeff = 0.0041580101f;
};
float master_volume_coeff(float rate);

/// Fills `curve[0..frames)` with the gliding volume and stores the last value as current.
void master_volume_curve(MasterVolume& volume, float* curve, std::size_t frames);

/// Identity up to |x| = 0.89, then sign(x) (0.89 + 0.1 tanh((|x| - 0.89) / 0.1)), limited to
/// [-1, 1]; non-finite gives 0.
float soft_clip(float x);

/// The per-stream fade state (starts silent; 10 ms fade-in, 5 ms quit fade).
struct OutputFade {
  float fade_gain = 0.0f;
  std::uint32_t fade_in_position = 0;
  std::uint32_t fade_in_length = 480;
  float quit_fade_step = 1.0f / 240.0f;
  /// For a stream at `rate` (0 counts as 48000).
  static OutputFade for_rate(std::uint32_t rate);
};

/// The quit-fade flags shared by the exit path and the callback.
std::atomic<bool>& quit_fade_request();
std::atomic<bool>& quit_fade_ack();

/// The output stage on `2 x frames` samples of `mix` (modified in place): guard, high-pass, fade,
/// soft clip, the master stem (when given) and the write of `frames` frames into `device`
/// (`channels` per frame: mono gets the mean, extra channels silence).
void output_stage(float* mix, std::size_t frames, fx::StereoBiquad& highpass, OutputFade& fade,
                  StemSender* master_stem, float* device, std::size_t channels);

struct QuitFadeResult {
  bool acknowledged = false;
  std::uint32_t waited_ns = 0;  ///< the nanosecond part of the elapsed time
};

/// Clears the acknowledgement, raises the request and polls every 1 ms for at most 80 ms.
QuitFadeResult quit_fade_wait();
/// The same with an injected clock and sleep (tests).
QuitFadeResult quit_fade_wait(const core::MonotonicClock& clock, const std::function<void()>& sleep_1ms);

/// The managed state the shell keeps for the exit path: one handle to the wait.
struct QuitFadeGuard {
  static constexpr const char* kTypeName = "velmora::master_out::QuitFadeGuard";
  std::function<QuitFadeResult()> wait = [] { return quit_fade_wait(); };
};

}  // namespace velmora::audio
