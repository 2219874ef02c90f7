/*
 * Holds the fixed tables of cabinet and reverb designs and turns one design at a time into an
 * impulse response at the requested rate. Both kinds start from seeded noise, shape it with biquad
 * filters and exponential decays, fade the end and scale the result last. Cabinets are scaled by
 * their measured 1 kHz response, reverbs by their peak sample.
 */
#include "factory/impulses.hpp"

#include <algorithm>
#include <cmath>

#include "factory/noises.hpp"

namespace factory {

namespace {
constexpr double kPi = 3.14159265358979323846;
// Fixed in frames, not time: about 43 ms at 48 kHz, and shorter at higher rates.
constexpr std::size_t kCabinetFrames = 2048;
}  // namespace

const std::vector<CabinetDesign>& cabinet_designs() {
  static const std::vector<CabinetDesign> kCabs = {
      // The calibration of amp models loads "12inch.wav"; it is also the first file in byte order.
      {"12inch.wav", 75.0, 110.0, 4.0, 2600.0, 3.0, 5200.0, 1},
      {"2x12_open.wav", 65.0, 95.0, 2.5, 2000.0, 2.0, 6500.0, 2},
      {"4x12_closed.wav", 85.0, 120.0, 6.0, 3200.0, 4.0, 4500.0, 3},
  };
  return kCabs;
}

const std::vector<ReverbDesign>& reverb_designs() {
  static const std::vector<ReverbDesign> kRevs = {
      // The effects panel's default reverb impulse.
      {"oldhall_long.wav", 3.0, 2.6, 1.4, 0.022, 0.08, 11},
      {"plate_medium.wav", 2.0, 1.6, 1.2, 0.004, 0.02, 12},
      {"room_short.wav", 0.9, 0.55, 0.35, 0.006, 0.03, 13},
  };
  return kRevs;
}

double response_at(const AudioBuffer& impulse, double hz) {
  double re = 0, im = 0;
  const std::size_t ch = static_cast<std::size_t>(std::max(impulse.channels, 1));
  // Correlates the first channel with a cosine and a sine at hz; stepping by ch skips the other
  // interleaved channels. A lone 1.0 at frame 0 gives 1 at any frequency.
  for (std::size_t i = 0; i < impulse.frames(); ++i) {
    const double w = 2 * kPi * hz * static_cast<double>(i) / impulse.rate;
    re += impulse.samples[i * ch] * std::cos(w);
    im -= impulse.samples[i * ch] * std::sin(w);
  }
  return std::sqrt(re * re + im * im);
}

AudioBuffer design_cabinet(const CabinetDesign& d, int rate) {
  AudioBuffer b;
  b.channels = 1;
  b.rate = rate;
  b.samples.assign(kCabinetFrames, 0.0f);
  // A unit impulse followed by a little box ring: quiet noise decaying within a few milliseconds.
  Rng rng(static_cast<unsigned long long>(d.seed));
  for (std::size_t i = 0; i < kCabinetFrames; ++i) {
    const double t = static_cast<double>(i) / rate;
    b.samples[i] = (i == 0 ? 1.0f : 0.0f) + static_cast<float>(rng.next() * 0.04 * std::exp(-t / 0.0025));
  }
  // The 1200 Hz dip is common to all designs. The two low-passes are staggered: for 12inch.wav
  // they sit at 5200 and 6760 Hz.
  std::vector<Biquad> chain = {
      Biquad::highpass(d.low_cut_hz, 0.8, rate),      Biquad::peak(d.resonance_hz, 1.4, d.resonance_db, rate),
      Biquad::peak(d.presence_hz, 1.0, d.presence_db, rate), Biquad::peak(1200.0, 1.5, -2.5, rate),
      Biquad::lowpass(d.high_cut_hz, 0.7, rate),      Biquad::lowpass(d.high_cut_hz * 1.3, 0.6, rate)};
  for (float& v : b.samples) {
    // The sections are taken by reference so that their state runs on from sample to sample; the
    // samples must therefore pass in time order.
    for (Biquad& s : chain) v = s.process(v);
  }
  // A short fade keeps the cut at 2048 frames from clicking.
  for (std::size_t i = 0; i < 256; ++i) b.samples[kCabinetFrames - 1 - i] *= static_cast<float>(i) / 256.0f;
  // Measured after the filters and the fade, since both change the gain at 1 kHz. A zero response
  // is left unscaled.
  const double g = response_at(b, 1000.0);
  if (g > 0) {
    for (float& v : b.samples) v = static_cast<float>(v / g);
  }
  return b;
}

AudioBuffer design_reverb(const ReverbDesign& d, int rate) {
  const std::size_t frames = static_cast<std::size_t>(d.seconds * rate);
  AudioBuffer b;
  b.channels = 2;
  b.rate = rate;
  b.samples.assign(frames * 2, 0.0f);
  // ln(1000) / RT60: the decay rate that takes the level down by 60 dB in RT60 seconds.
  const double k_low = 6.907755 / d.rt60_low;
  // With 2.6 s for the lows and 1.4 s for the highs, the highs are 60 dB down at 1.4 s while the
  // lows have lost only about 32 dB.
  const double k_high = 6.907755 / d.rt60_high;
  const std::size_t start = static_cast<std::size_t>(d.predelay * rate);
  for (int c = 0; c < 2; ++c) {
    // Seed 11 gives streams 22 and 23, seed 12 gives 24 and 25, so no two channels of different
    // designs share a stream.
    Rng rng(static_cast<unsigned long long>(d.seed * 2 + c));
    Biquad split_lo = Biquad::lowpass(1500.0, 0.7, rate);
    Biquad split_hi = Biquad::highpass(1500.0, 0.7, rate);
    Biquad air = Biquad::lowpass(9000.0, 0.7, rate);
    for (std::size_t i = start; i < frames; ++i) {
      const double t = static_cast<double>(i - start) / rate;
      const float n = rng.next();
      const double lo = split_lo.process(n) * std::exp(-k_low * t);
      const double hi = split_hi.process(n) * std::exp(-k_high * t);
      // The diffuse tail swells in over the early-reflection time.
      const double swell = std::min(1.0, t / std::max(d.early_spread, 1e-3));
      b.samples[i * 2 + static_cast<std::size_t>(c)] = static_cast<float>(air.process(static_cast<float>(lo + hi)) * swell);
    }
    // Early reflections: a dozen sparse taps, different in each channel.
    for (int r = 0; r < 12; ++r) {
      // A draw of -1 lands at 5% of the spread and +1 at its end: for oldhall_long.wav, 0.026 s to
      // 0.102 s.
      const double t = d.predelay + d.early_spread * (0.05 + 0.95 * (rng.next() * 0.5 + 0.5));
      const std::size_t at = std::min(frames - 1, static_cast<std::size_t>(t * rate));
      const double level = 0.9 * std::exp(-k_low * (t - d.predelay)) * (0.4 + 0.3 * (rng.next() + 1.0));
      // Signs alternate, six up and six down, and taps add to the tail or to another tap on the
      // same frame.
      b.samples[at * 2 + static_cast<std::size_t>(c)] += static_cast<float>(r % 2 == 0 ? level : -level);
    }
  }
  // End in silence.
  const std::size_t fade = std::min<std::size_t>(frames, static_cast<std::size_t>(0.05 * rate));
  // Runs backwards from the last frame, which gets gain 0; both channels share the gain.
  for (std::size_t i = 0; i < fade; ++i) {
    const float g = static_cast<float>(i) / static_cast<float>(fade);
    b.samples[(frames - 1 - i) * 2] *= g;
    b.samples[(frames - 1 - i) * 2 + 1] *= g;
  }
  // One peak is taken over both channels, after the fade, so scaling keeps their balance.
  float peak = 0.0f;
  for (float v : b.samples) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0f) {
    for (float& v : b.samples) v *= 0.708f / peak;
  }
  return b;
}

}  // namespace factory
