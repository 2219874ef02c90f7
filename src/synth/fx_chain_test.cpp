#include "synth/fx_chain.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::synth {
namespace {

SynthParams all_off() {
  SynthParams p;
  p.reverb_enabled = false;
  return p;
}

std::vector<float> tone_block(std::size_t frames, float amp = 0.3f, float hz = 440.0f) {
  std::vector<float> b(2 * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    b[2 * f] = amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * f / 48000.0f);
    b[2 * f + 1] = 0.5f * b[2 * f];
  }
  return b;
}

TEST(SynthFxChain, ConstructionAtTwoRates) {
  auto c44 = synth_fx_chain_new(44100.0f);
  EXPECT_EQ(c44->reverb[0].combs.front().buffer.size(), 1116u);
  EXPECT_EQ(c44->reverb[0].combs.back().buffer.size(), 1617u);
  EXPECT_EQ(c44->reverb[1].combs.front().buffer.size(), 1139u);
  EXPECT_EQ(c44->reverb[1].combs.back().buffer.size(), 1640u);
  EXPECT_FLOAT_EQ(c44->dc_coef[0], std::exp(-2.0f * std::numbers::pi_v<float> * 10.0f / 44100.0f));
  auto c48 = synth_fx_chain_new(48000.0f);
  EXPECT_EQ(c48->tilt_coef[0], 0.08f);
  EXPECT_FLOAT_EQ(c48->pre_dist[0].tone_coef, 0.525f);
  for (const auto& p : c48->params) EXPECT_EQ(p.current, p.target);
  // Size 0.5 gives the feedbacks the chain is built with.
  const float fb = c48->reverb[0].combs[3].feedback;
  SynthParams p;
  p.reverb_size = 0.5f;
  apply_synth_params(*c48, p);
  EXPECT_EQ(c48->reverb[0].combs[3].feedback, fb);

  std::vector<float> silence(2 * 256, 0.0f);
  process_synth_fx_chain(*c48, silence.data(), silence.size());
  for (float s : silence) EXPECT_EQ(s, 0.0f);
}

TEST(SynthFxChain, StagesOffPassTheInputUnchanged) {
  auto chain = synth_fx_chain_new(48000.0f);
  apply_synth_params(*chain, all_off());
  settle_synth_fx_params(*chain);
  auto block = tone_block(512);
  const auto input = block;
  process_synth_fx_chain(*chain, block.data(), block.size());
  EXPECT_EQ(block, input);

  float one = 0.7f;
  auto fresh = synth_fx_chain_new(48000.0f);
  process_synth_fx_chain(*fresh, &one, 1);
  EXPECT_EQ(one, 0.7f);
  EXPECT_TRUE(fresh->is_reset);
}

TEST(SynthFxChain, DelayTimeFeedbackCapAndPlacement) {
  for (float rate : {48000.0f, 96000.0f}) {
    auto chain = synth_fx_chain_new(rate);
    SynthParams p;
    p.delay_time = 0.5f;
    apply_synth_params(*chain, p);
    EXPECT_NEAR(chain->delay.time, std::pow((88200.0f / 24000.0f - 1.0f) / 25.0f, 0.25f), 1e-5f) << rate;
  }
  auto chain = synth_fx_chain_new(48000.0f);
  SynthParams p;
  p.delay_feedback = 0.9f;
  cap_synth_fx_feedback(*chain);
  apply_synth_params(*chain, p);
  EXPECT_FLOAT_EQ(chain->delay.feedback, 0.6f);
  EXPECT_EQ(chain->feedback_cap_timer, 384000u);
  p.dist_post_fx = true;
  apply_synth_params(*chain, p);
  EXPECT_EQ(chain->slow_timer, 86400u);
  // The cap ends with the block in which its timer runs out.
  chain->feedback_cap_timer = 100;
  std::vector<float> block(2 * 128, 0.0f);
  process_synth_fx_chain(*chain, block.data(), block.size());
  EXPECT_EQ(chain->feedback_cap_timer, 0u);
  EXPECT_FLOAT_EQ(chain->delay.feedback, 0.9f);
}

