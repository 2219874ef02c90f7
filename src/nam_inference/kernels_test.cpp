/*
 * Checks the vector kernels against scalar references written out here, on the kernel paths the
 * machine can run. Dot products and precise tanh are compared bit for bit, because their order of
 * operations is part of the contract, while the fast activations get small tolerances where a
 * reciprocal square root estimate may differ. Most tests fetch a kernel table through ops() and
 * call its entries directly; a few go through the public functions, one of them with the path
 * pinned. Inputs come from generators with fixed seeds, so a failure repeats.
 */
#include "nam_inference/kernels.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "nam_inference/net_core.hpp"
#include "nam_inference/test_util.hpp"

namespace velmora::nam_inference {
namespace {

using detail::IsaOps;
using detail::KernelPath;
using testing_util::FpTest;
using testing_util::Lcg;
using testing_util::ScopedMxcsr;

// Scalar emulations of the two accumulation orders, written from their definitions.
float ref_dot8(const std::vector<float>& a, const std::vector<float>& b) {
  // Only the common prefix counts: lengths 17 and 12 give n = 12, which is one group of eight and
  // four leftover products.
  const std::size_t n = std::min(a.size(), b.size());
  float s[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int j = 0; j < 8; ++j) s[j] = std::fma(a[k + j], b[k + j], s[j]);
  }
  float total = ((((((s[0] + s[1]) + s[2]) + s[3]) + s[4]) + s[5]) + s[6]) + s[7];
  for (; k < n; ++k) {
    // The tail rounds the product and then the sum, while the group loop rounds once per fused
    // step. Using fma here as well would change the last bits.
    const float p = a[k] * b[k];
    total = total + p;
  }
  return total;
}

float ref_dot16(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float s[16] = {};
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    for (int j = 0; j < 16; ++j) s[j] = std::fma(a[k + j], b[k + j], s[j]);
  }
  // Float addition is not associative, so the halving order is part of the expected result. After
  // the three loops s[0] holds the even lanes and s[1] the odd ones.
  for (int j = 0; j < 8; ++j) s[j] = s[j] + s[j + 8];
  for (int j = 0; j < 4; ++j) s[j] = s[j] + s[j + 4];
  for (int j = 0; j < 2; ++j) s[j] = s[j] + s[j + 2];
  float total = s[0] + s[1];
  for (; k < n; ++k) {
    const float p = a[k] * b[k];
    total = total + p;
  }
  return total;
}

/// Values whose sums depend on the order of addition: magnitudes spread over 2^-10 .. 2^20.
std::vector<float> spread(Lcg& rng, std::size_t n) {
  std::vector<float> v(n);
  for (float& x : v) {
    const float sign = rng.uniform(0, 1) < 0.5f ? -1.0f : 1.0f;
    // The scale is a power of two with a truncated exponent, so a large term can swallow the low
    // bits of a small one, and where that happens depends on the order of the sum.
    x = sign * std::ldexp(rng.uniform(1.0f, 2.0f), static_cast<int>(rng.uniform(-10, 20)));
  }
  return v;
}

// A path the processor lacks resolves silently to a portable set, so a test of native code has to
// check support itself or loop over supported_paths().
const IsaOps& ops(KernelPath p) { return detail::ops_for(p); }

class NamKernels : public FpTest {};

