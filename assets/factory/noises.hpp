#pragma once
// The piano's mechanical noises, synthesised from shaped noise: the sustain pedal going down and
// coming up, and the damper falling on the strings when a key is let go. Deterministic: the same
// variant number always gives the same samples.
#include "factory/audio_io.hpp"

namespace factory {

/// Pedal pressed: a felt thump (low-passed noise burst and a decaying 55 Hz body) about 0.4 s long.
AudioBuffer pedal_down_noise(int variant, int rate);
/// Pedal released: a softer, shorter knock followed by the dampers' brush, about 0.5 s long.
AudioBuffer pedal_up_noise(int variant, int rate);
/// Damper noise of one key: a short band of noise around the note's pitch, 0.25 s.
AudioBuffer damper_noise(int midi_note, int rate);

/// Linear-phase-free helpers shared with the impulse designer.
struct Rng {
  unsigned long long state;
  explicit Rng(unsigned long long seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  /// Uniform in [-1, 1).
  float next();
};

/// RBJ biquad sections, direct form I.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad lowpass(double freq, double q, double rate);
  static Biquad highpass(double freq, double q, double rate);
  static Biquad bandpass(double freq, double q, double rate);
  static Biquad peak(double freq, double q, double gain_db, double rate);
  float process(float x);
};

}  // namespace factory
