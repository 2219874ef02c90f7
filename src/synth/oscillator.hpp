#pragma once
// The synth oscillator: a sine, a band-limited wavetable (saw or triangle), or a pulse made as the
// difference of two phase-shifted band-limited saws; plus hard sync with a two-sample correction.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/smoothing.hpp"

namespace velmora::synth {

/// A band-limited single-cycle waveform in several bands. Band k serves fundamentals from
/// kLowest x 2^k to kLowest x 2^(k+1) and holds only harmonics at or below kHighestPartial Hz for
/// the top of its range, so no read puts a partial above 18 kHz whatever the sample rate. Reads
/// blend a band with the next sparser one, so moving pitches change timbre smoothly.
class Wavetable {
 public:
  static constexpr std::size_t kLength = 2048;
  static constexpr std::size_t kBands = 10;
  static constexpr float kLowest = 20.0f;
  static constexpr float kHighestPartial = 18000.0f;

  enum class Shape { Saw, Triangle };

  /// Builds every band (allocates; call once, at start-up).
  explicit Wavetable(Shape shape);

  /// The waveform at `phase` (0..1) for fundamental `freq` Hz. `hint` is the band used last; it is
  /// updated to the band used now.
  float read(std::uint64_t& hint, float freq, float phase) const;
  /// Two reads at one frequency (the two saws of a pulse): a at `phase_a`, b at `phase_b`.
  void read_pair(std::uint64_t& hint, float freq, float phase_a, float phase_b, float& a, float& b) const;

  /// Band `b` (kLength + 1 samples), for the block renderer's lane reads.
  const float* band_data(std::size_t b) const { return samples_.data() + b * (kLength + 1); }
  /// Lower frequency edge of band `b` (0..kBands) and 1 / (width of band b).
  float edge(std::size_t b) const { return edges_[b]; }
  float inv_width(std::size_t b) const { return inv_widths_[b]; }

 private:
  struct Band {
    const float* lo;
    const float* hi;  ///< null when there is no sparser band to blend with
    float blend;
  };
  Band band_for(std::uint64_t& hint, float freq) const;
  static float lookup(const float* table, float phase);

  std::vector<float> samples_;  // kBands x (kLength + 1), last sample repeats the first
  std::array<float, kBands + 1> edges_{};
  std::array<float, kBands> inv_widths_{};
};

/// The shared tables, built once on first use (thread-safe); call at start-up so no voice pays.
std::shared_ptr<const Wavetable> saw_wavetable();
std::shared_ptr<const Wavetable> triangle_wavetable();
void prepare_wavetables();

enum class OscKind : std::uint8_t { Sine = 0, Table = 1, Pulse = 2 };

struct SynthOsc {
  OscKind kind = OscKind::Sine;
  std::shared_ptr<const Wavetable> table;
  SmoothedParam detune;  ///< cents
  SmoothedParam width;   ///< fraction of a period (pulse)
  std::uint64_t band_hint = 0;
  float phase = 0.0f;
  float base_frequency = 0.0f;
  float coef = 1.0f;
  float rate = 48000.0f;
  float sync_correction = 0.0f;
  float mod_multiplier = 1.0f;
  float width_offset = 0.0f;
  float tuning_multiplier = 1.0f;
  // Cache of 2^(detune / 1200) for the detune value it was computed for.
  float detune_cached = 0.0f;
  float detune_factor = 1.0f;

  /// Frequency after detune, modulation and tuning.
  float effective_frequency() {
    if (detune.current != detune_cached) {
      detune_cached = detune.current;
      detune_factor = std::exp2(detune.current / 1200.0f);
    }
    return base_frequency * detune_factor * mod_multiplier * tuning_multiplier;
  }
  float effective_width() const {
    if (width_offset != 0.0f) return std::clamp(width.current + width_offset, 0.05f, 0.95f);
    return width.current;
  }
  /// Settles detune and width only (used when a silent oscillator does not run).
  void settle_controls() {
    detune.settle(coef);
    width.settle(coef);
  }
};

/// Builds an oscillator for a waveform code (0 square, 1 triangle, 2 sine, 3 saw; other codes as
/// `fallback`), with phase 0.
SynthOsc make_osc(std::uint8_t waveform, float detune_cents, float width, float base_hz, float rate);

float synth_osc_tick(SynthOsc& osc);
float synth_osc_value_at(const SynthOsc& osc, float phase);
float synth_osc_tick_synced(SynthOsc& osc, float t);

}  // namespace velmora::synth
