/*
 * Supplies the portable kernels and chooses the table of function pointers that callers go
 * through. ops() takes the AVX2 table when avx2_ops() returns one and the portable table
 * otherwise. Both choices sit in function-local statics, so the first call does the check and
 * later calls reuse its answer. The kernels themselves keep no state and work on the caller's
 * arrays.
 */
#include "fx/kernels.hpp"

#include <cmath>

#include "fx/vmath.hpp"

namespace velmora::fx::kernels {
namespace detail {
// Defined in kernels_avx2.cpp, where it returns null unless the target is x86-64, so a 32-bit x86
// build passes the check below and still ends up portable.
const Ops* avx2_ops_if_built();
}

namespace {

// Dot product with eight running sums: the float rounding order differs from a strictly
// sequential sum by far less than the signal's own precision, and it is several times faster.
float dot(const float* a, const float* b, std::size_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  // The eight sums are joined in pairs before the leftover products are added one by one; with n =
  // 20, two rounds of eight leave four. Changing this order changes the rounding.
  float r = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

void fir_portable(const float* rev, std::size_t taps, const float* x, float* out, std::size_t frames) {
  // Each output moves the window one sample on. With 3 taps, out[0] uses x[0..2] and x[2] meets
  // the impulse's first tap, so taps - 1 older samples must come before the first new one.
  for (std::size_t j = 0; j < frames; ++j) out[j] = dot(rev, x + j, taps);
}

void cmac_portable(const float* __restrict hr, const float* __restrict hi, const float* __restrict xr,
                   const float* __restrict xi, float* __restrict ar, float* __restrict ai, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    // The real and imaginary sums must not overlap the inputs, as __restrict promises. For
    // example, (1 + 2i)(3 + 4i) adds -5 to ar and 10 to ai.
    ar[j] += hr[j] * xr[j] - hi[j] * xi[j];
    ai[j] += hr[j] * xi[j] + hi[j] * xr[j];
  }
}

// Eight bins at a time, their sums held in registers while every part is added.
void cmac_parts_portable(const float* const* hr, const float* const* hi, const float* const* xr,
                         const float* const* xi, std::size_t parts, float* __restrict ar, float* __restrict ai,
                         std::size_t n) {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    float re[8], im[8];
    // Starting from the stored sums, not from zero, keeps the additions in the same order as
    // separate cmac calls.
    for (int t = 0; t < 8; ++t) {
      re[t] = ar[j + t];
      im[t] = ai[j + t];
    }
    for (std::size_t p = 0; p < parts; ++p) {
      const float* __restrict a = hr[p] + j;
      const float* __restrict b = hi[p] + j;
      const float* __restrict c = xr[p] + j;
      const float* __restrict d = xi[p] + j;
      for (int t = 0; t < 8; ++t) {
        re[t] += a[t] * c[t] - b[t] * d[t];
        im[t] += a[t] * d[t] + b[t] * c[t];
      }
    }
    for (int t = 0; t < 8; ++t) {
      ar[j + t] = re[t];
      ai[j + t] = im[t];
    }
  }
  for (; j < n; ++j)
    for (std::size_t p = 0; p < parts; ++p) {
      ar[j] += hr[p][j] * xr[p][j] - hi[p][j] * xi[p][j];
      ai[j] += hr[p][j] * xi[p][j] + hi[p][j] * xr[p][j];
    }
}

void mid_side_magnitudes_portable(const float* mid, const float* side, float* om, float* os, float* ol, float* orr,
                                  std::size_t n, float scale) {
  auto mag = [scale](float re, float im) { return std::sqrt(re * re + im * im) * scale; };
  for (std::size_t j = 0; j < n; ++j) {
    const float mr = mid[2 * j], mi = mid[2 * j + 1], sr = side[2 * j], si = side[2 * j + 1];
    om[j] = mag(mr, mi);
    os[j] = mag(sr, si);
    // Left and right are formed as complex sums before taking magnitudes, because phase matters:
    // mid 1 and side -1 give left 0 and right 2.
    ol[j] = mag(mr + sr, mi + si);
    orr[j] = mag(mr - sr, mi - si);
  }
}

void log10_portable(const float* x, float* out, std::size_t n) { vmath::log10_array(x, out, n); }
void exp10_portable(const float* x, float* out, std::size_t n) { vmath::exp10_array(x, out, n); }

constexpr Ops kPortable{fir_portable,   cmac_portable,  cmac_parts_portable, mid_side_magnitudes_portable,
                        log10_portable, exp10_portable, "portable"};

}  // namespace

const Ops& portable_ops() { return kPortable; }

const Ops* avx2_ops() {
  static const Ops* const chosen = [] () -> const Ops* {
#if defined(__x86_64__) || defined(__i386__)
    // Fills in the processor data that the checks below read, in case a static initialiser gets
    // here before the runtime has done so.
    __builtin_cpu_init();
    // The compiler's check also requires the operating system to save the wide registers.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return detail::avx2_ops_if_built();
#endif
    return nullptr;
  }();
  return chosen;
}

const Ops& ops() {
  static const Ops& chosen = avx2_ops() ? *avx2_ops() : kPortable;
  return chosen;
}

}  // namespace velmora::fx::kernels
