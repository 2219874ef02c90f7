/*
 * Checks the cabinet convolver against delayed copies of the input and against direct sums in
 * double precision, and the impulse preparation against sizes and values worked out by hand. The
 * cabinet tests build an engine, install it in a CabIr and let it overwrite interleaved stereo
 * blocks. Block sizes vary, because the result must not depend on how the input is divided.
 */
#include "fx/ir.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "fx/ir_source.hpp"
#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// Takes the signal by value, so the caller's input stays intact for comparison. Each call passes
// 200 samples, that is 100 stereo frames, and the last one whatever remains.
std::vector<float> run(CabIr& cab, std::vector<float> x) {
  for (std::size_t i = 0; i < x.size(); i += 2 * 100) cab.process(x.data() + i, std::min<std::size_t>(200, x.size() - i));
  return x;
}

TEST(FxCabIr, UnitImpulseByRate) {
  struct Case {
    float rate;
    std::size_t delay;
  };
  // A one-tap impulse of 1.0 must return the input itself, late by the path's latency. 48001 pins
  // the switch to the block path as strictly above 48000.
  for (const Case& k : {Case{48000, 0}, Case{44100, 0}, Case{48001, 256}, Case{96000, 256}}) {
    CabIr cab;
    std::vector<float> one = {1.0f};
    cab.install(cab_build_engine(one, one, k.rate));
    EXPECT_EQ(cab.engine->block_path(), k.rate > 48000) << k.rate;
    auto x = testing::stereo_sine(700, k.rate, 1200, 0.5);
    auto y = run(cab, x);
    for (std::size_t f = k.delay; f < 1200; ++f) ASSERT_NEAR(y[2 * f], x[2 * (f - k.delay)], 1e-5) << k.rate;
    for (std::size_t f = 0; f < k.delay; ++f) ASSERT_EQ(y[2 * f], 0.0f);
    cab.reset();
    auto z = run(cab, x);
    // Frame 255 is the last one inside the 256-frame delay, so sound kept from the first run would
    // show here.
    if (k.delay) {
      EXPECT_EQ(z[2 * 255], 0.0f) << "after a reset the block path starts with silence";
    }
  }
}

TEST(FxCabIr, DirectPathMatchesConvolutionAndCutsToShorter) {
  testing::Rng rng(4);
  std::vector<float> l(300), r(200);
  for (auto& v : l) v = static_cast<float>(rng.next() * 0.2);
  for (auto& v : r) v = static_cast<float>(rng.next() * 0.2);
  CabIr cab;
  cab.install(cab_build_engine(l, r, 48000));
  // The 300-tap left channel is cut to the 200 taps of the right, which is why the sum below stops
  // at 200.
  EXPECT_EQ(cab.impulse_length(), 200u);
  auto x = testing::pink_noise(1000, 0.5);
  auto y = run(cab, x);
  for (std::size_t n = 0; n < 1000; ++n) {
    double want = 0;
    for (std::size_t k = 0; k < 200 && k <= n; ++k) want += double(l[k]) * x[2 * (n - k)];
    ASSERT_NEAR(y[2 * n], want, 1e-5) << n;
  }
  // Installing null hands back the engine that was in use and leaves the cabinet empty.
  auto old = cab.install(nullptr);
  EXPECT_TRUE(old);
  auto z = run(cab, x);
  EXPECT_EQ(z, x) << "unloaded: pass-through";
}

TEST(FxCabIr, LongImpulseOverUnevenBlocksMatchesTheExactConvolution) {
  // 4096 taps; blocks of 1..300 frames carry the histories across several refills of their run.
  const std::size_t taps = 4096, frames = 5000;
  testing::Rng rng(9);
  std::vector<float> l(taps), r(taps);
  for (auto& v : l) v = static_cast<float>(rng.next() * 0.05);
  for (auto& v : r) v = static_cast<float>(rng.next() * 0.05);
  CabIr cab;
  cab.install(cab_build_engine(l, r, 48000));
  const auto x = testing::pink_noise(frames, 0.5);
  auto y = x;
  // One round of sizes covers 751 frames; six rounds and part of a seventh reach 4998, so the
  // final block is cut from 3 frames to 2.
  const std::size_t sizes[] = {1, 127, 300, 64, 3, 256};
  auto play = [&](std::vector<float>& v) {
    for (std::size_t f = 0, i = 0; f < frames; ++i) {
      const std::size_t run = std::min(sizes[i % 6], frames - f);
      cab.process(v.data() + 2 * f, 2 * run);
      f += run;
    }
  };
  play(y);
  // A reset mid-block forgets the direct histories and the convolved tail alike.
  auto part = x;
  cab.process(part.data(), 2 * 77);
  cab.reset();
  auto again = x;
  play(again);
  // Exact equality also needs the block position to restart at zero, since a different split of
  // the sums would round differently.
  EXPECT_EQ(again, y);
  for (std::size_t n = 0; n < frames; n += 7) {
    for (int ch = 0; ch < 2; ++ch) {
      const auto& h = ch == 0 ? l : r;
      double want = 0, mag = 0;
      for (std::size_t k = 0; k < taps && k <= n; ++k) {
        want += double(h[k]) * x[2 * (n - k) + ch];
        mag += std::fabs(double(h[k]) * x[2 * (n - k) + ch]);
      }
      // Float sums of up to 4096 terms: within 1e-6 of the terms' total magnitude.
      ASSERT_NEAR(y[2 * n + ch], want, 1e-6 * mag + 1e-9) << n << " ch " << ch;
    }
  }
}

TEST(FxIrSource, PreparationResamplesAndCaps) {
  std::vector<float> frames;
  for (int i = 0; i < 100; ++i) {
    frames.push_back(1.0f);
    // The NaN sits in the right channel only, at frame 3.
    frames.push_back(i == 3 ? NAN : 0.5f);
  }
  auto same = prepare_ir_channels(frames, 48000, 48000, 4096);
  EXPECT_EQ(same.left.size(), 100u);
  EXPECT_EQ(same.right[3], 0.0f);
  auto up = prepare_ir_channels(frames, 48000, 96000, 8192);
  // At half a source frame per step, the 99 gaps between 100 frames give 198 steps plus the first
  // output.
  EXPECT_EQ(up.left.size(), 199u);
  EXPECT_FLOAT_EQ(up.left[10], 0.5f) << "scaled by source / target rate";
  auto capped = prepare_ir_channels(frames, 48000, 44100, cab_max_frames(44100));
  EXPECT_LE(capped.left.size(), 3763u);
  // 44100 x 4096 / 48000 is 3763.2, and integer division drops the fraction.
  EXPECT_EQ(cab_max_frames(44100), 3763u);
  EXPECT_EQ(cab_max_frames(96000), 8192u);
  EXPECT_EQ(file_name_of("a/b\\c.wav"), "c.wav");
}

}  // namespace
}  // namespace velmora::fx
