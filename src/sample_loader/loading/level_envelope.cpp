#include "sample_loader/loading/level_envelope.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace velmora::sample_loader::loading {
namespace {

constexpr std::size_t kSideBySide = 8;
constexpr std::size_t kTile = 256;

// A frame's level term, as the metadata envelope forms it: the mid of both channels, or the mono
// frame. The squares are formed here and summed separately, never fused into a multiply-add.
inline double term(const float* l, const float* r, std::size_t i) {
  return r == nullptr ? static_cast<double>(l[i]) : (static_cast<double>(l[i]) + r[i]) * 0.5;
}

// The level terms of frames at..at+3, squared, as four doubles; for stereo the sum of both
// channels squared, four times the square of their mid (see `group_avx2`).
template <bool Stereo>
__attribute__((target("avx2"))) inline __m256d squares4(const float* l, const float* r, std::size_t at) {
  __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(l + at));
  if constexpr (Stereo) v = _mm256_add_pd(v, _mm256_cvtps_pd(_mm_loadu_ps(r + at)));
  return _mm256_mul_pd(v, v);
}

// Adds four frames of four blocks (q[k] holds frames i..i+3 of block k) to the blocks' sums
// (lane k of `sums`), frame i first: the 4x4 turn puts frame j of the four blocks in one register.
__attribute__((target("avx2"))) inline __m256d add_turned(__m256d sums, __m256d q0, __m256d q1, __m256d q2, __m256d q3) {
  const __m256d t0 = _mm256_unpacklo_pd(q0, q1), t1 = _mm256_unpackhi_pd(q0, q1);
  const __m256d t2 = _mm256_unpacklo_pd(q2, q3), t3 = _mm256_unpackhi_pd(q2, q3);
  sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(t0, t2, 0x20));
  sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(t1, t3, 0x20));
  sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(t0, t2, 0x31));
  return _mm256_add_pd(sums, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// Eight blocks of `block` frames side by side: each block's squares summed in frame order, with
// the same operations as `term` and the tiled kernel (no multiply-add), so the sums are the same.
template <bool Stereo>
__attribute__((target("avx2"))) void group_avx2(const float* l, const float* r, std::size_t block, double* sums) {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= block; i += 4) {
    __m256d q[kSideBySide];
    for (std::size_t k = 0; k < kSideBySide; ++k) {
      q[k] = squares4<Stereo>(l + k * block, Stereo ? r + k * block : nullptr, i);
    }
    lo = add_turned(lo, q[0], q[1], q[2], q[3]);
    hi = add_turned(hi, q[4], q[5], q[6], q[7]);
  }
  _mm256_storeu_pd(sums, lo);
  _mm256_storeu_pd(sums + 4, hi);
  for (; i < block; ++i) {
    for (std::size_t k = 0; k < kSideBySide; ++k) {
      const double v = Stereo ? static_cast<double>(l[k * block + i]) + r[k * block + i] : l[k * block + i];
      sums[k] += v * v;
    }
  }
  // Halving the sum before squaring scales every square, and so every partial sum, by exactly a
  // quarter (a power of two, far from the ends of the double range for float frames), so the
  // quarter is taken once here with the same result.
  if constexpr (Stereo) {
    for (std::size_t k = 0; k < kSideBySide; ++k) sums[k] *= 0.25;
  }
}

}  // namespace

LevelEnvelope::LevelEnvelope(std::uint32_t sample_rate, Kernel kernel)
    : block_(static_cast<std::size_t>(std::llround(static_cast<double>(sample_rate) * 0.05))),
      wide_(kernel == Kernel::Fastest && __builtin_cpu_supports("avx2")) {
  if (!wide_) squares_.resize(kSideBySide * kTile);
}

void LevelEnvelope::one_block(const float* l, const float* r, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = term(l, r, i);
    sum += v * v;
  }
  blocks_.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
}

void LevelEnvelope::group(const float* l, const float* r) {
  double sums[kSideBySide] = {};
  if (wide_) {
    if (r == nullptr) {
      group_avx2<false>(l, nullptr, block_, sums);
    } else {
      group_avx2<true>(l, r, block_, sums);
    }
    for (double s : sums) blocks_.push_back(static_cast<float>(std::sqrt(s / static_cast<double>(block_))));
    return;
  }
  double* sq = squares_.data();
  for (std::size_t at = 0; at < block_; at += kTile) {
    const std::size_t n = std::min(kTile, block_ - at);
    // Squares of one tile of each block, in contiguous runs the compiler can vectorise.
    for (std::size_t k = 0; k < kSideBySide; ++k) {
      const float* lk = l + k * block_ + at;
      const float* rk = r == nullptr ? nullptr : r + k * block_ + at;
      double* out = sq + k * kTile;
      if (rk == nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
          const double v = lk[i];
          out[i] = v * v;
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const double v = (static_cast<double>(lk[i]) + rk[i]) * 0.5;
          out[i] = v * v;
        }
      }
    }
    // Each block's sum in frame order; the eight sums are independent of each other.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < kSideBySide; ++k) sums[k] += sq[k * kTile + i];
    }
  }
  for (double s : sums) blocks_.push_back(static_cast<float>(std::sqrt(s / static_cast<double>(block_))));
}

std::size_t LevelEnvelope::group_frames() const { return kSideBySide * block_; }

void LevelEnvelope::advance(std::span<const float> left, std::span<const float> right, std::size_t first) {
  if (block_ == 0) return;
  std::size_t frames = left.size();
  if (!right.empty()) frames = std::min(frames, right.size());
  frames += first;
  const std::size_t span = kSideBySide * block_;
  while (frames >= done_ + span) {
    group(left.data() + (done_ - first), right.empty() ? nullptr : right.data() + (done_ - first));
    done_ += span;
  }
}

std::vector<float> LevelEnvelope::finish(std::span<const float> left, std::span<const float> right, std::size_t first) {
  if (block_ == 0 || (left.empty() && first == 0)) return {};
  advance(left, right, first);
  std::size_t frames = left.size();
  if (!right.empty()) frames = std::min(frames, right.size());
  frames += first;
  while (done_ < frames) {
    const std::size_t n = std::min(block_, frames - done_);
    one_block(left.data() + (done_ - first), right.empty() ? nullptr : right.data() + (done_ - first), n);
    done_ += n;
  }
  return std::move(blocks_);
}

}  // namespace velmora::sample_loader::loading
