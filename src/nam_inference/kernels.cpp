// Processor check, kernel path choice and the public kernel entry points.
#include "nam_inference/kernels.hpp"

#include "nam_inference/net_core.hpp"

namespace velmora::nam_inference {

namespace {

// Both flags stay false on processors other than x86, so every choice below then lands on a
// portable kernel set.
struct CpuFeatures {
  bool avx2_fma = false;
  bool avx512 = false;
};

// The function-local static runs the detection once, on the first call from whichever thread gets
// there first; later calls return the same object.
const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The compiler's feature check also requires the operating system to save the wide registers.
    f.avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // AVX-512 counts only together with AVX2 and FMA, so avx512 being true implies avx2_fma.
    f.avx512 = f.avx2_fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
    return f;
  }();
  return features;
}

// Initial-exec TLS: reading it on the audio thread never allocates.
__attribute__((tls_model("initial-exec"))) thread_local const detail::IsaOps* pinned_ops = nullptr;

// Neither ops8 nor ops16 looks at pinned_ops, so the entry points with 8 or 16 in their name
// ignore a ScopedKernelPath.
const detail::IsaOps& ops8() { return cpu_features().avx2_fma ? detail::ops_avx2() : detail::ops_portable8(); }
const detail::IsaOps& ops16() { return cpu_features().avx512 ? detail::ops_avx512() : detail::ops_portable16(); }

}  // namespace

bool wide_vectors_available() { return cpu_features().avx512; }

float simd_dot8(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
  return ops8().dot(a, a_len, b, b_len);
}
float simd_dot16(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
  return ops16().dot(a, a_len, b, b_len);
}
void fast_tanh8(const float* in, float* out) { ops8().fast_tanh(in, out); }
void fast_tanh16(const float* in, float* out) { ops16().fast_tanh(in, out); }
void fast_sigmoid8(const float* in, float* out) { ops8().fast_sigmoid(in, out); }
void fast_sigmoid16(const float* in, float* out) { ops16().fast_sigmoid(in, out); }
void tanh_slice8(float* values, std::size_t count) { ops8().tanh_slice(values, count); }
void tanh_slice16(float* values, std::size_t count) { ops16().tanh_slice(values, count); }
void sigmoid_slice8(float* values, std::size_t count) { ops8().sigmoid_slice(values, count); }
void sigmoid_slice16(float* values, std::size_t count) { ops16().sigmoid_slice(values, count); }

float fast_tanh(float x) {
  // Sixteen slots fit a whole vector of either set. An 8-lane set leaves the upper half of out
  // unwritten, so only lane 0 is read.
  float in[16], out[16];
  for (float& v : in) v = x;
  detail::ops_for_call().fast_tanh(in, out);
  return out[0];
}
float fast_sigmoid(float x) {
  float in[16], out[16];
  for (float& v : in) v = x;
  detail::ops_for_call().fast_sigmoid(in, out);
  return out[0];
}
void tanh_slice(float* values, std::size_t count) { detail::ops_for_call().tanh_slice(values, count); }
void sigmoid_slice(float* values, std::size_t count) { detail::ops_for_call().sigmoid_slice(values, count); }

namespace detail {

bool path_supported(KernelPath path) {
  switch (path) {
    case KernelPath::Portable8:
    case KernelPath::Portable16:
      return true;
    case KernelPath::Avx2:
      return cpu_features().avx2_fma;
    case KernelPath::Avx512:
      return cpu_features().avx512;
  }
  return false;
}

// An unsupported path falls back to the portable set of the same lane count, which keeps its
// accumulation order: Avx512 on an AVX2-only machine gives Portable16, not Avx2.
const IsaOps& ops_for(KernelPath path) {
  switch (path) {
    case KernelPath::Portable16:
      return ops_portable16();
    case KernelPath::Avx2:
      return path_supported(path) ? ops_avx2() : ops_portable8();
    case KernelPath::Avx512:
      return path_supported(path) ? ops_avx512() : ops_portable16();
    case KernelPath::Portable8:
      break;
  }
  return ops_portable8();
}

// A pin on the calling thread wins. Without one, the 16-lane set is taken only with AVX-512, so
// Portable16 runs here only when pinned.
const IsaOps& ops_for_call() {
  if (pinned_ops != nullptr) return *pinned_ops;
  return wide_vectors_available() ? ops16() : ops8();
}

// The old pin is saved before it is replaced, so scopes nest if they end in reverse order on the
// thread that opened them.
ScopedKernelPath::ScopedKernelPath(KernelPath path) : previous_(pinned_ops) { pinned_ops = &ops_for(path); }
ScopedKernelPath::~ScopedKernelPath() { pinned_ops = previous_; }

}  // namespace detail

}  // namespace velmora::nam_inference
