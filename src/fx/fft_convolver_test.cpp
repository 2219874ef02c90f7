/*
 * Checks the partitioned convolver and the impulse reverb built around it against a plain
 * time-domain convolution computed in double precision. Random impulses and signals are run
 * through both, and the outputs are compared sample by sample within a small tolerance. Further
 * tests cover silence for unusable input, equal output for different block lengths, the fade of a
 * shortened impulse, and the generation numbers that decide whether a finished build may still be
 * installed.
 */
#include "fx/fft_convolver.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "fx/ir_reverb.hpp"
#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

std::vector<float> random_vec(std::size_t n, std::uint64_t seed, double amp = 1.0) {
  testing::Rng rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(rng.next() * amp);
  return v;
}

// Direct convolution of one channel of an interleaved signal.
std::vector<double> direct(const std::vector<float>& x, int ch, const std::vector<float>& h) {
  std::size_t frames = x.size() / 2;
  std::vector<double> y(frames, 0.0);
  // The bound k <= n treats the input before the first frame as zero, matching a convolver with
  // cleared history. Summing in double keeps the reference's own rounding far below the
  // tolerances.
  for (std::size_t n = 0; n < frames; ++n)
    for (std::size_t k = 0; k < h.size() && k <= n; ++k) y[n] += double(h[k]) * x[2 * (n - k) + ch];
  return y;
}

TEST(FxFftConvolver, MatchesDirectConvolution) {
  constexpr std::size_t B = 64;
  // The lengths sit around the partition borders: 1 and 64 taps give one partition, 65 gives two,
  // and 203 gives four with a partly filled last one.
  for (std::size_t len : {std::size_t{1}, B, B + 1, std::size_t{203}}) {
    auto hl = random_vec(len, 11 + len), hr = random_vec(len, 99 + len, 0.5);
    FftConvolver conv;
    conv.build(hl, hr, B);
    EXPECT_EQ(conv.partitions(), (len + B - 1) / B);
    // Six blocks are more than the four partitions of the longest impulse, so the ring of input
    // spectra wraps around.
    auto x = random_vec(2 * B * 6, 5);
    auto y = x;
    for (std::size_t b = 0; b < 6; ++b) conv.process(y.data() + 2 * B * b, 2 * B);
    auto wl = direct(x, 0, hl), wr = direct(x, 1, hr);
    for (std::size_t i = 0; i < wl.size(); ++i) {
      // The tolerance grows with the expected value, since float rounding does too: 2e-5 at 0 and
      // 6e-5 at 2.
      ASSERT_NEAR(y[2 * i], wl[i], 2e-5 * (1 + std::abs(wl[i]))) << "len " << len << " frame " << i;
      ASSERT_NEAR(y[2 * i + 1], wr[i], 2e-5 * (1 + std::abs(wr[i]))) << "len " << len << " frame " << i;
    }
  }
}

