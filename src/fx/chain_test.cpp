/*
 * Drives the effects chain through its public calls: a test builds a chain, sets fields directly,
 * runs interleaved stereo blocks through the insert or master stage, and reads back both the
 * samples and the chain's state. State carries over from block to block, so several tests run
 * blocks first, to finish a fade or fill a filter, before the step they check. The LoudestWindow
 * tests drive that ring buffer on its own, without a chain.
 */
#include "fx/chain.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/fake_nam.hpp"
#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

using testing::stereo_sine;

std::unique_ptr<FxChain> make_chain(std::size_t max_frames = 512) { return std::make_unique<FxChain>(max_frames); }

TEST(FxChain, FreshChainAndRateChange) {
  auto c = make_chain();
  auto x = stereo_sine(440, 48000, 256, 0.7);
  auto y = x;
  chain_process_inserts(*c, y.data(), y.size());
  EXPECT_EQ(y, x);
  EXPECT_EQ(c->in_ramp[0].length, 720u);

  // Lengths are held in frames, so doubling the rate doubles the ramp from 720 to 1440, 15 ms both
  // times. At 96 kHz the others come to 0.5 s for the calibration glide, 0.1 s for the capture
  // glide, 2 s for the level hold and 3 s for the loudness window.
  chain_set_sample_rate(*c, 96000.0f);
  EXPECT_EQ(c->in_ramp[5].length, 1440u);
  EXPECT_EQ(c->calib_glide_length, 48000u);
  EXPECT_EQ(c->capture_glide_length, 9600u);
  EXPECT_EQ(c->level[3].hold_length, 192000u);
  EXPECT_EQ(c->lufs->window_frames(), 288000u);
  EXPECT_EQ(c->ott_dry.size(), 2u * 960 + 4);
}

TEST(FxChain, ResetModulesRepairsNonFiniteGains) {
  auto c = make_chain();
  c->out_gain[3] = NAN;
  c->peak_hold[3] = INFINITY;
  c->peak_in[2] = 0.5f;
  // The range is half open: 3 to 3 is empty and must touch nothing, so the NaN planted above
  // survives. The later call, 2 to 4, covers modules 2 and 3.
  chain_reset_modules(*c, 3, 3);
  EXPECT_TRUE(std::isnan(c->out_gain[3]));
  EXPECT_EQ(c->peak_in[2], 0.5f);
  chain_reset_modules(*c, 2, 4);
  EXPECT_EQ(c->out_gain[3], 1.0f);
  EXPECT_EQ(c->peak_hold[3], 1.0f);
  EXPECT_EQ(c->peak_in[2], 0.0f);
}

// Runs `blocks` blocks of a sine through the insert stage.
void run_inserts(FxChain& c, int blocks, double amp = 0.5, std::size_t frames = 256) {
  for (int b = 0; b < blocks; ++b) {
    // At 375 Hz a cycle takes 128 frames, so each block of 256 joins the next without a jump
    // although the sine is made afresh. Another frame count must be a multiple of 128 to keep
    // this.
    auto x = stereo_sine(375, 48000, frames, amp);  // two whole cycles per block
    chain_process_inserts(c, x.data(), x.size());
  }
}

