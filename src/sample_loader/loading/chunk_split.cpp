#include "sample_loader/loading/chunk_split.hpp"

#include <immintrin.h>

#include <cstring>

namespace velmora::sample_loader::loading {
namespace {

inline std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Infinities and NaNs as +0, everything else unchanged.
inline float finite_or_zero(float v) {
  return (bits_of(v) & 0x7f800000u) == 0x7f800000u ? 0.0f : v;
}

// Frames [from, to) one at a time with ordinary stores; returns whether both channels had the
// same bits in each of them.
bool split_frames(const float* src, std::size_t from, std::size_t to, std::uint32_t channels, bool zero_non_finite,
                  const SplitTarget& t) {
  std::uint32_t differ = 0;
  for (std::size_t i = from; i < to; ++i) {
    const float* f = src + i * channels;
    float l = f[0];
    if (zero_non_finite) l = finite_or_zero(l);
    t.left[i] = l;
    if (t.window_left != nullptr) t.window_left[i] = l;
    if (t.right == nullptr) continue;
    float r = f[1];
    if (zero_non_finite) r = finite_or_zero(r);
    t.right[i] = r;
    if (t.window_right != nullptr) t.window_right[i] = r;
    differ |= bits_of(l) ^ bits_of(r);
  }
  return differ == 0;
}

__attribute__((target("avx2"))) inline __m256 finite_or_zero8(__m256 v) {
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  const __m256i non_finite = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), exponent), exponent);
  return _mm256_andnot_ps(_mm256_castsi256_ps(non_finite), v);
}

inline bool aligned32(const float* p) { return (reinterpret_cast<std::uintptr_t>(p) & 31u) == 0; }

// Eight interleaved stereo frames (a: l0 r0 l1 r1 | l2 r2 l3 r3, b: l4 r4 l5 r5 | l6 r6 l7 r7)
// deinterleaved and streamed to the planes at `left` and `right`, copied to the envelope window at
// frame `i` when there is one; the bits where left and right differ are gathered into `differ`.
__attribute__((target("avx2"))) inline void stream_stereo8(__m256 a, __m256 b, float* left, float* right,
                                                           float* window_left, float* window_right, std::size_t i,
                                                           __m256i& differ) {
  const __m256 even = _mm256_shuffle_ps(a, b, 0x88);  // l0 l1 l4 l5 | l2 l3 l6 l7
  const __m256 odd = _mm256_shuffle_ps(a, b, 0xDD);   // r0 r1 r4 r5 | r2 r3 r6 r7
  const __m256 l = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
  const __m256 r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8));
  _mm256_stream_ps(left, l);
  _mm256_stream_ps(right, r);
  if (window_left != nullptr) {
    _mm256_storeu_ps(window_left + i, l);
    _mm256_storeu_ps(window_right + i, r);
  }
  differ = _mm256_or_si256(differ, _mm256_xor_si256(_mm256_castps_si256(l), _mm256_castps_si256(r)));
}

// Stereo or mono frames, the planes written eight frames at a time with streaming stores once
// the left plane is on a 32-byte boundary (the right plane is too: the caller checked that both
// have the same offset from one).
template <bool Stereo, bool Zero>
__attribute__((target("avx2"))) bool split_stream(const float* src, std::size_t frames, const SplitTarget& t) {
  constexpr std::uint32_t ch = Stereo ? 2 : 1;
  // Local copies, so the stores through them need not reload the pointers.
  float* const left = t.left;
  float* const right = t.right;
  float* const window_left = t.window_left;
  float* const window_right = t.window_right;
  std::size_t i = 0;
  while (i < frames && !aligned32(left + i)) ++i;
  bool equal = split_frames(src, 0, i, ch, Zero, t);
  __m256i differ = _mm256_setzero_si256();
  for (; i + 8 <= frames; i += 8) {
    if constexpr (Stereo) {
      __m256 a = _mm256_loadu_ps(src + 2 * i), b = _mm256_loadu_ps(src + 2 * i + 8);
      if constexpr (Zero) {
        a = finite_or_zero8(a);
        b = finite_or_zero8(b);
      }
      // a: l0 r0 l1 r1 | l2 r2 l3 r3, b: l4 r4 l5 r5 | l6 r6 l7 r7.
      stream_stereo8(a, b, left + i, right + i, window_left, window_right, i, differ);
    } else {
      __m256 l = _mm256_loadu_ps(src + i);
      if constexpr (Zero) l = finite_or_zero8(l);
      _mm256_stream_ps(left + i, l);
      if (window_left != nullptr) _mm256_storeu_ps(window_left + i, l);
    }
  }
  // The streamed lines are written out before anything else may read the planes.
  _mm_sfence();
  if (!split_frames(src, i, frames, ch, Zero, t)) equal = false;
  return equal && _mm256_testz_si256(differ, differ);
}

// A stored 24-bit sample as the float read gives it: the bytes placed in the top of an int
// (x * 2^8), converted (exact: 24 significant bits) and scaled by 2^-31 (exact: a power of two).
inline float pcm24_value(const std::uint8_t* p) {
  const auto v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                           (std::uint32_t{p[2]} << 24));
  return static_cast<float>(v) * (1.0f / 2147483648.0f);
}

