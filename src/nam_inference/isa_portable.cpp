// Portable kernel paths: the 8-lane formulas for processors without AVX2 + FMA, and a scalar
// emulation of the 16-lane order. Plain C++; the reciprocal square root "estimate" is the exact
// 1/sqrt, which the Newton–Raphson step then leaves within an ulp.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "nam_inference/net_core.hpp"

// A count of 1 tells GCC to leave the loop as written, where the vector paths ask for 16. It has
// to be defined before the kernel body is included.
#define VELMORA_NAM_UNROLL _Pragma("GCC unroll 1")

namespace velmora::nam_inference::detail {

namespace {

// Stands in for a vector register: W floats in a plain array, so it can be copied whole with
// `memcpy`.
template <std::size_t W>
struct ScalarVec {
  float v[W];
};

// Lane-by-lane versions of the vector operations. No lane reads another, so W changes only how
// many values are handled at once.
template <std::size_t W>
struct ScalarOps {
  using V = ScalarVec<W>;
  static V zero() { return V{}; }
  // `memcpy` sets no alignment requirement on p, like the unaligned loads of the vector paths, but
  // all W floats must be readable.
  static V load(const float* p) {
    V r;
    std::memcpy(r.v, p, sizeof(r.v));
    return r;
  }
  static void store(float* p, const V& a) { std::memcpy(p, a.v, sizeof(a.v)); }
  static V set1(float x) {
    V r;
    for (std::size_t i = 0; i < W; ++i) r.v[i] = x;
    return r;
  }
// `expr` is written in terms of x and y, the current lane of a and b.
#define VELMORA_NAM_LANEWISE(name, expr)     \
  static V name(const V& a, const V& b) {    \
    V r;                                     \
    for (std::size_t i = 0; i < W; ++i) {    \
      const float x = a.v[i], y = b.v[i];    \
      r.v[i] = (expr);                       \
    }                                        \
    return r;                                \
  }
  // In min and max a failed comparison picks y, as the x86 instructions do: min(NaN, 1) is 1, but
  // min(1, NaN) is NaN.
  VELMORA_NAM_LANEWISE(add, x + y)
  VELMORA_NAM_LANEWISE(sub, x - y)
  VELMORA_NAM_LANEWISE(mul, x * y)
  VELMORA_NAM_LANEWISE(min, x < y ? x : y)
  VELMORA_NAM_LANEWISE(max, x > y ? x : y)
#undef VELMORA_NAM_LANEWISE
  static V fma(const V& a, const V& b, const V& c) {
    V r;
    // `std::fma` rounds once, like the fused instructions. A separate multiply and add would round
    // twice and could differ in the last bit.
    for (std::size_t i = 0; i < W; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return r;
  }
  static V rsqrt_est(const V& a) {
    V r;
    // A zero lane gives infinity and a negative one NaN.
    for (std::size_t i = 0; i < W; ++i) r.v[i] = 1.0f / std::sqrt(a.v[i]);
    return r;
  }
};

}  // namespace

// Defines the `rv_` names that the AVX files define, so the same kernel body compiles here. The
// pin and the fence are empty because there are no registers to schedule.
#define VELMORA_NAM_SCALAR_PATH(W)                                                        \
  using RV = ScalarOps<W>::V;                                                             \
  inline RV rv_zero() { return ScalarOps<W>::zero(); }                                    \
  inline RV rv_load(const float* p) { return ScalarOps<W>::load(p); }                     \
  inline void rv_store(float* p, const RV& a) { ScalarOps<W>::store(p, a); }              \
  inline RV rv_set1(float x) { return ScalarOps<W>::set1(x); }                            \
  inline RV rv_add(const RV& a, const RV& b) { return ScalarOps<W>::add(a, b); }          \
  inline RV rv_sub(const RV& a, const RV& b) { return ScalarOps<W>::sub(a, b); }          \
  inline RV rv_mul(const RV& a, const RV& b) { return ScalarOps<W>::mul(a, b); }          \
  inline RV rv_min(const RV& a, const RV& b) { return ScalarOps<W>::min(a, b); }          \
  inline RV rv_max(const RV& a, const RV& b) { return ScalarOps<W>::max(a, b); }          \
  inline RV rv_fma(const RV& a, const RV& b, const RV& c) { return ScalarOps<W>::fma(a, b, c); } \
  inline RV rv_rsqrt_est(const RV& a) { return ScalarOps<W>::rsqrt_est(a); }            \
  inline void rv_pin(RV&) {}                                                              \
  inline void rv_fence() {}

namespace portable8 {
constexpr std::size_t kW = 8;
constexpr KernelPath kPath = KernelPath::Portable8;
// The width given here must equal `kW`. The macro comes before the include because the body is
// built on these names.
VELMORA_NAM_SCALAR_PATH(8)
#include "nam_inference/isa_body.inc"
}  // namespace portable8

namespace portable16 {
constexpr std::size_t kW = 16;
constexpr KernelPath kPath = KernelPath::Portable16;
// Runs 16 lanes in plain C++, so this order needs no AVX-512 processor.
VELMORA_NAM_SCALAR_PATH(16)
#include "nam_inference/isa_body.inc"
}  // namespace portable16

#undef VELMORA_NAM_SCALAR_PATH

// The two namespaces keep the two `kOps` tables apart; callers get a reference, not a copy.
const IsaOps& ops_portable8() { return portable8::kOps; }
const IsaOps& ops_portable16() { return portable16::kOps; }

}  // namespace velmora::nam_inference::detail
