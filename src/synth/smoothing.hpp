#pragma once
// Shared building blocks of the synthesiser: the settle rule of smoothed values, one-pole time
// constants and the xorshift64* generator.
#include <cmath>
#include <cstdint>

namespace velmora::synth {

/// Magnitudes below this are flushed to 0 in recursive states.
inline constexpr float kFlushBelow = 1e-25f;

inline float flush_tiny(float v) { return std::fabs(v) < kFlushBelow ? 0.0f : v; }

/// c(tau) = 1 - exp(-1 / (tau x rate)); 1 when the rate is not positive.
inline float time_coef(float tau_seconds, float rate) {
  if (!(rate > 0.0f)) return 1.0f;
  return 1.0f - std::exp(-1.0f / (tau_seconds * rate));
}

/// tanh through one exponential: 1 - 2 / (e^(2x) + 1). Within 1e-7 of the library's tanh and
/// exactly +-1 far out, at a fraction of its cost (it runs once per voice sample in the filter).
inline float fast_tanh(float x) {
  if (x > 20.0f) return 1.0f;
  if (x < -20.0f) return -1.0f;
  if (std::fabs(x) < 0.0005f) return x;  // below float resolution of the correction term
  return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f);
}

/// A (current, target) pair moved by the settle rule: within (|current| + 1) x 0.0002 of the
/// target it snaps exactly, otherwise it moves by the fraction `coef` of the distance. A NaN
/// target is approached, never snapped to.
struct SmoothedParam {
  float current = 0.0f;
  float target = 0.0f;

  SmoothedParam() = default;
  explicit SmoothedParam(float v) : current(v), target(v) {}

  bool moving() const { return current != target; }
  void settle(float coef) {
    if (current == target) return;
    const float d = target - current;
    if (std::fabs(d) <= (std::fabs(current) + 1.0f) * 0.0002f) {
      current = target;
    } else {
      current += d * coef;
    }
  }
  void set_both(float v) { current = target = v; }
};

/// xorshift64*: 24-bit uniform draws in [0, 1).
struct Xorshift64 {
  std::uint64_t state = 0;

  void advance() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
  }
  /// The draw of the present state, without stepping.
  float value() const {
    return static_cast<float>((state * 0x2545F4914F6CDD1DULL) >> 40) / 16777216.0f;
  }
  /// Advances, then draws.
  float uniform() {
    advance();
    return value();
  }
  /// 2u - 1, in [-1, 1).
  float bipolar() { return 2.0f * uniform() - 1.0f; }
  void warm_up(int rounds) {
    for (int i = 0; i < rounds; ++i) advance();
  }
};

}  // namespace velmora::synth
