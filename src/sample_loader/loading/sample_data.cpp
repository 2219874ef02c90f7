/*
 * Turns float frames into peak-scaled 16-bit storage and back, and finds the sign change nearest a
 * position by stepping outwards from it.
 */
#include "sample_loader/loading/sample_data.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::sample_loader::loading {

std::vector<float> SampleData::to_f32() const {
  if (kind == Kind::F32) return std::vector<float>(f32.begin(), f32.end());
  // Reserved once and filled in one pass, without zero-filling the list first.
  std::vector<float> out;
  out.reserve(i16.size());
  for (std::int16_t x : i16) out.push_back(static_cast<float>(x) * scale);
  return out;
}

SampleData to_i16_samples(std::span<const float> frames) {
  float peak = 0.0f;
  for (float x : frames) {
    if (std::isnan(x)) continue;
    peak = std::max(peak, std::fabs(x));
  }
  // An infinite frame makes the peak infinite, so the base falls back to 1 and finite frames
  // beyond ±1 are clamped. With a peak of 2.0, a frame of 1.0 is stored as 16384 and reads back as
  // about 1.0.
  const float base = (std::isfinite(peak) && peak > 1.0f) ? peak : 1.0f;
  SampleData d;
  d.kind = SampleData::Kind::I16;
  auto convert = [base](float x) -> std::int16_t {
    if (!std::isfinite(x)) return 0;
    // std::round rounds halves away from zero.
    const double v = std::round(static_cast<double>(x) * 32767.0 / static_cast<double>(base));
    return static_cast<std::int16_t>(std::clamp(v, -32767.0, 32767.0));
  };
  // Reserved once and filled in one pass, without zero-filling the list first.
  d.i16.reserve(frames.size());
  for (float x : frames) d.i16.push_back(convert(x));
  d.scale = base / 32767.0f;
  return d;
}

std::uint32_t zero_crossing_near(std::span<const float> left, std::uint64_t centre, std::uint64_t max_back) {
  const std::uint64_t len = left.size();
  if (len < 2) return 0;
  const std::uint64_t c = std::min(centre, len - 1);
  auto le0 = [&](std::uint64_t p) { return left[p] <= 0.0f; };  // NaN is not <= 0
  // Zero counts with the negatives, so 0, 0, 0.3 crosses at index 2, the first frame on the new
  // side.
  auto crossing = [&](std::uint64_t p) { return p >= 1 && p <= len - 1 && le0(p - 1) != le0(p); };
  for (std::uint64_t k = 0; k <= len - 1; ++k) {
    // Testing c >= k first keeps the unsigned subtraction from wrapping.
    if (k <= max_back && c >= k && c - k >= 1 && crossing(c - k)) return static_cast<std::uint32_t>(c - k);
    if (c + k <= len - 1 && crossing(c + k)) return static_cast<std::uint32_t>(c + k);
    // Stops once both directions are exhausted: with len 5, c 3 and max_back 1, that is k = 2.
    if (c + k > len - 1 && (k > max_back || c < k)) break;
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace velmora::sample_loader::loading