// Frames [from, to) of 24-bit samples one at a time with ordinary stores.
bool split_pcm24_frames(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint32_t channels,
                        const SplitTarget& t) {
  std::uint32_t differ = 0;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t* f = src + i * channels * 3;
    const float l = pcm24_value(f);
    t.left[i] = l;
    if (t.window_left != nullptr) t.window_left[i] = l;
    if (t.right == nullptr) continue;
    const float r = pcm24_value(f + 3);
    t.right[i] = r;
    if (t.window_right != nullptr) t.window_right[i] = r;
    differ |= bits_of(l) ^ bits_of(r);
  }
  return differ == 0;
}

// Eight packed 24-bit samples from the 32 bytes at `p` (the last eight are not used) as floats:
// samples 0-3 go to the low lane and 4-7 to the high lane, each widened to x * 2^8 in an int.
__attribute__((target("avx2"))) inline __m256 pcm24x8(const std::uint8_t* p) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Low lane: bytes 0-15; high lane: bytes 12-27 (samples 4-7 start at byte 12).
  const __m256i lanes = _mm256_permutevar8x32_epi32(raw, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
  const __m256i widen = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                         -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m256i ints = _mm256_shuffle_epi8(lanes, widen);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(ints), _mm256_set1_ps(1.0f / 2147483648.0f));
}

// `split_stream` for packed 24-bit stereo or mono frames: eight frames at a time are converted in
// registers and streamed to the planes. Each step loads 32 bytes where it uses 24, so the vector
// loop stops while those loads still lie inside the chunk and the frame-by-frame loop ends it.
template <bool Stereo>
__attribute__((target("avx2"))) bool split_pcm24_stream(const std::uint8_t* src, std::size_t frames,
                                                        const SplitTarget& t) {
  constexpr std::size_t frame_bytes = Stereo ? 6 : 3;
  float* const left = t.left;
  float* const right = t.right;
  float* const window_left = t.window_left;
  float* const window_right = t.window_right;
  std::size_t i = 0;
  while (i < frames && !aligned32(left + i)) ++i;
  bool equal = split_pcm24_frames(src, 0, i, Stereo ? 2 : 1, t);
  const std::size_t total = frames * frame_bytes;
  __m256i differ = _mm256_setzero_si256();
  for (; i + 8 <= frames && i * frame_bytes + 8 * frame_bytes + 8 <= total; i += 8) {
    const std::uint8_t* p = src + i * frame_bytes;
    if constexpr (Stereo) {
      // a: l0 r0 l1 r1 | l2 r2 l3 r3, b: l4 r4 l5 r5 | l6 r6 l7 r7.
      const __m256 a = pcm24x8(p), b = pcm24x8(p + 24);
      stream_stereo8(a, b, left + i, right + i, window_left, window_right, i, differ);
    } else {
      const __m256 l = pcm24x8(p);
      _mm256_stream_ps(left + i, l);
      if (window_left != nullptr) _mm256_storeu_ps(window_left + i, l);
    }
  }
  _mm_sfence();
  if (!split_pcm24_frames(src, i, frames, Stereo ? 2 : 1, t)) equal = false;
  return equal && _mm256_testz_si256(differ, differ);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

bool split_chunk_streams() { return has_avx2(); }

// Whether the streaming kernel fits this split: one or two channels exactly as the target has,
// both planes equally placed against a 32-byte boundary, and both or no window copies.
bool streams_to(const SplitTarget& to, std::uint32_t channels, SplitKernel kernel) {
  const bool stereo = to.right != nullptr;
  return kernel == SplitKernel::Fastest && has_avx2() && channels == (stereo ? 2u : 1u) &&
         (!stereo || ((reinterpret_cast<std::uintptr_t>(to.left) ^ reinterpret_cast<std::uintptr_t>(to.right)) & 31u) == 0) &&
         (!stereo || (to.window_left == nullptr) == (to.window_right == nullptr));
}

bool split_pcm24_chunk(const std::uint8_t* src, std::size_t frames, std::uint32_t channels, const SplitTarget& to,
                       SplitKernel kernel) {
  if (!streams_to(to, channels, kernel)) return split_pcm24_frames(src, 0, frames, channels, to);
  return to.right != nullptr ? split_pcm24_stream<true>(src, frames, to) : split_pcm24_stream<false>(src, frames, to);
}

bool split_chunk(const float* src, std::size_t frames, std::uint32_t channels, bool zero_non_finite,
                 const SplitTarget& to, SplitKernel kernel) {
  const bool stereo = to.right != nullptr;
  if (!streams_to(to, channels, kernel)) return split_frames(src, 0, frames, channels, zero_non_finite, to);
  if (stereo) {
    return zero_non_finite ? split_stream<true, true>(src, frames, to) : split_stream<true, false>(src, frames, to);
  }
  return zero_non_finite ? split_stream<false, true>(src, frames, to) : split_stream<false, false>(src, frames, to);
}

}  // namespace velmora::sample_loader::loading
