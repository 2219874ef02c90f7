#pragma once
// The synth chain's distortion: a waveshaper at four times the sample rate through two cascaded
// polyphase half-band interpolators and decimators ("hard", "fold", "soft"), and two base-rate
// styles ("crush", "down"), with a one-pole tone filter and make-up. The oversampled path, the dry
// copy and the base-rate path are all delayed by exactly 20 samples.
#include <array>
#include <cstdint>
#include <vector>

#include "synth/smoothing.hpp"

namespace velmora::synth {

/// Half-band taps of odd offsets 1, 3, ..., M from a Kaiser window of the given beta, scaled so
/// that they sum to 0.25 (the centre tap 0.5 is implied).
std::vector<float> kaiser_halfband_taps(int half_length, double beta);

/// A ring of the last N values stored twice in a row, so any window of N is contiguous.
template <std::size_t N>
struct History {
  std::array<float, 2 * N> data{};
  std::size_t pos = 0;  ///< index of the newest value
  void push(float v) {
    pos = pos == 0 ? N - 1 : pos - 1;
    data[pos] = v;
    data[pos + N] = v;
  }
  /// Value k steps old (0 = newest).
  float operator[](std::size_t k) const { return data[pos + k]; }
  void clear() {
    data.fill(0.0f);
    pos = 0;
  }
};

struct HalfbandDecimator {
  std::array<float, 4> taps{};
  History<8> even;
  History<5> odd;
};

float halfband_decimate(HalfbandDecimator& dec, float even, float odd);

struct Oversampler {
  History<20> dry_delay;
  History<18> up1_history;
  std::array<float, 9> up1_taps{};
  History<6> up2_history;
  std::array<float, 3> up2_taps{};
  HalfbandDecimator down2;
  History<18> down1_even;
  History<10> down1_odd;
  std::array<float, 9> down1_taps{};
  History<20> base_delay;
  float drive = 0.0f;
  float tone = 0.5f;
  float tone_state = 0.0f;
  float style_fade = 1.0f;
  float style_fade_step = 1.0f;
  float crush_levels = 2048.0f;
  std::uint32_t hold_length = 1;
  std::uint32_t hold_counter = 0;
  float held_value = 0.0f;
  float sample_rate = 48000.0f;
  float tone_coef = 0.525f;
  std::uint8_t style = 4;
  std::uint8_t previous_style = 4;
  bool dirty = false;

  void set_drive(float v);
  void set_tone(float v);
  void set_style(std::uint8_t s);
  void clear();
  /// Recomputes the crush levels, hold length and counter from the present drive.
  void derive_from_drive();
};

Oversampler oversampler_new(float rate);

struct OversamplerOut {
  float delayed;
  float out;
};
OversamplerOut oversampler_tick(Oversampler& os, float x);

/// One distortion stage over an interleaved stereo block of `frames` frames.
void process_synth_distortion(float* block, std::size_t frames, float param_coef, float mix_coef, Oversampler& left,
                              Oversampler& right, SmoothedParam& drive, SmoothedParam& tone, SmoothedParam& mix,
                              SmoothedParam& on);

}  // namespace velmora::synth