TEST_F(NamKernels, DotProductsFollowTheirAccumulationOrders) {
  struct Case {
    std::size_t a_len, b_len;
  };
  // The lengths mix empty input, tails only, whole groups and unequal arguments. The pair 47 and
  // 40 gives n = 40: five groups of eight with no tail, or two groups of sixteen and eight
  // leftovers.
  const Case cases[] = {{0, 0}, {0, 5}, {5, 5}, {8, 8}, {17, 12}, {12, 17}, {16, 16}, {20, 20}, {33, 33}, {47, 40}};
  Lcg rng(7);
  bool orders_differ = false;
  for (const Case& c : cases) {
    const auto a = spread(rng, c.a_len);
    const auto b = spread(rng, c.b_len);
    const float e8 = ref_dot8(a, b);
    const float e16 = ref_dot16(a, b);
    // Cases with n below 8 cannot set this flag, since both orders then add the same products one
    // by one. At least one longer case has to, or a kernel using the wrong order could pass.
    orders_differ |= std::bit_cast<std::uint32_t>(e8) != std::bit_cast<std::uint32_t>(e16);
    SCOPED_TRACE(::testing::Message() << "a_len " << c.a_len << " b_len " << c.b_len);
    // Comparing bits instead of floats also tells -0 from +0 and allows no rounding difference.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(simd_dot8(a.data(), a.size(), b.data(), b.size())),
              std::bit_cast<std::uint32_t>(e8));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(simd_dot16(a.data(), a.size(), b.data(), b.size())),
              std::bit_cast<std::uint32_t>(e16));
    // The scalar forms run on every machine: the 16-lane order is checked here even without AVX-512.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ops(KernelPath::Portable8).dot(a.data(), a.size(), b.data(), b.size())),
              std::bit_cast<std::uint32_t>(e8));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ops(KernelPath::Portable16).dot(a.data(), a.size(), b.data(), b.size())),
              std::bit_cast<std::uint32_t>(e16));
  }
  EXPECT_TRUE(orders_differ) << "the inputs must tell the two orders apart";
  // With zero lengths no element may be read, so null pointers are valid and the empty sum is
  // zero.
  EXPECT_EQ(simd_dot8(nullptr, 0, nullptr, 0), 0.0f);
}

TEST_F(NamKernels, NativeSixteenLaneDotMatchesEmulation) {
  // Without this skip, ops(KernelPath::Avx512) would hand back the portable emulation and the test
  // would pass without running any AVX-512 code.
  if (!wide_vectors_available()) GTEST_SKIP() << "no AVX-512 on this machine";
  Lcg rng(11);
  // Lengths sit around the group size: 1 and 15 are all tail, 16 is exactly one group, and 50 is
  // three groups with two leftovers.
  for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 48u, 50u}) {
    const auto a = spread(rng, n);
    const auto b = spread(rng, n);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ops(KernelPath::Avx512).dot(a.data(), n, b.data(), n)),
              std::bit_cast<std::uint32_t>(ref_dot16(a, b)))
        << n;
  }
}

// multi_dot computes many rows at once from a column-major matrix, yet each row must carry the
// exact bits of a separate dot call. The row counts leave partly filled vectors (6, 13) as well as
// full ones (32), and the lengths include n = 0.
TEST_F(NamKernels, MultiRowDotEqualsRowByRowDotOnEveryPath) {
  Lcg rng(3);
  for (KernelPath p : testing_util::supported_paths()) {
    const IsaOps& k = ops(p);
    for (std::size_t rows : {1u, 6u, 13u, 32u}) {
      for (std::size_t n : {0u, 3u, 8u, 12u, 16u, 25u, 33u}) {
        const std::size_t stride = detail::round_up16(rows);
        const auto m = spread(rng, rows * n);  // row-major
        const auto x = spread(rng, n);
        std::vector<float> w_t(stride * n, 0.0f);
        for (std::size_t r = 0; r < rows; ++r) {
          // Column c starts at c * stride and row r sits r places into it, the same layout that
          // transpose_into produces. Slots from rows up to stride stay zero as padding.
          for (std::size_t c = 0; c < n; ++c) w_t[c * stride + r] = m[r * n + c];
        }
        // The output has room for the padded row count, and the -1 fill exposes a row that was
        // never written, for example when n = 0 and the answer must be 0.
        std::vector<float> out(stride, -1.0f);
        k.multi_dot(w_t.data(), stride, rows, x.data(), n, out.data());
        for (std::size_t r = 0; r < rows; ++r) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r]), std::bit_cast<std::uint32_t>(k.dot(m.data() + r * n, n, x.data(), n)))
              << testing_util::path_name(p) << " rows " << rows << " n " << n << " r " << r;
        }
      }
    }
  }
}

