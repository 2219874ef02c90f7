#include "audio/block_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "audio/master_out.hpp"

namespace velmora::audio {
namespace {

// The same value, with a zero of either sign counting as zero and NaN as NaN.
bool same_sample(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

std::vector<float> noise(std::size_t n, float level, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-level, level);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// Per block, what kind of input each stream gets.
enum class Input { Noise, Silence, Loud, NonFinite };

struct HighpassCase {
  const char* name;
  std::size_t filters;
  std::size_t frames;
  float rate;
  std::vector<Input> pattern;  // repeated over the blocks
};

class HighpassBlocks : public ::testing::TestWithParam<HighpassCase> {};

// Against the per-sample filter: every sample, the state and the silence count stay the same
// block after block, through signal, silent tails, the hold running out and non-finite input.
TEST_P(HighpassBlocks, MatchTheSampleAtATimeFilter) {
  const HighpassCase& c = GetParam();
  const double cutoffs[4] = {20.0, 20.0, 15.0, 15.0};
  std::vector<fx::StereoBiquad> mine(c.filters), ref(c.filters);
  for (std::size_t k = 0; k < c.filters; ++k) {
    mine[k] = fx::stereo_highpass_new(cutoffs[k]);
    fx::stereo_biquad_set_sample_rate(mine[k], c.rate);
    ref[k] = mine[k];
  }
  const std::size_t n = 2 * c.frames;
  std::vector<std::vector<float>> a(c.filters, std::vector<float>(n)), b = a;
  const std::size_t blocks = 60;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    for (std::size_t k = 0; k < c.filters; ++k) {
      // Streams take the pattern at different offsets, so silent and busy streams mix.
      const Input in = c.pattern[(blk + k) % c.pattern.size()];
      std::vector<float> x(n, 0.0f);
      if (in == Input::Noise) x = noise(n, 0.5f, std::uint32_t(blk * 7 + k));
      if (in == Input::Loud) x = noise(n, 3.0e4f, std::uint32_t(blk * 11 + k));
      if (in == Input::NonFinite) {
        x = noise(n, 0.5f, std::uint32_t(blk));
        x[n / 3] = std::numeric_limits<float>::infinity();
      }
      a[k] = x;
      b[k] = x;
    }
    std::vector<fx::StereoBiquad*> fp;
    std::vector<float*> bp;
    for (std::size_t k = 0; k < c.filters; ++k) {
      fp.push_back(&mine[k]);
      bp.push_back(a[k].data());
      fx::stereo_biquad_process(ref[k], b[k].data(), n);
    }
    highpass_blocks(fp.data(), bp.data(), c.filters, n);
    for (std::size_t k = 0; k < c.filters; ++k) {
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(same_sample(a[k][i], b[k][i])) << "block " << blk << " stream " << k << " sample " << i << ": "
                                                   << a[k][i] << " vs " << b[k][i];
      ASSERT_EQ(mine[k].silent_frames, ref[k].silent_frames) << "block " << blk << " stream " << k;
      const double ms[4] = {mine[k].left.s1, mine[k].left.s2, mine[k].right.s1, mine[k].right.s2};
      const double rs[4] = {ref[k].left.s1, ref[k].left.s2, ref[k].right.s1, ref[k].right.s2};
      for (int j = 0; j < 4; ++j) {
        if (std::isnan(ms[j]) && std::isnan(rs[j])) continue;
        ASSERT_EQ(ms[j], rs[j]) << "block " << blk << " stream " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HighpassBlocks,
    ::testing::Values(
        HighpassCase{"OneFilterMasterBlock", 1, 128, 48000.0f, {Input::Noise}},
        HighpassCase{"ThreeStreamsTailsAndHold", 3, 128, 48000.0f,
                     {Input::Noise, Input::Noise, Input::Silence, Input::Silence, Input::Silence, Input::Silence}},
        // 1000 Hz: the hold is 300 frames, so it runs out within a few silent blocks.
        HighpassCase{"FourStreamsHoldRunsOut", 4, 64, 1000.0f,
                     {Input::Noise, Input::Silence, Input::Silence, Input::Silence, Input::Silence, Input::Silence,
                      Input::Silence, Input::Loud}},
        HighpassCase{"AlwaysSilentAtRest", 4, 128, 48000.0f, {Input::Silence}},
        HighpassCase{"OddFrameCountAndNonFinite", 2, 37, 44100.0f, {Input::Noise, Input::NonFinite, Input::Silence}}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop it replaces.
float reference_peak(const float* x, std::size_t n) {
  float p = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (!std::isfinite(x[i])) return FLT_MAX;
    if (a > p) p = a;
  }
  return p;
}

TEST(BlockPeak, MatchesTheSampleLoopAtEveryLengthAndPosition) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bad[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 256u}) {
    auto x = noise(n, 1.5f, std::uint32_t(n));
    ASSERT_EQ(block_peak(x.data(), n), reference_peak(x.data(), n)) << n;
    for (float& v : x) v = -0.0f;
    ASSERT_EQ(block_peak(x.data(), n), 0.0f) << n;
    for (std::size_t pos = 0; pos < n; pos += 3) {
      auto y = noise(n, 1.5f, std::uint32_t(pos));
      y[pos] = -2.75f;  // the loudest sample, negative, anywhere in the block
      ASSERT_EQ(block_peak(y.data(), n), 2.75f) << n << " at " << pos;
      for (float b : bad) {
        y[pos] = b;
        ASSERT_EQ(block_peak(y.data(), n), FLT_MAX) << n << " at " << pos;
      }
    }
  }
}

TEST(SoftClipBlock, MatchesSoftClipSampleBySample) {
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t frames : {1u, 2u, 3u, 64u, 129u}) {
    auto x = noise(2 * frames, 1.6f, std::uint32_t(frames));
    // The knee, both sides of it, the limits and what is not finite.
    const float special[] = {0.89f, -0.89f, std::nextafter(0.89f, 1.0f), 1.0f, -1.0f, 40.0f, inf, -inf,
                             std::numeric_limits<float>::quiet_NaN(), -0.0f};
    for (std::size_t i = 0; i < x.size(); i += 5) x[i] = special[(i / 5) % std::size(special)];
    auto y = x;
    soft_clip_block(y.data(), frames);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float want = soft_clip(x[i]);
      ASSERT_EQ(std::memcmp(&y[i], &want, sizeof(float)), 0) << frames << " frames, sample " << i << ": " << x[i];
    }
  }
}

}  // namespace
}  // namespace velmora::audio
