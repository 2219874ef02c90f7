/*
 * Checks the oscillator by numbers: its spectrum, its table contents, and the arithmetic of phase,
 * pulse width and hard sync, along with the settling rule of the smoothed parameters. Each test
 * makes its own oscillator, table or parameter, so the tests do not depend on their order. Where a
 * correction is under test, a copy of the oscillator runs without it and the difference is
 * compared.
 */
#include "synth/oscillator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fft.hpp"
#include "synth/test_support.hpp"

namespace velmora::synth {
namespace {

// Worst spectral line away from the harmonics of a bin-exact fundamental, relative to the
// fundamental, for an oscillator rendered at 48 kHz.
float worst_alias_db(std::uint8_t waveform, std::size_t fundamental_bin) {
  constexpr std::size_t kN = 8192;
  constexpr float kRate = 48000.0f;
  // A whole number of periods fits the transform, so harmonics fall exactly on multiples of the
  // bin: bin 150 is about 879 Hz and bin 600 about 3516 Hz.
  const float f = static_cast<float>(fundamental_bin) * kRate / kN;
  SynthOsc osc = make_osc(waveform, 0.0f, 0.3f, f, kRate);
  for (int i = 0; i < 4096; ++i) synth_osc_tick(osc);
  std::vector<float> x(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    // The Hann window confines each line to a few bins, which lets the scan below skip harmonics
    // by a small fixed margin.
    const float w = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * i / kN);
    x[i] = synth_osc_tick(osc) * w;
  }
  auto fft = platform::fft::RealFft::create(kN);
  EXPECT_TRUE(fft.has_value());
  std::vector<std::complex<float>> spectrum(fft->bins());
  fft->forward(x.data(), spectrum.data());
  const float fundamental = std::abs(spectrum[fundamental_bin]);
  float worst = 0.0f;
  // Starts above the lowest bins, where a constant offset and its window spread would land.
  for (std::size_t b = 4; b < spectrum.size(); ++b) {
    // The remainder measures the distance to the harmonic below, and its complement the distance
    // to the one above: with bin 150, both 152 and 148 are two bins away and skipped.
    const std::size_t r = b % fundamental_bin;
    if (r <= 4 || fundamental_bin - r <= 4) continue;  // harmonic lines and their window skirts
    worst = std::max(worst, std::abs(spectrum[b]));
  }
  return testing_support::db(worst / fundamental);
}

TEST(SynthOscillator, BandLimitedShapesStayBelowMinus70Db) {
  // Fundamentals up to about 3.5 kHz; a naive saw at that pitch aliases near -30 dB.
  for (std::uint8_t w : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}}) {
    for (std::size_t bin : {std::size_t{150}, std::size_t{600}}) {
      EXPECT_LT(worst_alias_db(w, bin), -70.0f) << "waveform " << int(w) << " bin " << bin;
    }
  }
}

// The tables one partial at a time, each partial's phase by its own recurrence: what the built
// tables must equal bit for bit.
std::vector<float> reference_band(Wavetable::Shape shape, std::size_t k) {
  // Computed in float and widened afterwards, as the constructor does with its edges; a different
  // rounding could change the partial count or break the match.
  const double top = static_cast<double>(Wavetable::kLowest * std::exp2(static_cast<float>(k + 1)));
  const int partials = std::max(1, static_cast<int>(std::floor(Wavetable::kHighestPartial / top)));
  std::vector<double> acc(Wavetable::kLength, 0.0);
  for (int n = 1; n <= partials; ++n) {
    double amp = 0.0;
    if (shape == Wavetable::Shape::Saw) {
      amp = -2.0 / (std::numbers::pi * n);
    } else {
      if (n % 2 == 0) continue;
      amp = 8.0 / (std::numbers::pi * std::numbers::pi * n * n) * (((n - 1) / 2) % 2 == 0 ? 1.0 : -1.0);
    }
    const double step = 2.0 * std::numbers::pi * n / static_cast<double>(Wavetable::kLength);
    const double c = std::cos(step), s = std::sin(step);
    double sn = 0.0, cs = 1.0;
    for (std::size_t i = 0; i < Wavetable::kLength; ++i) {
      // Partials must be added in ascending order here too, since floating-point sums depend on
      // order and the comparison allows no tolerance.
      acc[i] += amp * sn;
      const double next_s = sn * c + cs * s;
      cs = cs * c - sn * s;
      sn = next_s;
    }
  }
  std::vector<float> band(Wavetable::kLength + 1);
  for (std::size_t i = 0; i < Wavetable::kLength; ++i) band[i] = static_cast<float>(acc[i]);
  band[Wavetable::kLength] = band[0];
  return band;
}

