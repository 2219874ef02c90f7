/*
 * Sums sine partials into one table per frequency band, then turns a phase and a frequency into
 * samples by reading those tables. The table accessors share one constant table per shape among
 * oscillators, so what changes from sample to sample lives in SynthOsc. A tick settles the
 * controls, derives the frequency from them, reads the waveform at the present phase and only then
 * advances the phase. A synced tick wraps a plain tick and leaves a correction in the oscillator,
 * which the following tick adds and clears.
 */
#include "synth/oscillator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synth/fast_math.hpp"

namespace velmora::synth {

namespace {

// One partial of a band: its amplitude and the rotation of its phase per table sample.
struct Partial {
  double amp, c, s;
};

// Adds M partials into the table at once. Each partial's sine comes from its own phase
// recurrence, sin(2 pi n i / L) for i = 0..L-1, so the M recurrences proceed side by side instead
// of one waiting on the last; every sample still receives the partials in ascending order, one
// addition each, exactly as when they are added one by one.
template <int M>
void add_partials(double* acc, std::size_t length, const Partial* p) {
  double amp[M], c[M], s[M], sn[M], cs[M];
  for (int j = 0; j < M; ++j) {
    amp[j] = p[j].amp;
    c[j] = p[j].c;
    s[j] = p[j].s;
    sn[j] = 0.0;
    cs[j] = 1.0;
  }
  for (std::size_t i = 0; i < length; ++i) {
    double a = acc[i];
    for (int j = 0; j < M; ++j) a += amp[j] * sn[j];
    acc[i] = a;
    for (int j = 0; j < M; ++j) {
      // Both new values need the old sine, so it is kept until the cosine has been updated.
      const double next_s = sn[j] * c[j] + cs[j] * s[j];
      cs[j] = cs[j] * c[j] - sn[j] * s[j];
      sn[j] = next_s;
    }
  }
}

// Turns a run-time count into a compile-time one. m must be 1 to 8: any other value lands in the
// default and reads eight entries of p. The constructor's loop condition and std::min keep it in
// that range.
void add_partial_group(double* acc, std::size_t length, const Partial* p, std::size_t m) {
  switch (m) {
    case 1: add_partials<1>(acc, length, p); break;
    case 2: add_partials<2>(acc, length, p); break;
    case 3: add_partials<3>(acc, length, p); break;
    case 4: add_partials<4>(acc, length, p); break;
    case 5: add_partials<5>(acc, length, p); break;
    case 6: add_partials<6>(acc, length, p); break;
    case 7: add_partials<7>(acc, length, p); break;
    default: add_partials<8>(acc, length, p); break;
  }
}

}  // namespace

Wavetable::Wavetable(Shape shape) : samples_(kBands * (kLength + 1), 0.0f) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  constexpr std::size_t kGroup = 8;
  // Edges double from 20 Hz, giving 20, 40, 80 and so on up to 20480 Hz, one more edge than there
  // are bands.
  for (std::size_t k = 0; k <= kBands; ++k) edges_[k] = kLowest * std::exp2(static_cast<float>(k));
  for (std::size_t k = 0; k < kBands; ++k) inv_widths_[k] = 1.0f / (edges_[k + 1] - edges_[k]);
  std::vector<double> acc(kLength);
  std::vector<Partial> partials;
  for (std::size_t k = 0; k < kBands; ++k) {
    const double top = static_cast<double>(edges_[k + 1]);
    // Sized for the top of the band, where partials lie highest: band 0 ends at 40 Hz and gets 450
    // partials, band 7 ends at 5120 Hz and gets 3. In the last band 18000 / 20480 floors to 0, and
    // the max keeps the fundamental.
    const int count = std::max(1, static_cast<int>(std::floor(kHighestPartial / top)));
    partials.clear();
    for (int n = 1; n <= count; ++n) {
      double amp = 0.0;
      if (shape == Shape::Saw) {
        amp = -2.0 / (std::numbers::pi * n);  // rising ramp from -1 to 1
      } else {
        if (n % 2 == 0) continue;
        // Only odd partials, with alternating sign: n = 1 is positive, 3 negative, 5 positive.
        amp = 8.0 / (std::numbers::pi * std::numbers::pi * n * n) * (((n - 1) / 2) % 2 == 0 ? 1.0 : -1.0);
      }
      const double step = two_pi * n / static_cast<double>(kLength);
      partials.push_back({amp, std::cos(step), std::sin(step)});
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    // The last group may be short: 450 saw partials make 56 groups of eight and one of two.
    for (std::size_t first = 0; first < partials.size(); first += kGroup) {
      add_partial_group(acc.data(), kLength, partials.data() + first, std::min(kGroup, partials.size() - first));
    }
    float* band = samples_.data() + k * (kLength + 1);
    for (std::size_t i = 0; i < kLength; ++i) band[i] = static_cast<float>(acc[i]);
    // lookup reads table[i + 1] without wrapping, so the first sample is repeated at the end.
    band[kLength] = band[0];
  }
}

// Tries the hinted band first and searches from the bottom only when freq has left it. Below 20 Hz
// this gives band 0 with no blend, and above the last edge the last band. A NaN frequency fails
// each comparison and also ends in band 0 unblended. At 30 Hz the result is band 0 with blend (30
// - 20) / 20 = 0.5.
[[gnu::always_inline]] inline Wavetable::Band Wavetable::band_for(std::uint64_t& hint, float freq) const {
  std::size_t b = hint < kBands ? static_cast<std::size_t>(hint) : 0;
  if (!(freq >= edges_[b] && freq < edges_[b + 1])) {
    b = 0;
    while (b + 1 < kBands && freq >= edges_[b + 1]) ++b;
  }
  hint = b;
  // Blend towards the next (sparser) band across the band's range.
  float blend = 0.0f;
  if (freq > edges_[b]) blend = std::min((freq - edges_[b]) * inv_widths_[b], 1.0f);
  const float* lo = samples_.data() + b * (kLength + 1);
  // The blend nears 1 at the upper edge, where the next band takes over with blend 0, so the sound
  // is continuous across the switch.
  const float* hi = (blend > 0.0f && b + 1 < kBands) ? lo + (kLength + 1) : nullptr;
  return {lo, hi, blend};
}

[[gnu::always_inline]] inline float Wavetable::lookup(const float* table, float phase) {
  float pos = phase * static_cast<float>(kLength);
  if (!(pos >= 0.0f)) pos = 0.0f;  // a non-finite phase (from an unchecked record) reads the start
  // Phase 1.0 gives pos 2048, which is held to index 2047 with frac 1 and so reads the repeated
  // last sample.
  const std::size_t i = pos < static_cast<float>(kLength) ? static_cast<std::size_t>(pos) : kLength - 1;
  const float frac = pos - static_cast<float>(i);
  return table[i] + (table[i + 1] - table[i]) * frac;
}

float Wavetable::read(std::uint64_t& hint, float freq, float phase) const {
  const Band band = band_for(hint, freq);
  const float a = lookup(band.lo, phase);
  if (!band.hi) return a;
  return a + (lookup(band.hi, phase) - a) * band.blend;
}

void Wavetable::read_pair(std::uint64_t& hint, float freq, float phase_a, float phase_b, float& a, float& b) const {
  // One band choice serves both phases, so the two saws of a pulse have the same partials and
  // blend.
  const Band band = band_for(hint, freq);
  a = lookup(band.lo, phase_a);
  b = lookup(band.lo, phase_b);
  if (!band.hi) return;
  a += (lookup(band.hi, phase_a) - a) * band.blend;
  b += (lookup(band.hi, phase_b) - b) * band.blend;
}

std::shared_ptr<const Wavetable> saw_wavetable() {
  static const std::shared_ptr<const Wavetable> table = std::make_shared<const Wavetable>(Wavetable::Shape::Saw);
  return table;
}

std::shared_ptr<const Wavetable> triangle_wavetable() {
  static const std::shared_ptr<const Wavetable> table =
      std::make_shared<const Wavetable>(Wavetable::Shape::Triangle);
  return table;
}

void prepare_wavetables() {
  (void)saw_wavetable();
  (void)triangle_wavetable();
}

// The detune cache is filled here to match the starting detune, so the first tick needs no exp2;
// 1200 cents give a factor of 2. A sine leaves the table pointer null, which is fine because
// shape_value does not touch it for that kind.
SynthOsc make_osc(std::uint8_t waveform, float detune_cents, float width, float base_hz, float rate) {
  SynthOsc o;
  switch (waveform) {
    case 0: o.kind = OscKind::Pulse; o.table = saw_wavetable(); break;
    case 1: o.kind = OscKind::Table; o.table = triangle_wavetable(); break;
    case 2: o.kind = OscKind::Sine; break;
    default: o.kind = OscKind::Table; o.table = saw_wavetable(); break;
  }
  o.detune.set_both(detune_cents);
  o.width.set_both(width);
  o.detune_cached = detune_cents;
  o.detune_factor = std::exp2(detune_cents / 1200.0f);
  o.base_frequency = base_hz;
  o.rate = rate;
  o.coef = time_coef(0.005f, rate);
  return o;
}

namespace {

// The hint is passed apart from the oscillator so that a caller holding a const one can supply a
// copy.
float shape_value(const SynthOsc& osc, std::uint64_t& hint, float f, float p) {
  switch (osc.kind) {
    case OscKind::Sine:
      return fast_sin_turns(p);
    case OscKind::Table:
      return osc.table->read(hint, f, p);
    case OscKind::Pulse: {
      const float w = osc.effective_width();
      float p2 = p + w;
      // One subtraction is enough while p and the width are both below 1: 0.8 + 0.3 becomes 0.1.
      if (p2 >= 1.0f) p2 -= 1.0f;
      float a = 0.0f, b = 0.0f;
      osc.table->read_pair(hint, f, p, p2, a, b);
      // With ramps of 2p - 1 the difference is about -2w until p + w wraps and 2 - 2w after it.
      // Width 0.3 gives -0.6 for 70% of the period and 1.4 for the rest, so the mean stays at
      // zero.
      return a - b;
    }
  }
  return 0.0f;
}

}  // namespace

float synth_osc_tick(SynthOsc& osc) {
  osc.settle_controls();
  const float f = osc.effective_frequency();
  float out = shape_value(osc, osc.band_hint, f, osc.phase);
  osc.phase += f / osc.rate;
  // floor removes several whole periods at once, as when a step of 2.08 leaves 0.08.
  if (osc.phase >= 1.0f) osc.phase -= std::floor(osc.phase);
  if (osc.sync_correction != 0.0f) {
    out += osc.sync_correction;
    osc.sync_correction = 0.0f;
  }
  return out;
}

float synth_osc_value_at(const SynthOsc& osc, float phase) {
  std::uint64_t hint = osc.band_hint;
  // Uses the cached detune factor, since a const oscillator cannot refresh it; it is up to date
  // after a tick.
  const float f = osc.base_frequency * osc.detune_factor * osc.mod_multiplier * osc.tuning_multiplier;
  return shape_value(osc, hint, f, phase);
}

// Restarts the waveform at fraction t of this sample's step. The plain tick must come first,
// because it emits and clears a correction left by an earlier reset before a new one is stored.
float synth_osc_tick_synced(SynthOsc& osc, float t) {
  const float p_old = osc.phase;
  const float y = synth_osc_tick(osc);
  const float inc = osc.effective_frequency() / osc.rate;
  float p_reset = p_old + t * inc;
  if (p_reset >= 1.0f) p_reset -= std::floor(p_reset);
  // Half the jump from the value at the reset point to the value at phase 0. With t = 0.25 this
  // sample gains 0.5625 h and the next loses 0.0625 h.
  const float h = (synth_osc_value_at(osc, 0.0f) - synth_osc_value_at(osc, p_reset)) * 0.5f;
  osc.sync_correction = -h * t * t;
  // Replaces the phase the plain tick left: only the part of the step after the reset counts,
  // starting from 0.
  osc.phase = inc * (1.0f - t);
  return y + h * (1.0f - t) * (1.0f - t);
}

}  // namespace velmora::synth