TEST_F(NamKernels, FastActivationsHitTheirReferenceValues) {
  struct Case {
    bool sigmoid;
    float x;
    float expected;  // five significant digits
  };
  // A sigmoid entry follows from a tanh entry: for x = 1 it is (1 + 0.46203) * 0.5, about 0.73101,
  // using the tanh value at 0.5.
  const Case cases[] = {{false, 0.25f, 0.24490f}, {false, 0.5f, 0.46203f}, {false, 1.0f, 0.76155f},
                        {false, 2.0f, 0.96414f},  {false, 3.0f, 0.99486f}, {true, 1.0f, 0.73101f},
                        {true, -1.0f, 0.26899f},  {true, 4.0f, 0.98207f}};
  for (KernelPath p : testing_util::supported_paths()) {
    const IsaOps& k = ops(p);
    for (const Case& c : cases) {
      float in[16], out[16];
      std::fill(in, in + 16, c.x);
      (c.sigmoid ? k.fast_sigmoid : k.fast_tanh)(in, out);
      for (std::size_t i = 0; i < k.lanes; ++i) {
        // The table is rounded to five digits, which alone can be off by 5e-6 for values between
        // 0.1 and 1, so the tolerance cannot be tighter.
        EXPECT_NEAR(out[i], c.expected, 5e-6) << testing_util::path_name(p) << (c.sigmoid ? " sigmoid " : " tanh ") << c.x;
      }
    }
    // Exact points and odd symmetry.
    float in[16], out[16], neg_in[16], neg_out[16];
    Lcg rng(5);
    for (int i = 0; i < 16; ++i) {
      in[i] = i == 0 ? 0.0f : rng.uniform(-20.0f, 20.0f);
      neg_in[i] = -in[i];
    }
    k.fast_tanh(in, out);
    k.fast_tanh(neg_in, neg_out);
    EXPECT_EQ(out[0], 0.0f);
    // Negation must be exact, not merely close: the sign passes through the odd polynomial, while
    // the square root sees only y * y. Lane 0 compares -0 with +0, which are equal as floats.
    for (std::size_t i = 0; i < k.lanes; ++i) EXPECT_EQ(neg_out[i], -out[i]);
    float zeros[16] = {}, half[16];
    k.fast_sigmoid(zeros, half);
    EXPECT_EQ(half[0], 0.5f);
  }
}

// The formula without the clamp, with the portable paths' exact reciprocal square root.
float unclamped_portable_tanh(float x) {
  const float x2 = x * x;
  // Nested evaluation of 1 + x²·(c3 + x²·c5), with two fused steps. The grouping has to equal the
  // kernel's, because the results are compared bit for bit.
  float p = std::fma(x2, std::bit_cast<float>(0x3C1EF6D3u), std::bit_cast<float>(0x3E294B7Au));
  p = std::fma(x2, p, 1.0f);
  const float y = x * p;
  const float s = y * y + 1.0f;
  float r = 1.0f / std::sqrt(s);
  // One Newton–Raphson step for 1/sqrt(s). At x = 0, s and r are both 1 and the step returns 0.5 *
  // (3 - 1) = 1, so an exact value stays exact.
  r = (0.5f * r) * (3.0f - s * (r * r));
  return y * r;
}

TEST_F(NamKernels, ClampKeepsAccurateValuesAndSaturatesBeyond) {
  // Within ±15000 the clamp changes no bit.
  const float accurate[] = {-15000.0f, -1234.5f, -3.27f, -1e-30f, 0.1f, 0.7f, 5.0f, 99.0f, 14999.0f, 15000.0f};
  // Only the portable paths are compared by bits, since the reference starts from 1 / sqrt(s) and
  // a hardware estimate would end in slightly different bits.
  for (KernelPath p : {KernelPath::Portable8, KernelPath::Portable16}) {
    for (float x : accurate) {
      float in[16], out[16];
      std::fill(in, in + 16, x);
      ops(p).fast_tanh(in, out);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), std::bit_cast<std::uint32_t>(unclamped_portable_tanh(x))) << x;
    }
  }
  // Beyond it (where the bare formula gives about ±1.5 under flush-to-zero and NaN above about
  // 18022) the result stays at ±1, with or without flush-to-zero; NaN stays NaN.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    float expected;
  };
  const Case cases[] = {{10000.0f, 1.0f}, {15000.0f, 1.0f}, {16000.0f, 1.0f}, {20000.0f, 1.0f},
                        {-20000.0f, -1.0f}, {1e30f, 1.0f},  {inf, 1.0f},       {-inf, -1.0f}};
  // At x = 15000, y is near 7.4e18 and r * r near 1.8e-38, just above the smallest normal float of
  // about 1.18e-38. At 16000 r * r would be denormal; flushed to zero, it would turn the step's
  // factor into 1.5. Hence both modes are tried.
  for (unsigned csr : {testing_util::kMxcsrDefault, testing_util::kMxcsrFtzDaz}) {
    ScopedMxcsr mode(csr);
    for (KernelPath p : testing_util::supported_paths()) {
      for (const Case& c : cases) {
        float in[16], out[16];
        std::fill(in, in + 16, c.x);
        ops(p).fast_tanh(in, out);
        EXPECT_NEAR(out[0], c.expected, 1e-6) << testing_util::path_name(p) << " x " << c.x << " csr " << csr;
        // The sigmoid halves its argument, so doubling x puts the inner tanh at the same point:
        // 20000 becomes 40000 and is halved back to 20000.
        std::fill(in, in + 16, 2.0f * c.x);
        ops(p).fast_sigmoid(in, out);
        EXPECT_NEAR(out[0], c.expected > 0 ? 1.0f : 0.0f, 1e-6) << testing_util::path_name(p) << " sigmoid " << c.x;
      }
      float in[16], out[16];
      std::fill(in, in + 16, std::numeric_limits<float>::quiet_NaN());
      ops(p).fast_tanh(in, out);
      EXPECT_TRUE(std::isnan(out[0])) << testing_util::path_name(p);
    }
  }
}

