// The AVX2 + FMA forms of the effects kernels. Everything after the target pragma is compiled for
// that instruction set and is reached only after the processor check in kernels.cpp.
#include "fx/kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "fx/vmath.hpp"

namespace velmora::fx::kernels::detail {

namespace {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// One output: two running vector sums, then the scalar rest.
float dot1(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float r = hsum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

// Eight neighbouring outputs share each load of the taps (nine loads per eight multiply-adds), and
// their eight sums are independent, so the multiply-adds never wait on one another.
void fir_avx2(const float* rev, std::size_t taps, const float* x, float* out, std::size_t frames) {
  constexpr std::size_t Q = 8;
  std::size_t j = 0;
  const std::size_t body = taps & ~std::size_t{7};
  for (; j + Q <= frames; j += Q) {
    const float* x0 = x + j;
    __m256 s[Q];
    for (std::size_t q = 0; q < Q; ++q) s[q] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < body; k += 8) {
      const __m256 h = _mm256_loadu_ps(rev + k);
      for (std::size_t q = 0; q < Q; ++q) s[q] = _mm256_fmadd_ps(h, _mm256_loadu_ps(x0 + k + q), s[q]);
    }
    float r[Q];
    for (std::size_t q = 0; q < Q; ++q) r[q] = hsum(s[q]);
    for (std::size_t k = body; k < taps; ++k)
      for (std::size_t q = 0; q < Q; ++q) r[q] += rev[k] * x0[k + q];
    for (std::size_t q = 0; q < Q; ++q) out[j + q] = r[q];
  }
  for (; j < frames; ++j) out[j] = dot1(rev, x + j, taps);
}

void cmac_avx2(const float* __restrict hr, const float* __restrict hi, const float* __restrict xr,
               const float* __restrict xi, float* __restrict ar, float* __restrict ai, std::size_t n) {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 a = _mm256_loadu_ps(hr + j), b = _mm256_loadu_ps(hi + j);
    const __m256 c = _mm256_loadu_ps(xr + j), d = _mm256_loadu_ps(xi + j);
    __m256 re = _mm256_loadu_ps(ar + j), im = _mm256_loadu_ps(ai + j);
    re = _mm256_fnmadd_ps(b, d, _mm256_fmadd_ps(a, c, re));
    im = _mm256_fmadd_ps(b, c, _mm256_fmadd_ps(a, d, im));
    _mm256_storeu_ps(ar + j, re);
    _mm256_storeu_ps(ai + j, im);
  }
  for (; j < n; ++j) {
    ar[j] += hr[j] * xr[j] - hi[j] * xi[j];
    ai[j] += hr[j] * xi[j] + hi[j] * xr[j];
  }
}

// Sixteen bins at a time in four registers while every part is added; the multiply-adds of one
// bin come in the same order as in cmac_avx2.
void cmac_parts_avx2(const float* const* hr, const float* const* hi, const float* const* xr, const float* const* xi,
                     std::size_t parts, float* __restrict ar, float* __restrict ai, std::size_t n) {
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256 re0 = _mm256_loadu_ps(ar + j), im0 = _mm256_loadu_ps(ai + j);
    __m256 re1 = _mm256_loadu_ps(ar + j + 8), im1 = _mm256_loadu_ps(ai + j + 8);
    for (std::size_t p = 0; p < parts; ++p) {
      const float* a = hr[p] + j;
      const float* b = hi[p] + j;
      const float* c = xr[p] + j;
      const float* d = xi[p] + j;
      // Long impulses stream from beyond the caches: ask for the lines eight chunks ahead.
      _mm_prefetch(reinterpret_cast<const char*>(a + 128), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(b + 128), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(c + 128), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(d + 128), _MM_HINT_T0);
      const __m256 a0 = _mm256_loadu_ps(a), b0 = _mm256_loadu_ps(b), c0 = _mm256_loadu_ps(c), d0 = _mm256_loadu_ps(d);
      const __m256 a1 = _mm256_loadu_ps(a + 8), b1 = _mm256_loadu_ps(b + 8);
      const __m256 c1 = _mm256_loadu_ps(c + 8), d1 = _mm256_loadu_ps(d + 8);
      re0 = _mm256_fnmadd_ps(b0, d0, _mm256_fmadd_ps(a0, c0, re0));
      im0 = _mm256_fmadd_ps(b0, c0, _mm256_fmadd_ps(a0, d0, im0));
      re1 = _mm256_fnmadd_ps(b1, d1, _mm256_fmadd_ps(a1, c1, re1));
      im1 = _mm256_fmadd_ps(b1, c1, _mm256_fmadd_ps(a1, d1, im1));
    }
    _mm256_storeu_ps(ar + j, re0);
    _mm256_storeu_ps(ai + j, im0);
    _mm256_storeu_ps(ar + j + 8, re1);
    _mm256_storeu_ps(ai + j + 8, im1);
  }
  for (std::size_t p = 0; p < parts; ++p) cmac_avx2(hr[p] + j, hi[p] + j, xr[p] + j, xi[p] + j, ar + j, ai + j, n - j);
}

