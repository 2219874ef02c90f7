#pragma once
// Number conventions of the analysis tools: spans derived from the sample rate are formed in 32-bit
// floats, rounded half away from zero (or truncated) and converted to unsigned counts with
// saturation (negative or NaN gives 0, too large gives the largest value).
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::tools {

inline std::uint64_t sat_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
inline std::uint32_t sat_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

/// round(x) of a 32-bit product, half away from zero, saturated.
inline std::uint64_t round32(float x) { return sat_u64(std::round(x)); }
/// trunc(x) of a 32-bit product, saturated.
inline std::uint64_t trunc32(float x) { return sat_u64(std::trunc(x)); }
/// round(x) of a 64-bit product, half away from zero, saturated.
inline std::uint64_t round64(double x) { return sat_u64(std::round(x)); }

inline std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

/// |1200 * log2(f2 / f1)|, the pitch difference in cents.
inline float cents_between(float f1, float f2) { return std::fabs(1200.0f * std::log2(f2 / f1)); }

}  // namespace velmora::tools
