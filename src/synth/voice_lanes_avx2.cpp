// The lane kernels on AVX2 + FMA. Everything after the target pragma is compiled for that
// instruction set and is reached only after the processor check (avx2_usable).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "synth/smoothing.hpp"
#include "synth/voice_lanes.hpp"

namespace velmora::synth::lanes {

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
namespace {
#define VELMORA_LANES_AVX2 1
#include "synth/voice_lanes_kernels.inc"
#undef VELMORA_LANES_AVX2
}  // namespace
}  // namespace avx2
#pragma GCC pop_options

const Kernels& avx2_kernels() {
  static const Kernels k{&avx2::mono_kernel, &avx2::unison_kernel, &avx2::stack_kernel, &avx2::controls_kernel};
  return k;
}

bool avx2_usable() {
  static const bool usable = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The compiler's check also requires the operating system to save the wide registers.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
  }();
  return usable;
}

}  // namespace velmora::synth::lanes