TEST(FxModuleFrame, GainCaptureGlidesToTheLevelRatio) {
  struct Case {
    float model_gain;
    float want_db;
  };
  // Halving the level asks for 20 log10(1 / 0.5) = 6.02 dB of make-up. A gain of 100 would ask for
  // -40 dB, which is held at the limit of -24.
  for (const Case& k : {Case{0.5f, 6.02f}, Case{100.0f, -24.0f}}) {
    auto c = make_chain();
    c->bypass[kNam] = false;
    c->nam.set_model(std::make_unique<testing::FakeNam>(k.model_gain), 0.0f, 1.0f);
    run_inserts(*c, 20, 0.01);  // past the 100 ms fade-in
    // Capturing during the fade-in would measure the model at the wrong level. At amplitude 0.01
    // even a gain of 100 peaks near 1, under the soft ceiling's knee at 3, so the ceiling does not
    // bend the ratio.
    gain_capture_start(*c, kNam);
    run_inserts(*c, 8, 0.01);
    gain_capture_stop(*c, kNam);
    EXPECT_NEAR(c->capture[kNam].glide_to_db, k.want_db, 0.05);
    run_inserts(*c, 19);  // 4864 frames: past the 4800-frame glide
    EXPECT_EQ(c->capture[kNam].gliding, 0);
    EXPECT_NEAR(20 * std::log10(c->out_gain[kNam]), k.want_db, 0.05);
  }
  // Stop straight after start: no frames, nothing changes.
  auto c = make_chain();
  gain_capture_start(*c, kComp);
  gain_capture_stop(*c, kComp);
  EXPECT_EQ(c->capture[kComp].gliding, 0);
  EXPECT_EQ(c->out_gain[kComp], 1.0f);
}

TEST(FxModuleFrame, ClipCompensateAndCalibrationTargets) {
  auto c = make_chain();
  c->peak_hold[1] = 1.0f;
  // 0.8414 is -1.5 dB, the cut made for a held peak of 1. Clearing the peak afterwards keeps the
  // same clip from being counted twice.
  clip_compensate(*c, 1);
  EXPECT_NEAR(c->out_gain[1], 0.8414f, 1e-4);
  EXPECT_EQ(c->peak_hold[1], 0.0f);
  c->peak_hold[2] = 0.9f;
  // A peak of 0.9 lies above 0.8414 yet leaves the gain alone, so the size of the cut is not the
  // level that triggers it.
  clip_compensate(*c, 2);
  EXPECT_EQ(c->out_gain[2], 1.0f);
  EXPECT_EQ(c->peak_hold[2], 0.0f);

  for (std::size_t m : {2, 3, 4, 10, 11}) {
    c->bypass[m] = false;
    module_calibrate(*c, m);
    EXPECT_EQ(c->meter[m].armed, 0) << m;
  }
  module_calibrate(*c, kChorus);  // bypassed
  EXPECT_EQ(c->meter[kChorus].armed, 0);
  c->bypass[kChorus] = false;
  module_calibrate(*c, kChorus);
  EXPECT_EQ(c->meter[kChorus].armed, 1);
}

TEST(FxModuleFrame, GainLimits) {
  auto c = make_chain();
  c->in_gain[0] = 0.5f;  // module 0 bypassed: its input gain still applies
  auto x = stereo_sine(300, 48000, 256, 0.8);
  auto y = x;
  chain_process_inserts(*c, y.data(), y.size());
  // The comparison starts at the first frame: a gain set before the first block must apply at
  // once, without a ramp.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(y[i], x[i] * 0.5f);

  c->bypass[kComp] = false;
  c->out_gain[kComp] = 100.0f;
  run_inserts(*c, 1);
  EXPECT_EQ(c->out_gain[kComp], kMaxOutGain);

  c->bypass[kLimiter] = false;
  c->bypass[kInflamer] = false;
  // One value lies above 1 and one below. Processing must put both back to exactly 1, so a gain
  // set on these two modules does not last.
  c->out_gain[kLimiter] = 2.0f;
  c->out_gain[kInflamer] = 0.1f;
  auto z = stereo_sine(300, 48000, 256, 0.1);
  chain_process_master(*c, z.data(), z.size());
  EXPECT_EQ(c->out_gain[kLimiter], 1.0f);
  EXPECT_EQ(c->out_gain[kInflamer], 1.0f);
}

