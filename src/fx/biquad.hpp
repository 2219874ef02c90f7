#pragma once
// Second-order filter sections in 64-bit arithmetic, shared by the effects chain, the audio engine
// and the synthesiser.
//
// A design never touches the running state and never installs a non-finite coefficient: unusable
// arguments (rate not positive and finite, a non-finite cut-off, q or gain) leave the section as
// it was; out-of-range arguments are clamped (cut-off to [1, 0.45 x rate], q to [0.1, 20], gain to
// [-24, 24] dB).
#include <cstddef>
#include <cstdint>

namespace velmora::fx {

/// Transposed direct form II section with a0 normalised to 1. A new section is the identity.
struct Biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double s1 = 0.0, s2 = 0.0;

  void clear_state() { s1 = s2 = 0.0; }

  double tick(double x) {
    double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

void biquad_highpass(Biquad& bq, double rate, double cutoff, double q);
void biquad_lowpass(Biquad& bq, double rate, double cutoff, double q);
void biquad_low_shelf(Biquad& bq, double rate, double cutoff, double gain_db, double q);
void biquad_high_shelf(Biquad& bq, double rate, double cutoff, double gain_db, double q);
void biquad_peak(Biquad& bq, double rate, double cutoff, double gain_db, double q);

/// Filters one sample: widened to 64 bits, narrowed back on return.
inline float biquad_process(Biquad& bq, float x) { return static_cast<float>(bq.tick(static_cast<double>(x))); }

/// Two sections with the same design: `first` for even samples (left or mid), `second` for odd
/// samples (right or side) of an interleaved block.
struct BiquadPair {
  Biquad first;
  Biquad second;

  void clear_state() {
    first.clear_state();
    second.clear_state();
  }
};

/// Runs the pair in place over an interleaved two-channel block of `n` samples (rounded down to
/// even). Selector 0: both channels; 1: only the first; any other value: only the second. A channel
/// not selected is left untouched and its section does not advance.
void biquad_pair_process(BiquadPair& pair, float* block, std::size_t n, std::uint8_t selector);

/// Magnitude response |H(e^jw)| of a section at `freq` Hz (used by tests and displays).
double biquad_magnitude(const Biquad& bq, double rate, double freq);

/// Interleaved stereo high-pass with silence hold: after `hold` frames of all-zero blocks the
/// filter stops and clears its state. Owned by one user on the audio thread; not shared.
struct StereoBiquad {
  Biquad left;
  Biquad right;
  double cutoff = 20.0;
  std::uint64_t silent_frames = 0;
  std::uint64_t hold = 14400;
};

/// A high-pass (Q 1/sqrt 2) designed for 48000 Hz, cut-off clamped to [1, 21600] Hz.
StereoBiquad stereo_highpass_new(double cutoff_hz);
/// Redesigns for `rate` (a non-positive or non-normal rate counts as 48000), clears the state,
/// sets the hold to floor(0.3 x rate) frames.
void stereo_biquad_set_sample_rate(StereoBiquad& f, float rate);
/// Filters `n` interleaved samples in place (an odd last sample is left unfiltered).
void stereo_biquad_process(StereoBiquad& f, float* block, std::size_t n);

}  // namespace velmora::fx
