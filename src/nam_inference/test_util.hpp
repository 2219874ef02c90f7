#pragma once
// Shared helpers of the amp-model tests: a fixed floating-point control word, deterministic
// numbers, the kernel paths this machine can run, and model data with generated weights.
#include <xmmintrin.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nam_inference/model_data.hpp"
#include "nam_inference/net_core.hpp"

namespace velmora::nam_inference::testing_util {

/// Default SSE control word: all exceptions masked, round to nearest, no flush-to-zero, no
/// denormals-are-zero.
inline constexpr unsigned kMxcsrDefault = 0x1F80;
inline constexpr unsigned kMxcsrFtzDaz = 0x1F80 | 0x8000 | 0x0040;

/// Pins the control word for a scope (results depend on flush-to-zero).
class ScopedMxcsr {
 public:
  explicit ScopedMxcsr(unsigned csr = kMxcsrDefault) : saved_(_mm_getcsr()) { _mm_setcsr(csr); }
  ~ScopedMxcsr() { _mm_setcsr(saved_); }
  ScopedMxcsr(const ScopedMxcsr&) = delete;
  ScopedMxcsr& operator=(const ScopedMxcsr&) = delete;

 private:
  unsigned saved_;
};

/// Test fixture base with the default control word.
class FpTest : public ::testing::Test {
 private:
  ScopedMxcsr csr_;
};

/// Deterministic uniform numbers in [lo, hi).
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  float uniform(float lo, float hi) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const double unit = static_cast<double>(state_ >> 11) / 9007199254740992.0;
    return static_cast<float>(lo + (hi - lo) * unit);
  }
  std::vector<float> vector(std::size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (float& x : v) x = uniform(lo, hi);
    return v;
  }

 private:
  std::uint64_t state_;
};

inline std::vector<detail::KernelPath> supported_paths() {
  std::vector<detail::KernelPath> out;
  for (auto p : {detail::KernelPath::Portable8, detail::KernelPath::Portable16, detail::KernelPath::Avx2,
                 detail::KernelPath::Avx512}) {
    if (detail::path_supported(p)) out.push_back(p);
  }
  return out;
}

inline const char* path_name(detail::KernelPath p) {
  switch (p) {
    case detail::KernelPath::Portable8: return "portable8";
    case detail::KernelPath::Portable16: return "portable16";
    case detail::KernelPath::Avx2: return "avx2";
    case detail::KernelPath::Avx512: return "avx512";
  }
  return "?";
}

/// Weights an LSTM of this geometry needs.
inline std::size_t lstm_weight_count(std::size_t L, std::size_t H) {
  if (L == 0) return H + 1;
  return 4 * H * (1 + H) + 6 * H + (L - 1) * (8 * H * H + 6 * H) + H + 1;
}

inline NamModelData lstm_model(std::size_t L, std::size_t H, std::vector<float> weights) {
  NamModelData m;
  m.architecture = "LSTM";
  m.config.num_layers = L;
  m.config.hidden_size = H;
  m.weights = std::move(weights);
  return m;
}

/// Weights of one general WaveNet layer array.
inline std::size_t array_weight_count(std::size_t in, std::size_t c, std::size_t k, std::size_t h,
                                      std::size_t layers, bool head_bias) {
  return c * in + layers * (k * c * c + c * c + 3 * c) + h * c + (head_bias ? h : 0);
}

inline NamLayerConfig layer_config(std::optional<std::uint64_t> channels, std::optional<std::uint64_t> head_size,
                                   std::optional<std::uint64_t> kernel, std::vector<std::uint64_t> dilations,
                                   std::optional<bool> head_bias) {
  NamLayerConfig l;
  l.channels = channels;
  l.head_size = head_size;
  l.kernel_size = kernel;
  l.dilations = std::move(dilations);
  l.head_bias = head_bias;
  return l;
}

inline const std::vector<std::uint64_t> kD10 = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
inline const std::vector<std::uint64_t> kD7 = {1, 2, 4, 8, 16, 32, 64};
inline const std::vector<std::uint64_t> kD13 = {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

struct VariantRow {
  const char* name;
  std::size_t channels;
  std::size_t head;
  const std::vector<std::uint64_t>* first;
  const std::vector<std::uint64_t>* second;
  std::size_t weights;
};
inline const VariantRow kVariants[] = {
    {"Nano", 4, 2, &kD7, &kD13, 842},
    {"Feather", 8, 4, &kD7, &kD13, 3026},
    {"Lite", 12, 6, &kD7, &kD13, 6554},
    {"Standard", 16, 8, &kD10, &kD10, 13802},
};

/// A WaveNet model of a variant's layout. `fixed` gives the layout that selects the fixed
/// network; otherwise the same geometry is described so that the general network is built (first
/// array with head_size, no kernel_size; second array without head_bias).
inline NamModelData wavenet_model(const VariantRow& v, bool fixed, std::vector<float> weights) {
  NamModelData m;
  m.architecture = "WaveNet";
  if (fixed) {
    m.config.layers = {layer_config(v.channels, v.head, 3, *v.first, false),
                       layer_config(v.head, 1, 3, *v.second, true)};
  } else {
    m.config.layers = {layer_config(v.channels, v.head, std::nullopt, *v.first, std::nullopt),
                       layer_config(v.head, 1, 3, *v.second, std::nullopt)};
  }
  m.weights = std::move(weights);
  return m;
}

}  // namespace velmora::nam_inference::testing_util