TEST(FxInsertStage, SoftCeilingIsSmoothAndFlagsClips) {
  struct Case {
    float in, out;
    bool shaped;
  };
  // Above 3 the curve is 4 - exp(3 - x), so 10 gives about 3.9991 and the output stays within 4.
  // Negative input mirrors it, and 3 itself passes unchanged. Infinity and NaN become 0 but report
  // false, because the result tells of shaped samples and a replaced one does not count.
  const Case cases[] = {{10.0f, 4.0f - std::exp(-7.0f), true}, {-10.0f, -(4.0f - std::exp(-7.0f)), true},
                        {3.0f, 3.0f, false},  {3.001f, 4.0f - std::exp(-0.001f), true},
                        {INFINITY, 0.0f, false}, {NAN, 0.0f, false}, {2.5f, 2.5f, false}};
  for (const auto& k : cases) {
    float v[2] = {k.in, 0.0f};
    EXPECT_EQ(soft_ceiling(v, 2), k.shaped) << k.in;
    EXPECT_NEAR(v[0], k.out, 1e-5) << k.in;
  }
  // Continuous in value and slope at the knee.
  float a[2] = {3.0f + 1e-3f, 3.0f - 1e-3f};
  soft_ceiling(a, 2);
  EXPECT_NEAR((a[0] - a[1]) / 2e-3f, 1.0f, 2e-3);

  auto c = make_chain();
  c->bypass[kNam] = false;
  c->nam.set_model(std::make_unique<testing::FakeNam>(0.0f, 10.0f), 0.0f, 1.0f);
  c->nam.xfade_pos = c->nam.xfade_len;  // no fade-in
  run_inserts(*c, 1);
  EXPECT_TRUE(c->clip_flags & (1u << kNam));
}

TEST(FxInsertStage, NonFiniteBlockIsZeroedAndStateCleared) {
  auto c = make_chain();
  c->bypass[kTone] = false;
  c->tone.xhighpass.freq = 0.5f;
  c->tone.xhighpass.update();
  // These blocks move the high-pass state away from zero, so the zero found at the end shows a
  // reset and not a filter that never ran.
  run_inserts(*c, 4);
  auto x = stereo_sine(300, 48000, 256, 0.5);
  x[37] = NAN;
  chain_process_inserts(*c, x.data(), x.size());
  for (float v : x) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(c->tone.xhighpass.pair.first.s1, 0.0);
}