TEST_F(NamKernels, SlicesUseTanhfAfterTheLastWholeVector) {
  struct Case {
    std::size_t lanes;
    std::size_t count;
    std::size_t fast;  // values that use the fast form
  };
  // fast is count rounded down to a multiple of lanes: 20 values give 16 fast and 4 precise in
  // both forms, but 24 values are all fast with 8 lanes and leave 8 precise with 16.
  const Case cases[] = {{8, 0, 0},  {8, 4, 0},  {8, 20, 16},  {8, 24, 24},
                        {16, 4, 0}, {16, 20, 16}, {16, 24, 16}, {16, 32, 32}};
  Lcg rng(9);
  for (const Case& c : cases) {
    const auto values = rng.vector(c.count, -3.0f, 3.0f);
    for (bool sigmoid : {false, true}) {
      std::vector<float> got = values;
      if (c.lanes == 8) {
        (sigmoid ? sigmoid_slice8 : tanh_slice8)(got.data(), got.size());
      } else {
        (sigmoid ? sigmoid_slice16 : tanh_slice16)(got.data(), got.size());
      }
      for (std::size_t i = 0; i < c.count; ++i) {
        float expected;
        if (i < c.fast) {
          // The kernel works elementwise, so one value in lane 0 with zeros elsewhere gives the
          // same bits as that value inside a full vector.
          float in[16] = {}, out[16];
          in[0] = values[i];
          if (c.lanes == 8) {
            (sigmoid ? fast_sigmoid8 : fast_tanh8)(in, out);
          } else {
            (sigmoid ? fast_sigmoid16 : fast_tanh16)(in, out);
          }
          expected = out[0];
        } else {
          expected = sigmoid ? (std::tanh(0.5f * values[i]) + 1.0f) * 0.5f : std::tanh(values[i]);
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected))
            << "lanes " << c.lanes << " count " << c.count << " index " << i << (sigmoid ? " sigmoid" : " tanh");
      }
    }
  }
  // The fast and precise forms really differ somewhere in these runs, so the split is observable.
  float in[8] = {3.27f, 3.27f, 3.27f, 3.27f, 3.27f, 3.27f, 3.27f, 3.27f}, out[8];
  fast_tanh8(in, out);
  EXPECT_GT(std::fabs(out[0] - std::tanh(3.27f)), 1e-4f);
}

TEST_F(NamKernels, CallSetEntryPointsFollowTheChosenPath) {
  Lcg rng(15);
  auto values = rng.vector(24, -3.0f, 3.0f);
  values[23] = 3.27f;  // where the fast form is furthest from tanhf
  for (KernelPath p : testing_util::supported_paths()) {
    // The pin lives for one loop pass, so the functions without a lane suffix resolve to the same
    // table as k, and the earlier choice returns before the next path.
    detail::ScopedKernelPath pin(p);
    const IsaOps& k = ops(p);
    EXPECT_EQ(fast_tanh(0.0f), 0.0f);
    EXPECT_EQ(fast_tanh(-1.7f), -fast_tanh(1.7f));
    EXPECT_EQ(fast_sigmoid(0.0f), 0.5f);
    EXPECT_NEAR(fast_tanh(20000.0f), 1.0f, 1e-6) << testing_util::path_name(p);
    std::vector<float> expected = values;
    k.tanh_slice(expected.data(), expected.size());
    std::vector<float> got = values;
    tanh_slice(got.data(), got.size());
    EXPECT_EQ(got, expected) << testing_util::path_name(p);
    // 24 values: whole vectors only on the 8-lane path; the 16-lane path sends the last 8 to tanhf.
    const bool last_precise = k.lanes == 16;
    EXPECT_EQ(got[23] == std::tanh(values[23]), last_precise) << testing_util::path_name(p);
    // Index 0 lies in a whole vector for both lane counts, so the slice must match the
    // single-value function there even when the tail is precise.
    EXPECT_EQ(got[0], fast_tanh(values[0]));
    expected = values;
    k.sigmoid_slice(expected.data(), expected.size());
    got = values;
    sigmoid_slice(got.data(), got.size());
    EXPECT_EQ(got, expected) << testing_util::path_name(p);
  }
}