TEST(SynthOscillator, WavetablesEqualPartialByPartialSums) {
  for (const auto shape : {Wavetable::Shape::Saw, Wavetable::Shape::Triangle}) {
    const Wavetable table(shape);
    for (std::size_t k = 0; k < Wavetable::kBands; ++k) {
      const std::vector<float> want = reference_band(shape, k);
      const float* got = table.band_data(k);
      std::size_t differing = 0;
      // Compares bytes, so even 0.0 against -0.0 counts as a difference. The range includes the
      // repeated last sample, and counting gives one message per band instead of thousands.
      for (std::size_t i = 0; i <= Wavetable::kLength; ++i) differing += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
      EXPECT_EQ(differing, 0u) << "shape " << static_cast<int>(shape) << " band " << k;
    }
  }
}

TEST(SynthOscillator, PhaseStepAndWrap) {
  // The sine kind needs no table, so only the phase arithmetic is exercised.
  SynthOsc osc = make_osc(2, 0.0f, 0.5f, 440.0f, 48000.0f);
  synth_osc_tick(osc);
  EXPECT_FLOAT_EQ(osc.phase, 440.0f / 48000.0f);
  osc.base_frequency = 100000.0f;  // several periods per sample still wrap into [0, 1)
  for (int i = 0; i < 10; ++i) {
    synth_osc_tick(osc);
    EXPECT_GE(osc.phase, 0.0f);
    EXPECT_LT(osc.phase, 1.0f);
  }
}

TEST(SynthOscillator, PulseWidths) {
  SynthOsc osc = make_osc(0, 0.0f, 0.5f, 100.0f, 48000.0f);
  struct Case {
    float stored, offset, effective;
  };
  // 0.5 + 0.6 is clamped to 0.95 and 0.5 - 0.6 to 0.05. With a zero offset the stored width is
  // returned unclamped, so 0.99 passes through.
  for (const Case c : {Case{0.5f, 0.6f, 0.95f}, Case{0.5f, -0.6f, 0.05f}, Case{0.99f, 0.0f, 0.99f}}) {
    osc.width.set_both(c.stored);
    osc.width_offset = c.offset;
    EXPECT_FLOAT_EQ(osc.effective_width(), c.effective);
  }
  // Width 0.5 gives a symmetric square: half a period apart, opposite values.
  osc.width.set_both(0.5f);
  osc.width_offset = 0.0f;
  // Both phases stay below 0.5, so p + 0.5 remains inside the period.
  for (float p : {0.1f, 0.3f}) {
    EXPECT_NEAR(synth_osc_value_at(osc, p), -synth_osc_value_at(osc, p + 0.5f), 1e-3f);
  }
}

TEST(SynthOscillator, HardSyncResetAndCorrection) {
  SynthOsc osc = make_osc(3, 0.0f, 0.5f, 1000.0f, 48000.0f);
  osc.phase = 0.4f;
  const float inc = 1000.0f / 48000.0f;
  // Computed before any tick, from the phase a quarter of a step past 0.4, which is where the
  // reset falls.
  const float h = (synth_osc_value_at(osc, 0.0f) - synth_osc_value_at(osc, 0.4f + 0.25f * inc)) * 0.5f;
  // The copy starts from the same state, so the difference between the two outputs is the
  // correction alone.
  SynthOsc plain = osc;
  const float y_plain = synth_osc_tick(plain);
  const float y = synth_osc_tick_synced(osc, 0.25f);
  // Three quarters of the step remain after a reset at t = 0.25.
  EXPECT_FLOAT_EQ(osc.phase, 0.75f * inc);
  EXPECT_NEAR(y - y_plain, 0.5625f * h, 1e-6f);
  EXPECT_NEAR(osc.sync_correction, -0.0625f * h, 1e-7f);
  // Taken after the reset with its pending correction removed, to show what the next sample would
  // be without it.
  SynthOsc next = osc;
  next.sync_correction = 0.0f;
  const float without = synth_osc_tick(next);
  EXPECT_NEAR(synth_osc_tick(osc), without - 0.0625f * h, 1e-6f);
  EXPECT_EQ(osc.sync_correction, 0.0f);  // added exactly once
}

TEST(SynthSmoothing, SettleRule) {
  SmoothedParam s(0.0f);
  s.target = 1.0f;
  s.settle(0.5f);
  EXPECT_FLOAT_EQ(s.current, 0.5f);
  s.current = 0.99985f;
  // Plain halving of the gap would give 0.999925; the exact comparison that follows demands that
  // so small a gap is closed completely.
  s.settle(0.5f);
  EXPECT_EQ(s.current, 1.0f);
  // A NaN target makes comparisons false, so a closeness test cannot succeed and the NaN must
  // reach current through the arithmetic.
  s.target = std::nanf("");
  s.settle(0.5f);
  EXPECT_TRUE(std::isnan(s.current));  // approached, never snapped
  EXPECT_EQ(time_coef(0.005f, 0.0f), 1.0f);
}

}  // namespace
}  // namespace velmora::synth