TEST(SynthFxChain, ChordChangeDucksTheFeedbackForOneDelayTime) {
  SynthParams p;
  p.delay_enabled = true;
  p.delay_mix = 0.5f;
  p.delay_feedback = 0.8f;
  p.delay_time = 0.01f;  // 480 frames at 48 kHz
  std::vector<float> block(2 * 256, 0.0f);
  struct Case {
    const char* name;
    bool capped;
    float ducked;
    float after;
  };
  for (const Case& c : {Case{"plain", false, 0.8f * kChordChangeDuck, 0.8f},
                        Case{"capped by all-notes-off", true, 0.6f * kChordChangeDuck, 0.6f}}) {
    auto chain = synth_fx_chain_new(48000.0f);
    apply_synth_params(*chain, p);
    settle_synth_fx_params(*chain);
    if (c.capped) cap_synth_fx_feedback(*chain);
    ASSERT_TRUE(duck_synth_fx_feedback(*chain)) << c.name;
    EXPECT_EQ(chain->feedback_duck_frames, 480u) << c.name;
    EXPECT_FLOAT_EQ(chain->delay.feedback, c.ducked) << c.name;
    // New parameters during the duck keep it.
    apply_synth_params(*chain, p);
    EXPECT_FLOAT_EQ(chain->delay.feedback, c.ducked) << c.name;
    process_synth_fx_chain(*chain, block.data(), block.size());  // 224 frames of the duck left
    EXPECT_EQ(chain->feedback_duck_frames, 224u) << c.name;
    EXPECT_FLOAT_EQ(chain->delay.feedback, c.ducked) << c.name;
    process_synth_fx_chain(*chain, block.data(), block.size());
    EXPECT_EQ(chain->feedback_duck_frames, 0u) << c.name;
    EXPECT_FLOAT_EQ(chain->delay.feedback, c.after) << c.name;
  }

  // A silent delay is not ducked; a zero delay time still ducks for one frame.
  auto quiet = synth_fx_chain_new(48000.0f);
  SynthParams off = p;
  off.delay_enabled = false;
  apply_synth_params(*quiet, off);
  settle_synth_fx_params(*quiet);
  EXPECT_FALSE(duck_synth_fx_feedback(*quiet));
  EXPECT_EQ(quiet->feedback_duck_frames, 0u);
  EXPECT_FLOAT_EQ(quiet->delay.feedback, 0.8f);
  auto instant = synth_fx_chain_new(48000.0f);
  SynthParams zero = p;
  zero.delay_time = 0.0f;
  apply_synth_params(*instant, zero);
  EXPECT_TRUE(duck_synth_fx_feedback(*instant));  // the target level counts before it settles
  EXPECT_EQ(instant->feedback_duck_frames, 1u);
}

