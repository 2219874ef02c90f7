// The 16-lane kernel path on AVX-512 Foundation. Everything after the target pragma is compiled
// for that instruction set and is reached only when wide_vectors_available().
// GCC 12 reports its own AVX-512 intrinsics (which start from an undefined vector) as reading
// uninitialised values; the warning is spurious.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "nam_inference/net_core.hpp"

#define VELMORA_NAM_UNROLL _Pragma("GCC unroll 16")

namespace velmora::nam_inference::detail {

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx2,fma")

namespace avx512 {
constexpr std::size_t kW = 16;
constexpr KernelPath kPath = KernelPath::Avx512;
using RV = __m512;
inline RV rv_zero() { return _mm512_setzero_ps(); }
inline RV rv_load(const float* p) { return _mm512_loadu_ps(p); }
inline void rv_store(float* p, RV a) { _mm512_storeu_ps(p, a); }
inline RV rv_set1(float x) { return _mm512_set1_ps(x); }
inline RV rv_add(RV a, RV b) { return _mm512_add_ps(a, b); }
inline RV rv_sub(RV a, RV b) { return _mm512_sub_ps(a, b); }
inline RV rv_mul(RV a, RV b) { return _mm512_mul_ps(a, b); }
inline RV rv_min(RV a, RV b) { return _mm512_min_ps(a, b); }
inline RV rv_max(RV a, RV b) { return _mm512_max_ps(a, b); }
inline RV rv_fma(RV a, RV b, RV c) { return _mm512_fmadd_ps(a, b, c); }
inline RV rv_rsqrt_est(RV a) { return _mm512_rsqrt14_ps(a); }  // 14-bit estimate
// Scheduling fences for the register-blocked kernels: rv_pin makes a value live in a register at
// this point, rv_fence keeps loads from moving above it.
inline void rv_pin(RV& a) { asm volatile("" : "+v"(a)); }
inline void rv_fence() { asm volatile("" ::: "memory"); }
// Hooks of the exact tanh (exact_tanh.inc), on its 16-float vectors.
#define VELMORA_NAM_TRUNC(v) ((VF)_mm512_roundscale_ps((__m512)(v), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC))
#define VELMORA_NAM_ALL_SET(m) (_mm512_cmplt_epi32_mask((__m512i)(m), _mm512_setzero_si512()) == 0xffff)
#include "nam_inference/isa_body.inc"
}  // namespace avx512

#undef VELMORA_NAM_TRUNC
#undef VELMORA_NAM_ALL_SET
#pragma GCC pop_options

const IsaOps& ops_avx512() { return avx512::kOps; }

}  // namespace velmora::nam_inference::detail