TEST_F(NamKernels, PathsAgreeWithinTheEstimateDifference) {
  Lcg rng(13);
  const auto values = rng.vector(16, -8.0f, 8.0f);
  float reference[16];
  ops(KernelPath::Portable16).fast_tanh(values.data(), reference);
  for (KernelPath p : testing_util::supported_paths()) {
    const IsaOps& k = ops(p);
    // An 8-lane path covers the sixteen values in two steps and a 16-lane path in one, so every
    // path is held against the same reference array.
    for (std::size_t base = 0; base < 16; base += k.lanes) {
      float out[16];
      k.fast_tanh(values.data() + base, out);
      for (std::size_t i = 0; i < k.lanes; ++i) EXPECT_NEAR(out[i], reference[base + i], 2e-6) << testing_util::path_name(p);
    }
  }
}

/// Bit patterns spread evenly over all 2^32 inputs (every exponent, both signs, denormals, the
/// NaN payloads) plus the edges where the scalar routine changes branch.
std::vector<float> tanh_sample() {
  std::vector<std::uint32_t> bits;
  // The counter is 64 bits wide because a 32-bit one would wrap before reaching 2^32 and never end
  // the loop. The odd step also varies the low mantissa bits and yields about 4.2 million
  // patterns.
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 1021) bits.push_back(static_cast<std::uint32_t>(b));
  const std::uint32_t edges[] = {
      0x00000000, 0x00000001, 0x007fffff, 0x00800000,  // zero, denormals, smallest normal
      0x24000000, 0x33000000, 0x3eb17218, 0x3f800000,  // 2^-55, 2^-25, ln2/2, 1
      0x3f851592, 0x4195b844, 0x41b00000, 0x42b17218,  // 1.5·ln2, 27·ln2, 22, 88.72
      0x7f7fffff, 0x7f800000, 0x7f800001, 0x7fc00000, 0x7fffffff,  // max, inf, NaNs
  };
  for (std::uint32_t e : edges) {
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      // Each edge gets its neighbours up to two patterns away on both sides. Unsigned wrap is
      // intended: 0 - 1 becomes 0xffffffff, which is just another NaN. The edge itself is added
      // twice, for d = 0.
      for (std::uint32_t d = 0; d < 3; ++d) {
        bits.push_back((e | sign) + d);
        bits.push_back((e | sign) - d);
      }
    }
  }
  std::vector<float> out(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) out[i] = std::bit_cast<float>(bits[i]);
  return out;
}