TEST(FxFftConvolver, EmptyAndWrongBlocksGiveSilence) {
  FftConvolver conv;
  std::vector<float> one = {1.0f}, none;
  // Impulses are cut to the shorter length, so one empty side is enough to leave the convolver
  // empty.
  conv.build(none, one, 64);
  EXPECT_TRUE(conv.empty());
  std::vector<float> blk(128, 0.5f);
  conv.process(blk.data(), blk.size());
  for (float v : blk) EXPECT_EQ(v, 0.0f);

  conv.build(one, one, 64);
  // One frame too few and one too many for a block size of 64.
  std::vector<float> a(2 * 63, 0.5f), b(2 * 65, 0.5f);
  conv.process(a.data(), a.size());
  conv.process(b.data(), b.size());
  for (float v : a) EXPECT_EQ(v, 0.0f);
  for (float v : b) EXPECT_EQ(v, 0.0f);
  // The wrong-sized blocks left no trace: a unit impulse still passes the input through.
  auto x = random_vec(128, 3);
  auto y = x;
  conv.process(y.data(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-6);
}

TEST(FxIrReverb, HeadAndStagesAddUpToTheConvolution) {
  // The head filter and both FFT stages, each stage with several partitions (summed ahead frame
  // by frame).
  for (std::size_t taps : {std::size_t{3000}, std::size_t{6200}}) {
    auto h = std::make_shared<const std::vector<float>>(random_vec(taps, 21, 0.05));
    IrReverb ir(48000.0f);
    IrReverbBuild retired;
    ir.install(ir_reverb_from_impulse(h, h, 1.0f, 48000.0f, 1), retired);
    // 7000 frames exceed even the 6200-tap impulse, so every tap contributes to the later output.
    auto x = random_vec(2 * 7000, 8, 0.5);
    std::vector<float> y(x.size());
    for (std::size_t f = 0; f < x.size() / 2; ++f) ir.process_frame(x[2 * f], x[2 * f + 1], y[2 * f], y[2 * f + 1]);
    auto w = direct(x, 0, *h);
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_NEAR(y[2 * i], w[i], 1e-4) << taps << " frame " << i;
  }
}

TEST(FxIrReverb, BlocksOfAnySizeGiveTheFrameByFrameOutput) {
  auto h = std::make_shared<const std::vector<float>>(random_vec(3000, 22, 0.05));
  IrReverb a(48000.0f), b(48000.0f);
  IrReverbBuild retired;
  a.install(ir_reverb_from_impulse(h, h, 1.0f, 48000.0f, 1), retired);
  b.install(ir_reverb_from_impulse(h, h, 1.0f, 48000.0f, 1), retired);
  const auto x = random_vec(2 * 3000, 9, 0.5);
  std::vector<float> y(x.size());
  for (std::size_t f = 0; f < x.size() / 2; ++f) a.process_frame(x[2 * f], x[2 * f + 1], y[2 * f], y[2 * f + 1]);
  // process_block works in place, so it gets a copy and x stays intact.
  auto z = x;
  // The five sizes add up to 748 frames: four rounds cover 2992 of the 3000, and the last run is
  // cut to 8.
  const std::size_t sizes[] = {128, 1, 255, 300, 64};
  for (std::size_t f = 0, i = 0; f < x.size() / 2; ++i) {
    const std::size_t run = std::min(sizes[i % 5], x.size() / 2 - f);
    b.process_block(z.data() + 2 * f, 2 * run);
    f += run;
  }
  // The head's 64-tap sums may be taken in another order per run length: float rounding only.
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(z[i], y[i], 1e-6) << i;
}

TEST(FxIrReverb, LengthFactorFadesAndGenerationsRefuseStaleBuilds) {
  auto h = std::make_shared<const std::vector<float>>(std::vector<float>(1000, 1.0f));
  // Factor 0.5 keeps 500 of 1000 taps. As the impulse is all ones, the values read back are the
  // fade itself, from 1 down to 0.
  auto b = ir_reverb_from_impulse(h, h, 0.5f, 48000.0f, 1);
  ASSERT_EQ(b.processed_l.size(), 500u);
  EXPECT_EQ(b.processed_l.front(), 1.0f);
  EXPECT_EQ(b.processed_l.back(), 0.0f);
  // 0.01 x 1000 would be 10 taps, but a minimum of 32 is expected.
  EXPECT_EQ(ir_reverb_from_impulse(h, h, 0.01f, 48000.0f, 1).processed_l.size(), 32u);
  // So close to full length no fade is expected, so the last tap stays 1.
  EXPECT_EQ(ir_reverb_from_impulse(h, h, 0.9995f, 48000.0f, 1).processed_l.back(), 1.0f);

  IrReverb ir(48000.0f);
  IrReverbBuild retired;
  auto newer = ir_reverb_from_impulse(h, h, 0.5f, 48000.0f, 3);
  auto older = ir_reverb_from_impulse(h, h, 1.0f, 48000.0f, 2);
  ir.install(std::move(newer), retired);
  // Generation 2 arrives after 3 and must be refused, so the 500-tap impulse stays and not the
  // 1000-tap one.
  ir.install(std::move(older), retired);
  EXPECT_EQ(ir.installed_generation, 3u);
  EXPECT_EQ(ir.processed_l.size(), 500u);
  ir.generation_counter = 3;
  // This build gets number 4, above the installed 3, so comparing with the last installed build
  // alone would let it in; unload has to rule it out as well.
  std::uint64_t under_way = ++ir.generation_counter;  // a build starts, then the impulse is unloaded
  ir.unload(retired);
  EXPECT_FALSE(ir.has_impulse());
  ir.install(ir_reverb_from_impulse(h, h, 1.0f, 48000.0f, under_way), retired);
  EXPECT_FALSE(ir.has_impulse());
}

}  // namespace
}  // namespace velmora::fx
