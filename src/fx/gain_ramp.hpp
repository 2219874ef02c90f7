#pragma once
// The linear gain ramp behind every smoothed gain of the effects chain.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velmora::fx {

/// Frames a 15 ms ramp takes at `rate`: max(1, round(0.015 x rate)), 720 at 48000 Hz.
inline std::uint32_t ramp_length_for(double rate) {
  double v = std::round(0.015 * rate);
  if (!(v >= 1.0)) return 1;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

/// A gain (or any value) that moves linearly to a new target over `length` frames.
/// Not thread-safe; owned by the unit that runs it.
struct GainRamp {
  float current = 1.0f;
  float target = 1.0f;
  float start = 1.0f;
  float step = 0.0f;
  std::uint32_t total = 0;
  std::uint32_t remaining = 0;
  std::uint32_t length = 720;
  std::uint8_t snap = 1;

  GainRamp() = default;
  explicit GainRamp(float value, std::uint32_t len = 720) : current(value), target(value), start(value), length(len) {}

  /// New target: ignored when non-finite or unchanged; taken at once when `length` is 0, `snap`
  /// is set or `current` already equals it; otherwise a ramp of `length` frames starts.
  void retarget(float t) {
    if (!std::isfinite(t) || t == target) return;
    target = t;
    if (length == 0 || snap != 0 || current == t) {
      current = t;
      step = 0.0f;
      remaining = 0;
      return;
    }
    start = current;
    total = remaining = length;
    step = (t - current) / static_cast<float>(length);
  }

  /// Jumps to the current target and sets `snap` (the state every reset leaves).
  void rest() {
    current = target;
    step = 0.0f;
    remaining = 0;
    snap = 1;
  }

  bool running() const { return remaining != 0; }

  /// Advances one frame and returns the value for that frame.
  float advance() {
    if (remaining > 0) {
      --remaining;
      current = remaining == 0 ? target : start + static_cast<float>(total - remaining) * step;
    }
    return current;
  }

  /// Multiplies an interleaved stereo block (n samples) by the ramp, advancing once per frame.
  void apply(float* block, std::size_t n) {
    if (remaining == 0) {
      if (std::fabs(current - 1.0f) > 1e-4f) {
        for (std::size_t i = 0; i < n; ++i) block[i] *= current;
      }
      return;
    }
    std::size_t frames = n / 2;
    for (std::size_t f = 0; f < frames; ++f) {
      float g = advance();
      block[2 * f] *= g;
      block[2 * f + 1] *= g;
    }
    if (n % 2) block[n - 1] *= current;
  }
};

}  // namespace velmora::fx