// The vector form of the C runtime's tanhf returns its exact bits; the exhaustive check over every
// input is the tanh_exhaustive program, this is a spread sample of it.
TEST_F(NamKernels, PreciseTanhMatchesTheRuntimeBitForBit) {
  const std::vector<float> values = tanh_sample();
  ASSERT_GT(values.size(), 4'000'000u);
  for (unsigned csr : {testing_util::kMxcsrDefault, testing_util::kMxcsrFtzDaz}) {
    ScopedMxcsr mode(csr);
    // The expected bits are computed inside the same floating-point mode as the kernels, because
    // flushing denormals can change the runtime's own results.
    std::vector<std::uint32_t> want_tanh(values.size()), want_sigmoid(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      want_tanh[i] = std::bit_cast<std::uint32_t>(std::tanh(values[i]));
      want_sigmoid[i] = std::bit_cast<std::uint32_t>((std::tanh(0.5f * values[i]) + 1.0f) * 0.5f);
    }
    for (KernelPath p : testing_util::supported_paths()) {
      const IsaOps& k = ops(p);
      std::size_t tanh_bad = 0, sigmoid_bad = 0;
      // Only whole vectors are compared; a remainder shorter than k.lanes at the end of the sample
      // is left out.
      for (std::size_t base = 0; base + k.lanes <= values.size(); base += k.lanes) {
        float t[16], s[16];
        k.precise_tanh(values.data() + base, t);
        k.precise_sigmoid(values.data() + base, s);
        for (std::size_t i = 0; i < k.lanes; ++i) {
          // The counter moves only on a mismatch, thanks to the short circuit, so at most five
          // failures are printed per path while the total still counts them all.
          if (std::bit_cast<std::uint32_t>(t[i]) != want_tanh[base + i] && tanh_bad++ < 5) {
            ADD_FAILURE() << testing_util::path_name(p) << " tanh of 0x" << std::hex
                          << std::bit_cast<std::uint32_t>(values[base + i]) << " mxcsr 0x" << csr;
          }
          if (std::bit_cast<std::uint32_t>(s[i]) != want_sigmoid[base + i] && sigmoid_bad++ < 5) {
            ADD_FAILURE() << testing_util::path_name(p) << " sigmoid of 0x" << std::hex
                          << std::bit_cast<std::uint32_t>(values[base + i]) << " mxcsr 0x" << csr;
          }
        }
      }
      EXPECT_EQ(tanh_bad, 0u) << testing_util::path_name(p);
      EXPECT_EQ(sigmoid_bad, 0u) << testing_util::path_name(p);
      // The interleaved group form, on the sample in order and with every group drawn from
      // across the whole sample, so that its one-sided and mixed routes are all taken.
      const std::size_t group = k.lanes * k.precise_group;
      const std::size_t rows = values.size() / group;
      std::vector<float> spread(rows * group), got(rows * group);
      for (bool mixed : {false, true}) {
        for (std::size_t j = 0; j < rows; ++j) {
          // In mixed order, slot q of group j comes from position q * rows + j, so neighbours in a
          // group lie rows values apart and differ widely in exponent and sign. The largest index
          // is rows * group - 1, and each source is used once.
          for (std::size_t q = 0; q < group; ++q) spread[j * group + q] = values[mixed ? q * rows + j : j * group + q];
        }
        for (std::size_t base = 0; base < spread.size(); base += group) k.precise_tanh_group(&spread[base], &got[base]);
        std::size_t group_bad = 0;
        for (std::size_t j = 0; j < rows; ++j) {
          for (std::size_t q = 0; q < group; ++q) {
            // This repeats the mapping used to fill the input, so each result is matched with the
            // expected bits of its own source value.
            const std::size_t src = mixed ? q * rows + j : j * group + q;
            if (std::bit_cast<std::uint32_t>(got[j * group + q]) != want_tanh[src] && group_bad++ < 5) {
              ADD_FAILURE() << testing_util::path_name(p) << " group tanh of 0x" << std::hex
                            << std::bit_cast<std::uint32_t>(values[src]) << " mxcsr 0x" << csr;
            }
          }
        }
        EXPECT_EQ(group_bad, 0u) << testing_util::path_name(p) << (mixed ? " mixed" : " in order");
      }
    }
  }
}

// Runs shorter than a vector, and the part after the last whole vector, give tanhf's bits for
// special inputs too (the padding lanes of the partial vector do not leak into the results).
TEST_F(NamKernels, SliceTailsKeepTheRuntimeBitsForSpecialInputs) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, -21.99f, 22.0f,
                            0.34657f, -1.0397f, 9.5f, -44.0f, 0.75f, -3.0e-8f, 1.5f, 0.0f};
  for (KernelPath p : testing_util::supported_paths()) {
    const IsaOps& k = ops(p);
    // Counts stay below one vector, so every value takes the precise route. The longest run is 15
    // values on a 16-lane path, exactly the length of specials; a wider set would need more
    // entries.
    for (std::size_t count = 1; count < k.lanes; ++count) {
      for (bool sigmoid : {false, true}) {
        std::vector<float> got(specials, specials + count);
        (sigmoid ? k.sigmoid_slice : k.tanh_slice)(got.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
          const float x = specials[i];
          const float want = sigmoid ? (std::tanh(0.5f * x) + 1.0f) * 0.5f : std::tanh(x);
          // NaN never equals itself as a float, so bits are compared; this also checks the NaN
          // payload and the sign of -0.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
              << testing_util::path_name(p) << " count " << count << " x " << x << (sigmoid ? " sigmoid" : " tanh");
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::nam_inference