TEST(SynthFxChain, EqualiserBandRules) {
  auto chain = synth_fx_chain_new(48000.0f);
  SynthParams p;
  p.eq_bands = {SynthEqBand{"hpf", 100, 0, 0.7f, "filter", "stereo", true, false},
                SynthEqBand{"hpf", 250, 3, 1.0f, "shelf", "mid", true, false},
                SynthEqBand{"lpf", 5000, 2, 1.0f, "shelf", "side", false, false}};
  for (int i = 0; i < 13; ++i) p.eq_bands.push_back(SynthEqBand{"peak", 300.0f + i, 1, 1, "filter", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{"lpf", 9000, 1, 2, "filter", "stereo", true, false});  // band 17: past 14, dropped
  apply_synth_params(*chain, p);
  EXPECT_EQ(chain->eq.hpf_freq, 250.0);
  EXPECT_EQ(chain->eq.hpf_mode, 1);
  EXPECT_EQ(chain->eq.hpf_channel, 1);
  EXPECT_EQ(chain->eq.lpf_freq, 20000.0);
  EXPECT_EQ(chain->eq.lpf_mode, 0);
  EXPECT_EQ(chain->eq.lpf_channel, 2);
  EXPECT_EQ(chain->eq.bands[10].freq, 310.0);
  EXPECT_EQ(chain->eq.bands[11].freq, 1000.0);  // only 11 peak bands fit in the first 14
  EXPECT_EQ(chain->eq_bands_applied, p.eq_bands);

  // Applying the same record again changes nothing.
  const float fb = chain->reverb[1].combs[0].feedback;
  chain->eq.hpf_freq = -1.0;  // a redesign would overwrite this marker
  apply_synth_params(*chain, p);
  EXPECT_EQ(chain->eq.hpf_freq, -1.0);
  EXPECT_EQ(chain->reverb[1].combs[0].feedback, fb);
}

TEST(SynthFxChain, ModFxModesAndPhase) {
  auto chain = synth_fx_chain_new(48000.0f);
  SynthParams p = all_off();
  p.chorus_enabled = true;
  p.chorus_mix = 0.0f;
  p.modfx_mode = ModFxMode::Phaser;
  p.chorus_speed = 0.5f;
  apply_synth_params(*chain, p);
  EXPECT_FLOAT_EQ(chain->lfo_rate, 0.02f + 1.48f * 0.25f);
  EXPECT_EQ(chain->modfx_prev_mode, 3);
  EXPECT_EQ(chain->modfx_fade, 0.0f);
  std::vector<float> block = tone_block(480);
  process_synth_fx_chain(*chain, block.data(), block.size());
  EXPECT_EQ(chain->modfx_fade, 0.0f);  // mix 0: the fade waits
  EXPECT_EQ(chain->lfo_phase, 0.0);
  p.chorus_mix = 0.5f;
  apply_synth_params(*chain, p);
  block = tone_block(480);
  process_synth_fx_chain(*chain, block.data(), block.size());
  EXPECT_NEAR(chain->modfx_fade, 1.0f, 1e-4f);  // 240 frames of fade
  EXPECT_NEAR(chain->lfo_phase, chain->lfo_rate * 480.0 / 48000.0, 1e-9);
  for (float s : block) ASSERT_TRUE(std::isfinite(s));

  // A slow LFO keeps moving near the wrap point: the phase is kept in double precision.
  chain->lfo_phase = 16000.0;
  chain->lfo_rate = 0.02f;
  const double before = chain->lfo_phase;
  for (int i = 0; i < 10; ++i) {
    block = tone_block(128);
    process_synth_fx_chain(*chain, block.data(), block.size());
  }
  EXPECT_NEAR(chain->lfo_phase - before, 0.02 * 1280.0 / 48000.0, 1e-9);

  p.modfx_mode = ModFxMode::Chorus1;
  apply_synth_params(*chain, p);
  EXPECT_EQ(chain->lfo_rate, 0.0f);
}

TEST(SynthFxChain, NonFiniteBlocksComeOutSilent) {
  auto chain = synth_fx_chain_new(48000.0f);
  SynthParams p;
  p.delay_enabled = true;
  p.distortion_enabled = true;
  p.chorus_enabled = true;
  p.ott_enabled = true;
  apply_synth_params(*chain, p);
  auto block = tone_block(256);
  block[37] = std::numeric_limits<float>::infinity();
  process_synth_fx_chain(*chain, block.data(), block.size());
  for (float s : block) ASSERT_EQ(s, 0.0f);
  block = tone_block(256);
  process_synth_fx_chain(*chain, block.data(), block.size());
  for (float s : block) ASSERT_TRUE(std::isfinite(s));
}

TEST(SynthFxChain, ExpressionModulationTargets) {
  auto chain = synth_fx_chain_new(48000.0f);
  SynthParams p;
  p.chorus_enabled = true;
  p.chorus_mix = 0.3f;
  p.wheel_to_chorus_mix = 1.0f;
  apply_synth_params(*chain, p);
  ASSERT_TRUE(chain->expression.active);
  for (int i = 0; i < 100; ++i) update_synth_fx_modulation(*chain, 128, 127, 0, false);
  EXPECT_EQ(chain->params[kModfxMix].target, 1.0f);
  for (int i = 0; i < 100; ++i) update_synth_fx_modulation(*chain, 128, 0, 0, false);
  EXPECT_FLOAT_EQ(chain->params[kModfxMix].target, 0.3f);

  SynthParams d;
  d.delay_enabled = true;
  d.delay_mix = 0.2f;
  d.mod_env1_to_delay_mix = 0.5f;
  d.mod_env1_sustain = 0.5f;
  apply_synth_params(*chain, d);
  update_synth_fx_modulation(*chain, 128, 0, 0, true);
  for (int i = 0; i < 400; ++i) update_synth_fx_modulation(*chain, 128, 0, 0, true);
  EXPECT_NEAR(chain->params[kDelayModMix].target, 0.2f + 0.5f * 0.5f, 1e-5f);

  SynthParams none;
  none.wheel_to_dist_drive = 1.0f;  // distortion off: the route is stored as 0
  apply_synth_params(*chain, none);
  EXPECT_FALSE(chain->expression.active);
  update_synth_fx_modulation(*chain, 128, 127, 127, true);
  EXPECT_EQ(chain->params[kPreDrive].target, none.distortion_drive);
}

TEST(SynthFxChain, ResetAndMeters) {
  auto chain = synth_fx_chain_new(48000.0f);
  SynthMeters meters;
  chain->meter_sink = &meters;
  chain->publish_meters = true;
  SynthParams p;
  p.ott_enabled = true;
  p.delay_enabled = true;
  apply_synth_params(*chain, p);
  auto block = tone_block(256, 0.5f);
  process_synth_fx_chain(*chain, block.data(), block.size());
  const auto read = meters.read_and_take_peak();
  EXPECT_GT(read[6], 0.0f);
  EXPECT_EQ(read[7], read[6]);
  EXPECT_EQ(meters.read_and_take_peak()[7], 0.0f);  // the reader takes the held peak
  EXPECT_EQ(meters.sequence.load() % 2, 0u);

  reset_synth_fx_chain(*chain);
  EXPECT_TRUE(chain->is_reset);
  EXPECT_FALSE(chain->reverb_active);
  for (const auto& c : chain->reverb[0].combs) {
    for (float s : c.buffer) ASSERT_EQ(s, 0.0f);
  }
  const auto delay_pos = chain->delay.a.pos;
  reset_synth_fx_chain(*chain);  // a second reset changes nothing
  EXPECT_EQ(chain->delay.a.pos, delay_pos);
}

SynthParams every_stage_on() {
  SynthParams p;
  p.distortion_enabled = true;
  p.chorus_enabled = true;
  p.delay_enabled = true;
  p.reverb_enabled = true;
  p.eq_enabled = true;
  p.ott_enabled = true;
  p.tape_enabled = true;
  p.eq_bands.push_back(SynthEqBand{"hpf", 80.0f, 0.0f, 0.707f, "filter", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{"peak", 2000.0f, 3.0f, 1.0f, "filter", "stereo", true, false});
  return p;
}

void run_blocks(SynthFxChain& c, std::vector<float>& buf, std::size_t from, std::size_t to) {
  for (std::size_t f = from; f < to; f += 128) {
    update_synth_fx_modulation(c, 128, 0, 0, true);
    process_synth_fx_chain(c, buf.data() + 2 * f, 2 * std::min<std::size_t>(128, to - f));
  }
}

std::vector<float> recording(const char* name) {
  return velmora::fx::testing::read_f32(std::string(VELMORA_TESTDATA_DIR) + "/" + name);
}

// The chain's output for a fixed input, recorded before its stages were reworked for speed (the
// reverbs a run at a time, the equaliser skipping flat sections, the chorus's memory layout,
// the vector forms of the level detector's logarithms). Every stage on, as the synthesiser
// benchmark runs it: soft pre-distortion, the "chorus1" ensemble, delay, reverb, equaliser, OTT
// and tape; frames 0..2047 and 10240..12287 (the ensemble's lines at their resting length).
// Allowed: 2e-6 absolute (about -114 dB under full scale), the spread of the detector's vector
// logarithms against the scalar ones they replace.
TEST(SynthFxChain, EveryStageOnMatchesTheRecordedOutput) {
  const auto recorded = recording("fx_chain_full.f32");
  ASSERT_EQ(recorded.size(), 2u * 4096u);
  auto chain = synth_fx_chain_new(48000.0f);
  chain->meter_sink = nullptr;
  apply_synth_params(*chain, every_stage_on());
  settle_synth_fx_params(*chain);
  auto buf = velmora::fx::testing::reference_stimulus(12288);
  run_blocks(*chain, buf, 0, 12288);
  auto got = velmora::fx::testing::frames_of(buf, 0, 2048);
  const auto tail = velmora::fx::testing::frames_of(buf, 10240, 12288);
  got.insert(got.end(), tail.begin(), tail.end());
  EXPECT_LE(velmora::fx::testing::max_abs_diff(got, recorded), 2e-6);
}

// The node modes with their fades: "chorus2" for 2048 frames, then "flanger" and "phaser" (each
// change fading over 5 ms), post distortion in "fold", a darker and then brighter reverb return
// with its trim at -3 dB, OTT off. Recorded like the test above, same tolerance.
TEST(SynthFxChain, NodeModesMatchTheRecordedOutput) {
  const auto recorded = recording("fx_chain_nodes.f32");
  ASSERT_EQ(recorded.size(), 2u * 6144u);
  auto chain = synth_fx_chain_new(48000.0f);
  chain->meter_sink = nullptr;
  SynthParams p = every_stage_on();
  p.modfx_mode = ModFxMode::Chorus2;
  p.dist_post_fx = true;
  p.distortion_style = DistortionStyle::Fold;
  p.reverb_tone = 0.2f;
  p.reverb_trim = -3.0f;
  p.ott_enabled = false;
  apply_synth_params(*chain, p);
  settle_synth_fx_params(*chain);
  auto buf = velmora::fx::testing::reference_stimulus(6144);
  run_blocks(*chain, buf, 0, 2048);
  p.modfx_mode = ModFxMode::Flanger;
  p.reverb_tone = 0.9f;
  apply_synth_params(*chain, p);
  run_blocks(*chain, buf, 2048, 4096);
  p.modfx_mode = ModFxMode::Phaser;
  p.chorus_depth = 0.9f;
  apply_synth_params(*chain, p);
  run_blocks(*chain, buf, 4096, 6144);
  EXPECT_LE(velmora::fx::testing::max_abs_diff(buf, recorded), 2e-6);
}

}  // namespace
}  // namespace velmora::synth