// Eight bins at a time: the interleaved (re, im) pairs are split into planes first.
void mid_side_magnitudes_avx2(const float* mid, const float* side, float* om, float* os, float* ol, float* orr,
                              std::size_t n, float scale) {
  const __m256 s = _mm256_set1_ps(scale);
  auto split = [](const float* z, __m256& re, __m256& im) {
    const __m256 lo = _mm256_loadu_ps(z), hi = _mm256_loadu_ps(z + 8);
    // lo = r0 i0 r1 i1 | r2 i2 r3 i3, hi = r4 i4 r5 i5 | r6 i6 r7 i7
    const __m256 r = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));  // r0 r1 r4 r5 | r2 r3 r6 r7
    const __m256 i = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
    im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(i), _MM_SHUFFLE(3, 1, 2, 0)));
  };
  auto mag = [s](__m256 re, __m256 im) {
    return _mm256_mul_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im))), s);
  };
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 mr, mi, sr, si;
    split(mid + 2 * j, mr, mi);
    split(side + 2 * j, sr, si);
    _mm256_storeu_ps(om + j, mag(mr, mi));
    _mm256_storeu_ps(os + j, mag(sr, si));
    _mm256_storeu_ps(ol + j, mag(_mm256_add_ps(mr, sr), _mm256_add_ps(mi, si)));
    _mm256_storeu_ps(orr + j, mag(_mm256_sub_ps(mr, sr), _mm256_sub_ps(mi, si)));
  }
  auto mag1 = [scale](float re, float im) { return __builtin_sqrtf(re * re + im * im) * scale; };
  for (; j < n; ++j) {
    const float mr = mid[2 * j], mi = mid[2 * j + 1], sr = side[2 * j], si = side[2 * j + 1];
    om[j] = mag1(mr, mi);
    os[j] = mag1(sr, si);
    ol[j] = mag1(mr + sr, mi + si);
    orr[j] = mag1(mr - sr, mi - si);
  }
}

// The vmath forms eight lanes at a time, written out with intrinsics (the compiler leaves the
// scalar loops of vmath.hpp unvectorised here); the rest of an array goes through the scalar form.
void log10_avx2(const float* x, float* out, std::size_t n) {
  const __m256i bias = _mm256_set1_epi32(0x3f3504f3);
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i b = _mm256_castps_si256(_mm256_loadu_ps(x + i));
    const __m256i e = _mm256_srai_epi32(_mm256_sub_epi32(b, bias), 23);
    const __m256 m = _mm256_castsi256_ps(_mm256_sub_epi32(b, _mm256_slli_epi32(e, 23)));
    const __m256 f = _mm256_sub_ps(m, one);
    const __m256 s = _mm256_div_ps(f, _mm256_add_ps(two, f));
    const __m256 z = _mm256_mul_ps(s, s);
    __m256 r = _mm256_fmadd_ps(z, _mm256_set1_ps(0.2222222222f), _mm256_set1_ps(0.2857142857f));
    r = _mm256_fmadd_ps(z, r, _mm256_set1_ps(0.4f));
    r = _mm256_fmadd_ps(z, r, _mm256_set1_ps(0.6666666666f));
    r = _mm256_mul_ps(z, r);
    const __m256 ln_m = _mm256_fmadd_ps(s, r, _mm256_mul_ps(two, s));
    const __m256 ef = _mm256_cvtepi32_ps(e);
    const __m256 lo = _mm256_fmadd_ps(ef, _mm256_set1_ps(2.48745663981195e-4f),
                                      _mm256_mul_ps(ln_m, _mm256_set1_ps(0.43429448190325176f)));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(ef, _mm256_set1_ps(0.30078125f), lo));
  }
  vmath::log10_array(x + i, out + i, n - i);
}

void exp10_avx2(const float* x, float* out, std::size_t n) {
  const __m256 magic = _mm256_set1_ps(12582912.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_max_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(-37.0f));
    v = _mm256_min_ps(v, _mm256_set1_ps(38.0f));
    const __m256 t = _mm256_fmadd_ps(v, _mm256_set1_ps(3.321928094887362f), magic);
    const __m256 k = _mm256_sub_ps(t, magic);
    const __m256i ki = _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_castps_si256(magic));
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.30078125f), v);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(2.48745663981195e-4f), r);
    const __m256 u = _mm256_mul_ps(r, _mm256_set1_ps(2.302585092994046f));
    __m256 p = _mm256_fmadd_ps(u, _mm256_set1_ps(0.0001984127f), _mm256_set1_ps(0.0013888889f));
    p = _mm256_fmadd_ps(u, p, _mm256_set1_ps(0.008333334f));
    p = _mm256_fmadd_ps(u, p, _mm256_set1_ps(0.041666668f));
    p = _mm256_fmadd_ps(u, p, _mm256_set1_ps(0.16666667f));
    p = _mm256_fmadd_ps(u, p, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(u, p, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(u, p, _mm256_set1_ps(1.0f));
    const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(ki, _mm256_set1_epi32(127)), 23));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(p, scale));
  }
  vmath::exp10_array(x + i, out + i, n - i);
}

constexpr Ops kAvx2{fir_avx2,   cmac_avx2,  cmac_parts_avx2, mid_side_magnitudes_avx2,
                    log10_avx2, exp10_avx2, "avx2"};

}  // namespace

const Ops* avx2_ops_if_built() { return &kAvx2; }

}  // namespace velmora::fx::kernels::detail

#pragma GCC pop_options

#else

namespace velmora::fx::kernels::detail {
const Ops* avx2_ops_if_built() { return nullptr; }
}  // namespace velmora::fx::kernels::detail

#endif
