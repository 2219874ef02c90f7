/*
 * Checks the slot's mixing law, predelay and engine swaps, then the algorithmic engine alone. The
 * slot tests use a one-sample impulse or none at all, so the expected output follows directly from
 * the input and the gains. Equaliser settings stay at their unity default throughout.
 */
#include "fx/reverb_slot.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

ReverbSlot make_slot(float rate = 48000.0f) {
  // 1024 samples hold 512 frames, so the blocks used below fit in a single piece.
  ReverbSlot s(rate);
  s.prepare(2 * 512);
  return s;
}

// Needs a slot in impulse mode, as it dereferences the engine. The same buffer serves as both
// impulse arguments.
void load_impulse(ReverbSlot& s, std::vector<float> imp) {
  auto h = std::make_shared<const std::vector<float>>(std::move(imp));
  IrReverbBuild retired;
  s.ir->install(ir_reverb_from_impulse(h, h, 1.0f, s.sample_rate, ++s.ir->generation_counter), retired);
}

TEST(FxReverbSlot, WetDryLaw) {
  struct Case {
    float wetness, dry_gain, wet_gain;
  };
  const Case cases[] = {{0.0f, 1.0f, 0.0f}, {0.5f, 1.0f, 0.17782794f}, {1.0f, 0.0f, 0.17782794f}};
  for (const auto& k : cases) {
    ReverbSlot s = make_slot();
    // Without predelay the wet signal lines up with the dry one, so the two gains simply add:
    // 1.178 times the input at wetness 0.5.
    s.set_predelay(0);
    load_impulse(s, {1.0f});  // the wet signal is the input itself
    s.wetness = k.wetness;
    auto x = testing::stereo_sine(500, 48000, 256, 0.5);
    auto y = x;
    s.process(y.data(), y.size());  // first block after construction: the wet level jumps
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_NEAR(y[i], x[i] * (k.dry_gain + k.wet_gain), 1e-6) << k.wetness;
  }
}

TEST(FxReverbSlot, EmptyImpulseLeavesTheDrySignal) {
  ReverbSlot s = make_slot();
  s.wetness = 0.75f;
  auto x = testing::stereo_sine(500, 48000, 256, 0.5);
  auto y = x;
  s.process(y.data(), y.size());
  // With no impulse the wet path is silent, leaving the dry gain 1 - 2 * (0.75 - 0.5) = 0.5.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i] * 0.5f, 1e-6);
}

TEST(FxReverbSlot, PredelayKeepsMillisecondsAcrossRates) {
  ReverbSlot s = make_slot();
  EXPECT_EQ(s.predelay_len, 960u);
  s.reset(96000);
  EXPECT_EQ(s.predelay_len, 1920u);
  s.reset(192000);
  s.set_predelay(150);
  EXPECT_EQ(s.predelay_len, 28800u);
  // The request is clamped to 150 ms before it is converted to frames.
  s.set_predelay(1e6f);
  EXPECT_LE(s.predelay_len, 28801u);

  ReverbSlot d = make_slot();
  d.set_predelay(1.0f);  // 48 frames
  load_impulse(d, {1.0f});
  // Full wetness removes the dry impulse at frame 0, so only the delayed one at frame 48 remains.
  d.wetness = 1.0f;
  std::vector<float> x(2 * 100, 0.0f);
  x[0] = x[1] = 1.0f;
  d.process(x.data(), x.size());
  EXPECT_NEAR(x[2 * 48], 0.17782794f, 1e-6);
  EXPECT_EQ(x[2 * 47], 0.0f);
}

TEST(FxReverbSlot, ModeSwitchDropsTheImpulseAndRegen) {
  ReverbSlot s = make_slot();
  load_impulse(s, std::vector<float>(100, 0.1f));
  ASSERT_TRUE(s.ir->has_impulse());
  ReverbEngines fresh, retired;
  fresh.ir = std::make_unique<IrReverb>(48000.0f);
  // Installing the same mode still replaces the engine, and the old one with its impulse must come
  // back in `retired`.
  s.set_mode(ReverbMode::Ir, std::move(fresh), retired);
  EXPECT_FALSE(s.ir->has_impulse());
  ASSERT_TRUE(retired.ir);
  ReverbEngines a, r2;
  a.algo = std::make_unique<AlgoReverb>(48000.0f);
  a.algo->regen = 0.4;
  s.set_mode(ReverbMode::Algo, std::move(a), r2);
  // The slot zeroes regen on installation, whatever the new engine carried.
  EXPECT_EQ(s.algo->regen, 0.0);
}

TEST(FxAlgoReverb, SilenceTicksAndBounds) {
  AlgoReverb r(48000);
  std::vector<float> z(2 * 1000, 0.0f);
  r.process(z.data(), z.size());
  for (float v : z) ASSERT_EQ(v, 0.0f);
  struct Case {
    float rate;
    int every;
  };
  for (const Case& k : {Case{48000, 2}, Case{96000, 3}, Case{192000, 5}, Case{32000, 2}}) {
    AlgoReverb a(k.rate);
    std::vector<float> one(2, 0.0f);
    int ticks = 0;
    for (int i = 0; i < 60; ++i) {
      a.process(one.data(), 2);
      // Exact comparison works because a tick assigns literal zero and every later step makes the
      // phase positive.
      if (a.tick_phase == 0.0) ++ticks;  // a tick resets the phase
    }
    EXPECT_NEAR(ticks, 60 / k.every, 1) << k.rate;
  }
  AlgoReverb loud(48000);
  // Input well above full scale exercises the output clamp; the second check rules out passing on
  // silence.
  loud.regen = 0.5;
  auto x = testing::pink_noise(48000, 4.0);
  loud.process(x.data(), x.size());
  EXPECT_LE(testing::peak_of(x), 1.0f);
  EXPECT_GT(testing::peak_of(x), 0.0f);
}

}  // namespace
}  // namespace velmora::fx
