#include "fx/kernels.hpp"

#include <cmath>

#include "fx/vmath.hpp"

namespace velmora::fx::kernels {
namespace detail {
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
  float r = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

void fir_portable(const float* rev, std::size_t taps, const float* x, float* out, std::size_t frames) {
  for (std::size_t j = 0; j < frames; ++j) out[j] = dot(rev, x + j, taps);
}

void cmac_portable(const float* __restrict hr, const float* __restrict hi, const float* __restrict xr,
                   const float* __restrict xi, float* __restrict ar, float* __restrict ai, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    ar[j] += hr[j] * xr[j] - hi[j] * xi[j];
    ai[j] += hr[j] * xi[j] + hi[j] * xr[j];
  }
}

void mid_side_magnitudes_portable(const float* mid, const float* side, float* om, float* os, float* ol, float* orr,
                                  std::size_t n, float scale) {
  auto mag = [scale](float re, float im) { return std::sqrt(re * re + im * im) * scale; };
  for (std::size_t j = 0; j < n; ++j) {
    const float mr = mid[2 * j], mi = mid[2 * j + 1], sr = side[2 * j], si = side[2 * j + 1];
    om[j] = mag(mr, mi);
    os[j] = mag(sr, si);
    ol[j] = mag(mr + sr, mi + si);
    orr[j] = mag(mr - sr, mi - si);
  }
}

void log10_portable(const float* x, float* out, std::size_t n) { vmath::log10_array(x, out, n); }
void exp10_portable(const float* x, float* out, std::size_t n) { vmath::exp10_array(x, out, n); }

constexpr Ops kPortable{fir_portable,   cmac_portable,  mid_side_magnitudes_portable,
                        log10_portable, exp10_portable, "portable"};

}  // namespace

const Ops& portable_ops() { return kPortable; }

const Ops* avx2_ops() {
  static const Ops* const chosen = [] () -> const Ops* {
#if defined(__x86_64__) || defined(__i386__)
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
