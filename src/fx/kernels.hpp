#pragma once
// The effects chain's hot loops in two forms: a portable one (the x86-64 baseline) and one for
// processors with AVX2 and FMA, chosen once at run time. Both run on the audio thread and
// allocate nothing.
//
// The portable forms keep the arithmetic the chain has always used; the wide forms sum in a
// different order (and fuse multiply-adds), so they agree with the portable ones to within float
// rounding of the sums, not bit for bit.
#include <cstddef>

namespace velmora::fx::kernels {

struct Ops {
  /// FIR over a contiguous history: out[j] = sum over k < taps of rev[k] * x[j + k], j < frames.
  /// `rev` holds the impulse reversed (newest tap last); `x` holds taps + frames - 1 samples.
  void (*fir)(const float* rev, std::size_t taps, const float* x, float* out, std::size_t frames);
  /// Complex multiply-accumulate on split planes: a += h * x for n bins.
  void (*cmac)(const float* hr, const float* hi, const float* xr, const float* xi, float* ar, float* ai,
               std::size_t n);
  /// Several complex multiply-accumulates in one pass over the sums: a += h[p] * x[p] for p < parts
  /// (in that order, each bin's terms rounded exactly as `cmac` one part after another would).
  void (*cmac_parts)(const float* const* hr, const float* const* hi, const float* const* xr, const float* const* xi,
                     std::size_t parts, float* ar, float* ai, std::size_t n);
  /// Magnitudes of mid, side, left (mid + side) and right (mid - side) from the interleaved
  /// (re, im) spectra `mid` and `side` of n bins, each times `scale`.
  void (*mid_side_magnitudes)(const float* mid, const float* side, float* out_mid, float* out_side, float* out_left,
                              float* out_right, std::size_t n, float scale);
  /// out[i] = log10(x[i]) for x[i] >= 1e-30 (see fx/vmath.hpp for the accuracy).
  void (*log10)(const float* x, float* out, std::size_t n);
  /// out[i] = 10^x[i] for x[i] in [-37, 38] (clamped there).
  void (*exp10)(const float* x, float* out, std::size_t n);
  const char* name;
};

/// The baseline forms, available everywhere.
const Ops& portable_ops();
/// The AVX2 + FMA forms, or null when the processor (or the build) lacks them.
const Ops* avx2_ops();
/// The forms the chain uses on this processor.
const Ops& ops();

}  // namespace velmora::fx::kernels