TEST(FxInsertStage, NonFiniteRepairedByTheAmpCeilingStillResetsTheStage) {
  // The tone filter's state turns NaN; the amp model's ceiling makes the block finite again, but
  // without a reset every later block would come out silent.
  for (bool post : {false, true}) {
    auto c = make_chain();
    c->bypass[kTone] = false;
    c->bypass[kNam] = false;
    c->nam_post_fx = post;
    c->nam.set_model(std::make_unique<testing::FakeNam>(1.0f), 0.0f, 1.0f);
    c->nam.xfade_pos = c->nam.xfade_len;
    run_inserts(*c, 2);
    auto x = stereo_sine(375, 48000, 256, 0.5);
    x[40] = NAN;
    chain_process_inserts(*c, x.data(), x.size());
    // The ceiling has already replaced the NaN, so the block looks finite by the end. Silence here
    // shows that the bad value was noticed all the same.
    for (float v : x) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(c->clip_flags & (1u << kNam), 0u) << "a replaced NaN is no clip";
    auto y = stereo_sine(375, 48000, 256, 0.5);
    chain_process_inserts(*c, y.data(), y.size());
    EXPECT_GT(testing::peak_of(y), 0.1f) << "post " << post;
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(FxInsertStage, PostFxOrderPutsTheCabinetLast) {
  // A single-tap cabinet of 1.0 leaves only its -10 dB: with post_fx it also lowers the reverb.
  for (bool post : {false, true}) {
    auto c = make_chain();
    c->bypass[kCab] = false;
    c->bypass[kReverb] = false;
    std::vector<float> one = {1.0f};
    c->cab.install(cab_build_engine(one, one, 48000.0f));
    c->reverb.wetness = 1.0f;  // wet only; with no impulse the reverb is silent
    c->nam_post_fx = post;
    auto x = stereo_sine(300, 48000, 256, 0.5);
    chain_process_inserts(*c, x.data(), x.size());
    EXPECT_EQ(testing::peak_of(x), 0.0f);
  }
  auto c = make_chain();
  c->bypass[kCab] = false;
  c->bypass[kChorus] = false;
  std::vector<float> one = {1.0f};
  c->cab.install(cab_build_engine(one, one, 48000.0f));
  c->chorus.dry_wet = 0.0;
  // The reset takes up the new dry_wet: the wet weight becomes 1 - (1 - 0)^2 = 0. Without it the
  // weight would start at the 0.36 that the default of 0.2 gives, and the first block would fade
  // down from there.
  c->chorus.reset(48000.0f);
  c->nam_post_fx = true;
  std::vector<float> x(512, 0.5f), y = x;
  chain_process_inserts(*c, y.data(), y.size());
  EXPECT_NEAR(y[510], 0.5f * kCabTrim, 1e-4);
}

TEST(FxMasterStage, OttBypassCrossfade) {
  auto c = make_chain();
  for (std::size_t m = 8; m < 12; ++m) c->bypass[m] = true;
  auto x = stereo_sine(300, 48000, 256, 0.5);
  auto y = x;
  chain_process_master(*c, y.data(), y.size());
  EXPECT_EQ(y, x) << "all master modules bypassed";

  set_bypass(*c, kOtt, false);  // after the first block: fades in
  EXPECT_EQ(c->ott_mix, 0.0f);
  chain_process_master(*c, y.data(), y.size());
  // The fade takes 480 frames, 10 ms at 48 kHz, so one block of 256 reaches 0.5333. The second
  // block passes the end and must stop at exactly 1.
  EXPECT_NEAR(c->ott_mix, 256.0f / 480.0f, 1e-5);
  chain_process_master(*c, y.data(), y.size());
  EXPECT_EQ(c->ott_mix, 1.0f);

  set_bypass(*c, kOtt, true);
  chain_process_master(*c, y.data(), y.size());
  EXPECT_NEAR(c->ott_mix, 1.0f - 256.0f / 480.0f, 1e-5);
  auto z = stereo_sine(300, 48000, 256, 0.5);
  auto dry = z;
  chain_process_master(*c, z.data(), z.size());
  EXPECT_EQ(c->ott_mix, 0.0f);
  // The fade-out had 480 - 256 = 224 frames left when this block began. Past them the samples must
  // equal the input exactly, with no trace of the mix.
  for (std::size_t i = 2 * 224; i < z.size(); ++i) ASSERT_EQ(z[i], dry[i]) << "frames after the fade are dry";

  auto fresh = make_chain();
  set_bypass(*fresh, kOtt, false);  // before any block: at once
  EXPECT_EQ(fresh->ott_mix, 1.0f);
}

TEST(FxMasterStage, NonFiniteBlockResetsTheStage) {
  auto c = make_chain();
  for (std::size_t m = 8; m < 12; ++m) c->bypass[m] = false;
  for (int i = 0; i < 4; ++i) {
    auto x = stereo_sine(300, 48000, 256, 0.5);
    chain_process_master(*c, x.data(), x.size());
  }
  auto x = stereo_sine(300, 48000, 256, 0.5);
  x[11] = INFINITY;
  chain_process_master(*c, x.data(), x.size());
  for (float v : x) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(c->eq.hpf.first.s1, 0.0);
  EXPECT_EQ(c->ott.bands[0].G, -100.0f);
  auto y = stereo_sine(300, 48000, 256, 0.5);
  chain_process_master(*c, y.data(), y.size());
  EXPECT_GT(testing::peak_of(y), 0.0f);
}

TEST(FxChain, NonFiniteInputNeverLeavesTheChain) {
  auto c = make_chain();
  for (std::size_t m = 0; m < kModules; ++m) c->bypass[m] = false;
  c->nam.set_model(std::make_unique<testing::FakeNam>(1.0f), 0.0f, 1.0f);
  testing::Rng rng(3);
  for (int b = 0; b < 40; ++b) {
    auto x = stereo_sine(200 + b * 10, 48000, 128, 0.8);
    // Blocks 0, 3, 6 and so on get one bad sample, -infinity on even blocks and NaN on odd ones.
    // The finite blocks between them show whether bad state was carried over. The fixed seed makes
    // a failure repeatable.
    if (b % 3 == 0) x[rng.s % x.size()] = (b % 2) ? NAN : -INFINITY;
    chain_process_inserts(*c, x.data(), x.size());
    chain_process_master(*c, x.data(), x.size());
    for (float v : x) ASSERT_TRUE(std::isfinite(v)) << "block " << b;
    rng.next();
  }
}

TEST(FxModuleFrame, LoudestWindowKeepsTheLoudestRing) {
  LoudestWindow w;
  std::vector<float> expected;
  testing::Rng rng(9);
  auto feed = [&](std::size_t n, double amp) {
    for (std::size_t i = 0; i < n; ++i) w.write(static_cast<float>(rng.next() * amp));
  };
  // Writing 777 past the full length wraps the ring, so its oldest sample no longer sits in slot
  // 0. The copy is compared with the raw ring and must therefore come in slot order, not in time
  // order.
  feed(LoudestWindow::kLength + 777, 0.9);
  w.take_snapshot();
  expected = w.ring;
  feed(5000, 0.1);  // partly overwritten
  std::vector<float> got(LoudestWindow::kLength);
  w.copy_snapshot(got.data());
  EXPECT_EQ(got, expected);
  feed(3 * LoudestWindow::kLength, 0.1);  // wholly overwritten
  w.copy_snapshot(got.data());
  EXPECT_EQ(got, expected);
  double s = 0;
  for (float v : w.ring) s += double(v) * v;
  EXPECT_NEAR(w.sum_sq, s, 1e-9 * s);
}

TEST(FxModuleFrame, LoudestWindowBlockWritesMatchSampleWrites) {
  // Blocks that wrap the ring and start and finish a snapshot's saving part way.
  LoudestWindow a, b;
  testing::Rng rng(10);
  const std::size_t sizes[] = {256, 1, 4000, 19199, 333};
  for (std::size_t round = 0; round < 12; ++round) {
    std::vector<float> x(sizes[round % 5]);
    for (auto& v : x) v = static_cast<float>(rng.next() * (round % 3 == 0 ? 0.9 : 0.2));
    for (float v : x) a.write(v);
    b.write_block(x.data(), x.size());
    if (round % 4 == 1) {
      a.take_snapshot();
      b.take_snapshot();
    }
    ASSERT_EQ(a.ring, b.ring) << round;
    ASSERT_EQ(a.snapshot, b.snapshot) << round;
    // Exact equality on a running floating-point sum: write_block has to update it in the same
    // order as write does, since another grouping would round differently.
    ASSERT_EQ(a.sum_sq, b.sum_sq) << round;
    ASSERT_EQ(a.write_pos, b.write_pos) << round;
    ASSERT_EQ(a.snap_saved, b.snap_saved) << round;
    ASSERT_EQ(a.ring_full, b.ring_full) << round;
  }
}

TEST(FxChain, LongBlocksAreProcessedInPieces) {
  auto c = make_chain(64);
  c->bypass[kCentaur] = false;
  c->bypass[kReverb] = false;
  std::vector<float> x = stereo_sine(300, 48000, 1000, 0.5);
  chain_process_inserts(*c, x.data(), x.size());
  // Pieces of at most 64 frames cut the 1000 into 15 full ones and one of 40. The buffer stays at
  // 64 stereo frames, so a long block does not make it grow.
  EXPECT_EQ(c->centaur.clean_low.size(), 128u);
  EXPECT_GT(testing::peak_of(x, 1800), 0.0f);
}

}  // namespace
}  // namespace velmora::fx
