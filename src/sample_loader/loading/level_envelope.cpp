#include "sample_loader/loading/level_envelope.hpp"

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

}  // namespace

LevelEnvelope::LevelEnvelope(std::uint32_t sample_rate)
    : block_(static_cast<std::size_t>(std::llround(static_cast<double>(sample_rate) * 0.05))) {
  squares_.resize(kSideBySide * kTile);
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

void LevelEnvelope::advance(std::span<const float> left, std::span<const float> right) {
  if (block_ == 0) return;
  std::size_t frames = left.size();
  if (!right.empty()) frames = std::min(frames, right.size());
  const std::size_t span = kSideBySide * block_;
  while (frames >= done_ + span) {
    group(left.data() + done_, right.empty() ? nullptr : right.data() + done_);
    done_ += span;
  }
}

std::vector<float> LevelEnvelope::finish(std::span<const float> left, std::span<const float> right) {
  if (block_ == 0 || left.empty()) return {};
  advance(left, right);
  std::size_t frames = left.size();
  if (!right.empty()) frames = std::min(frames, right.size());
  while (done_ < frames) {
    const std::size_t n = std::min(block_, frames - done_);
    one_block(left.data() + done_, right.empty() ? nullptr : right.data() + done_, n);
    done_ += n;
  }
  return std::move(blocks_);
}

}  // namespace velmora::sample_loader::loading
