#include "audio/block_ops.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "audio/master_out.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELMORA_AUDIO_SSE2 1
#endif

namespace velmora::audio {
namespace {

// The silence hold of a stereo high-pass for one block: true when the filter is to run over it.
// A block of zeros through a filter at rest gives zeros, so such a block is left as it is.
bool highpass_runs(fx::StereoBiquad& f, const float* block, std::size_t n) {
  bool silent = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(block[i] == 0.0f)) {
      silent = false;
      break;
    }
  }
  if (!silent) {
    f.silent_frames = 0;
    return true;
  }
  if (f.silent_frames >= f.hold) {
    f.left.clear_state();
    f.right.clear_state();
    return false;
  }
  f.silent_frames += n / 2;
  return !(f.left.s1 == 0.0 && f.left.s2 == 0.0 && f.right.s1 == 0.0 && f.right.s2 == 0.0);
}

#if VELMORA_AUDIO_SSE2
// K filters advanced one frame at a time; lane 0 holds the left channel, lane 1 the right. The
// operations and their order are those of `Biquad::tick`, so every sample comes out the same.
template <std::size_t K>
void run_lanes(fx::StereoBiquad* const* f, float* const* blk, std::size_t frames) {
  __m128d b0[K], b1[K], b2[K], a1[K], a2[K], s1[K], s2[K];
  for (std::size_t k = 0; k < K; ++k) {
    const fx::Biquad& l = f[k]->left;
    const fx::Biquad& r = f[k]->right;
    b0[k] = _mm_set_pd(r.b0, l.b0);
    b1[k] = _mm_set_pd(r.b1, l.b1);
    b2[k] = _mm_set_pd(r.b2, l.b2);
    a1[k] = _mm_set_pd(r.a1, l.a1);
    a2[k] = _mm_set_pd(r.a2, l.a2);
    s1[k] = _mm_set_pd(r.s1, l.s1);
    s2[k] = _mm_set_pd(r.s2, l.s2);
  }
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t k = 0; k < K; ++k) {
      float* p = blk[k] + 2 * i;
      const __m128d x = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
      const __m128d y = _mm_add_pd(_mm_mul_pd(b0[k], x), s1[k]);
      s1[k] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[k], x), _mm_mul_pd(a1[k], y)), s2[k]);
      s2[k] = _mm_sub_pd(_mm_mul_pd(b2[k], x), _mm_mul_pd(a2[k], y));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(y)));
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    _mm_storel_pd(&f[k]->left.s1, s1[k]);
    _mm_storeh_pd(&f[k]->right.s1, s1[k]);
    _mm_storel_pd(&f[k]->left.s2, s2[k]);
    _mm_storeh_pd(&f[k]->right.s2, s2[k]);
  }
}
#endif

void run_filters(fx::StereoBiquad* const* f, float* const* blk, std::size_t count, std::size_t frames) {
#if VELMORA_AUDIO_SSE2
  switch (count) {
    case 1: return run_lanes<1>(f, blk, frames);
    case 2: return run_lanes<2>(f, blk, frames);
    case 3: return run_lanes<3>(f, blk, frames);
    case 4: return run_lanes<4>(f, blk, frames);
    default: return;
  }
#else
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t i = 0; i < frames; ++i) {
      blk[k][2 * i] = fx::biquad_process(f[k]->left, blk[k][2 * i]);
      blk[k][2 * i + 1] = fx::biquad_process(f[k]->right, blk[k][2 * i + 1]);
    }
#endif
}

}  // namespace

void highpass_blocks(fx::StereoBiquad* const* filters, float* const* blocks, std::size_t count, std::size_t n) {
  count = std::min(count, kMaxParallelHighpasses);
  fx::StereoBiquad* run_f[kMaxParallelHighpasses];
  float* run_b[kMaxParallelHighpasses];
  std::size_t running = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!highpass_runs(*filters[k], blocks[k], n)) continue;
    run_f[running] = filters[k];
    run_b[running] = blocks[k];
    ++running;
  }
  if (running > 0) run_filters(run_f, run_b, running, n / 2);
}

float block_peak(const float* x, std::size_t n) {
  std::size_t i = 0;
  float p = 0.0f;
#if VELMORA_AUDIO_SSE2
  // |x| by clearing the sign bit; a sample that is not finite has an |x| that is not <= FLT_MAX.
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 largest = _mm_set1_ps(FLT_MAX);
  __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
  __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; i + 8 <= n; i += 8) {
    const __m128 a0 = _mm_and_ps(_mm_loadu_ps(x + i), abs_mask);
    const __m128 a1 = _mm_and_ps(_mm_loadu_ps(x + i + 4), abs_mask);
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmple_ps(a0, largest), _mm_cmple_ps(a1, largest)));
    m0 = _mm_max_ps(m0, a0);
    m1 = _mm_max_ps(m1, a1);
  }
  if (_mm_movemask_ps(ok) != 0xF) return FLT_MAX;
  float lanes[4];
  _mm_storeu_ps(lanes, _mm_max_ps(m0, m1));
  p = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < n; ++i) {
    if (!std::isfinite(x[i])) return FLT_MAX;
    p = std::max(p, std::fabs(x[i]));
  }
  return p;
}

void soft_clip_block(float* mix, std::size_t frames) {
  const std::size_t n = 2 * frames;
  std::size_t i = 0;
#if VELMORA_AUDIO_SSE2
  // Four samples at a time pass unchanged when every one is within the identity range (which
  // also leaves out anything not finite); otherwise they are shaped one by one.
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 knee = _mm_set1_ps(0.89f);
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_and_ps(_mm_loadu_ps(mix + i), abs_mask);
    if (_mm_movemask_ps(_mm_cmple_ps(a, knee)) == 0xF) continue;
    for (std::size_t j = i; j < i + 4; ++j) mix[j] = soft_clip(mix[j]);
  }
#endif
  for (; i < n; ++i) mix[i] = soft_clip(mix[i]);
}

}  // namespace velmora::audio
