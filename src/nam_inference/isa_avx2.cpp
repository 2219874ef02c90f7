// The 8-lane kernel path on AVX2 + FMA. Everything after the target pragma is compiled for that
// instruction set and is reached only after the processor check (ops_for_call).
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "nam_inference/net_core.hpp"

#define VELMORA_NAM_UNROLL _Pragma("GCC unroll 16")

namespace velmora::nam_inference::detail {

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace avx2 {
constexpr std::size_t kW = 8;
constexpr KernelPath kPath = KernelPath::Avx2;
using RV = __m256;
inline RV rv_zero() { return _mm256_setzero_ps(); }
inline RV rv_load(const float* p) { return _mm256_loadu_ps(p); }
inline void rv_store(float* p, RV a) { _mm256_storeu_ps(p, a); }
inline RV rv_set1(float x) { return _mm256_set1_ps(x); }
inline RV rv_add(RV a, RV b) { return _mm256_add_ps(a, b); }
inline RV rv_sub(RV a, RV b) { return _mm256_sub_ps(a, b); }
inline RV rv_mul(RV a, RV b) { return _mm256_mul_ps(a, b); }
inline RV rv_min(RV a, RV b) { return _mm256_min_ps(a, b); }
inline RV rv_max(RV a, RV b) { return _mm256_max_ps(a, b); }
inline RV rv_fma(RV a, RV b, RV c) { return _mm256_fmadd_ps(a, b, c); }
inline RV rv_rsqrt_est(RV a) { return _mm256_rsqrt_ps(a); }  // 12-bit estimate
// Scheduling fences for the register-blocked kernels: rv_pin makes a value live in a register at
// this point, rv_fence keeps loads from moving above it.
inline void rv_pin(RV& a) { asm volatile("" : "+x"(a)); }
inline void rv_fence() { asm volatile("" ::: "memory"); }
// Hooks of the exact tanh (exact_tanh.inc), on its 8-float vectors.
#define VELMORA_NAM_TRUNC(v) ((VF)_mm256_round_ps((__m256)(v), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC))
#define VELMORA_NAM_ALL_SET(m) (_mm256_movemask_ps((__m256)(m)) == 0xff)
#include "nam_inference/isa_body.inc"
}  // namespace avx2

#undef VELMORA_NAM_TRUNC
#undef VELMORA_NAM_ALL_SET
#pragma GCC pop_options

const IsaOps& ops_avx2() { return avx2::kOps; }

}  // namespace velmora::nam_inference::detail
