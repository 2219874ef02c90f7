/*
 * Checks the per-sample voice renderer against laws that can be worked out by hand: creation
 * values, seeding, unison layout, release, filter bypass, retargeting and glide. Tests build a
 * SynthParams, often from plain_sine, pass it to make_voice, advance the voice with render or a
 * tick, and then read its fields directly. Rendering moves the voice's state on, so the number of
 * frames before a check is part of what is tested.
 */
#include "synth/voice.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "synth/test_support.hpp"

namespace velmora::synth {
namespace {

constexpr float kRate = 48000.0f;
const ExpressionSource kGlobal{0, 0, ExpressionSource::Global};

// Leaves a single sine with no filter, noise or drift. Sustain at 1 keeps the decay from lowering
// the level, so output depends only on attack, velocity and oscillator.
SynthParams plain_sine() {
  SynthParams p;
  p.osc1_waveform = OscWaveform::Sine;
  p.osc2_enabled = false;
  p.filter_enabled = false;
  p.sub_enabled = false;
  p.noise_enabled = false;
  p.analog = 0.0f;
  p.amp_sustain = 1.0f;
  return p;
}

// A null table selects one shared static table that receives no events. A test passing its own
// table must keep it alive through release, when the voice reads it again. The index is the random
// seed.
std::unique_ptr<SynthVoice> make_voice(const SynthParams& p, std::uint8_t note = 60, std::uint8_t vel = 100,
                                       std::uint64_t index = 1, float rate = kRate,
                                       const note_expression::MidiExpressionTable* table = nullptr,
                                       ExpressionSource src = kGlobal) {
  auto v = std::make_unique<SynthVoice>();
  static note_expression::MidiExpressionTable quiet;
  synth_voice_new(*v, note, vel, rate, p, src, index, nullptr, std::nullopt, table ? *table : quiet);
  return v;
}

std::vector<float> render(SynthVoice& v, int n) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) {
    auto lr = synth_voice_render(v);
    out.push_back(lr[0]);
    out.push_back(lr[1]);
  }
  return out;
}

TEST(SynthVoice, DeterministicFromSeeds) {
  SynthParams p;
  p.analog = 1.0f;
  p.unison_voices = 3;
  p.unison_detune = 10.0f;
  p.noise_level = 0.2f;
  auto a = make_voice(p, 60, 100, 7), b = make_voice(p, 60, 100, 7), c = make_voice(p, 60, 100, 8);
  EXPECT_EQ(render(*a, 2000), render(*b, 2000));
  EXPECT_NE(a->mod.pitch_drift, c->mod.pitch_drift);

  p.analog = 0.0f;
  auto flat = make_voice(p, 60, 100, 7);
  EXPECT_EQ(flat->mod.pitch_drift, 1.0f);
  EXPECT_EQ(flat->mod.cutoff_drift, 1.0f);
  EXPECT_EQ(flat->mod.gain_drift, 1.0f);
  EXPECT_EQ(flat->mod.amp_time_factor, 1.0f);
  p.analog = 1.0f;
  p.analog_enabled = false;
  EXPECT_EQ(make_voice(p)->mod.pitch_drift, 1.0f);
}

TEST(SynthVoice, UnisonLayout) {
  // Row n - 2 holds n positions, spaced 2 / (n - 1) apart. The order runs from the centre
  // outwards, negative before positive, so the outermost pair comes last: n = 4 has spacing 2/3
  // and gives -1/3, 1/3, -1, 1.
  const std::vector<std::vector<float>> expected = {
      {-1, 1},
      {0, -1, 1},
      {-1.0f / 3, 1.0f / 3, -1, 1},
      {0, -0.5f, 0.5f, -1, 1},
      {-0.2f, 0.2f, -0.6f, 0.6f, -1, 1},
      {0, -1.0f / 3, 1.0f / 3, -2.0f / 3, 2.0f / 3, -1, 1},
      {-1.0f / 7, 1.0f / 7, -3.0f / 7, 3.0f / 7, -5.0f / 7, 5.0f / 7, -1, 1},
  };
  for (int n = 2; n <= 8; ++n) {
    const auto x = unison_positions(n);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(x[k], expected[n - 2][k], 1e-6f) << n << " " << k;
  }
  SynthParams p;
  p.unison_voices = 3;
  p.unison_spread = 1.0f;
  auto v = make_voice(p);
  ASSERT_EQ(v->unison.count, 3);
  EXPECT_EQ(v->unison.slots[0].left, 1.0f);
  EXPECT_EQ(v->unison.slots[0].right, 1.0f);
  // The squares of the two pan gains add up to 2 at any of these positions: 1 + 1 in the centre, 2
  // + 0 at the edge.
  EXPECT_NEAR(v->unison.slots[1].left, std::sqrt(2.0f), 1e-6f);
  EXPECT_NEAR(v->unison.slots[1].right, 0.0f, 1e-6f);
  EXPECT_NEAR(v->unison.slots[2].left, 0.0f, 1e-6f);
  EXPECT_NEAR(v->unison.slots[2].right, std::sqrt(2.0f), 1e-6f);
  // Zero and one both mean no stack at all, shown as count 0; anything above eight is held at
  // eight.
  for (auto [voices, count] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{9, 8}, std::pair{255, 8}}) {
    p.unison_voices = static_cast<std::uint8_t>(voices);
    EXPECT_EQ(make_voice(p)->unison.count, count) << voices;
  }
}

TEST(SynthVoice, UnisonWithoutSpreadAveragesToEitherChannel) {
  SynthParams p = plain_sine();
  p.unison_voices = 4;
  p.unison_spread = 0.0f;
  auto v = make_voice(p);
  EXPECT_FLOAT_EQ(v->unison.gain, 0.5f);
  // Despite its name this is the same four-slot voice with the same seed, read through the mono
  // tick.
  auto mono = make_voice(p);
  for (int i = 0; i < 500; ++i) {
    auto lr = synth_voice_tick_stereo(*v);
    EXPECT_FLOAT_EQ(lr[0], lr[1]);
    EXPECT_FLOAT_EQ(synth_voice_tick_mono(*mono), lr[0]);
  }
}

TEST(SynthVoice, CreationFrequenciesAndFilter) {
  SynthParams p;
  p.osc2_detune = -20.0f;
  auto v = make_voice(p, 69);
  // The sign of the detune is dropped: -20 gives the pair +20 and -20. The size is limited too, so
  // 80 becomes 50 below.
  EXPECT_EQ(v->osc2a.detune.current, 20.0f);
  EXPECT_EQ(v->osc2b.detune.current, -20.0f);
  EXPECT_TRUE(v->osc2_pair);
  p.osc2_detune = 80.0f;
  EXPECT_EQ(make_voice(p)->osc2a.detune.current, 50.0f);
  p.osc2_detune = 0.0f;
  EXPECT_FALSE(make_voice(p)->osc2_pair);

  p.sub_octave = -1;
  EXPECT_FLOAT_EQ(make_voice(p, 69)->sub.base_frequency, 220.0f);
  p.sub_octave = -2;
  EXPECT_FLOAT_EQ(make_voice(p, 69)->sub.base_frequency, 110.0f);
  p.osc2_semi = 3;
  p.osc2_octave = 7;
  p.osc2_oct = 1;
  // The three offsets add up in semitones: 3 from osc2_semi, 7 from osc2_octave and 12 from
  // osc2_oct make 22.
  EXPECT_NEAR(make_voice(p, 69)->osc2a.base_frequency, 440.0f * std::exp2(22.0f / 12.0f), 0.01f);
  auto over = std::make_unique<SynthVoice>();
  // The 0 passed in the optional argument replaces osc2_semi, so its 3 drops out and 7 + 12 = 19
  // remains.
  synth_voice_new(*over, 69, 100, kRate, p, kGlobal, 0, nullptr, 0, note_expression::expression_table());
  EXPECT_NEAR(over->osc2a.base_frequency, 440.0f * std::exp2(19.0f / 12.0f), 0.01f);

  p.filter_cutoff = 30000.0f;
  auto hi = make_voice(p, 60, 100, 1, 44100.0f);
  // The filter's own limit follows the sample rate, 0.45 x 44100 = 19845, while base_cutoff stops
  // at a fixed 20000.
  EXPECT_FLOAT_EQ(hi->filter.cutoff, 19845.0f);
  EXPECT_FLOAT_EQ(hi->base_cutoff, 20000.0f);

  // An unknown code held in memory falls back to the field's default shape, never indexing out.
  p.osc1_waveform = static_cast<OscWaveform>(200);
  p.filter_type = static_cast<FilterType>(99);
  p.lfo1_shape = static_cast<LfoShape>(42);
  auto odd = make_voice(p);
  EXPECT_EQ(odd->osc1.kind, OscKind::Table);
  EXPECT_EQ(odd->filter.response, 5);
  EXPECT_EQ(odd->mod.lfo1.shape, 6);

  p = SynthParams{};
  p.amp_attack = 5.0f;
  p.analog = 1.0f;
  for (std::uint64_t i = 0; i < 20; ++i) EXPECT_LE(make_voice(p, 60, 100, i)->amp_env.attack, 5.0f * kRate);
}

TEST(SynthVoice, SineVoicePeaksAtHalf) {
  auto v = make_voice(plain_sine(), 60, 127);
  auto out = render(*v, 48000);
  EXPECT_NEAR(testing_support::peak(out), 0.5f, 1e-3f);
}

// At level 0 oscillator 1 is not advanced, so its phase stays at 0. Sync needs that phase, so the
// oscillator then runs while still adding nothing to the output.
TEST(SynthVoice, SilentOscillatorsKeepThePhaseButSyncStillRuns) {
  SynthParams p = plain_sine();
  p.osc1_level = 0.0f;
  auto quiet = make_voice(p);
  render(*quiet, 100);
  EXPECT_EQ(quiet->osc1.phase, 0.0f);
  p.osc_sync = true;
  auto sync = make_voice(p);
  auto out = render(*sync, 100);
  EXPECT_GT(sync->osc1.phase, 0.0f);
  EXPECT_EQ(testing_support::peak(out), 0.0f);
}

TEST(SynthVoice, ReleaseAndLiftLaws) {
  note_expression::MidiExpressionTable table;
  ExpressionSource src{0, 1, ExpressionSource::Channel};
  SynthParams p = plain_sine();
  p.amp_release = 1.0f;
  p.lift_to_release = 1.0f;
  p.lift_to_cutoff = 0.5f;
  p.filter_enabled = true;
  p.filter_cutoff = 1000.0f;

  struct Case {
    std::uint8_t release_velocity;
    float release_factor;
    float cutoff_octaves;
  };
  // Lift is measured from 64: 127 gives 63/63 = 1 and 1 gives -63/64. Release time scales by 2^(-2
  // x lift), so 127 yields 0.25, and the cut-off moves by -2 x 0.5 x lift octaves. Velocity 0
  // counts as no lift, like 64.
  const Case cases[] = {{127, 0.25f, -1.0f}, {1, std::exp2(2.0f * 63.0f / 64.0f), 63.0f / 64.0f}, {64, 1.0f, 0.0f},
                        {0, 1.0f, 0.0f}};
  for (const auto& c : cases) {
    auto v = make_voice(p, 60, 100, 1, kRate, &table, src);
    render(*v, 100);
    // The lift has to be in the table before the release call, which reads it from there.
    table.note_off(0, 1, 60, c.release_velocity);
    synth_voice_release_velocity(*v);
    EXPECT_EQ(v->amp_env.stage, AdsrStage::Release);
    EXPECT_NEAR(v->amp_env.release / kRate, c.release_factor, 1e-4f) << int(c.release_velocity);
    EXPECT_NEAR(v->log2_cutoff.target - std::log2(1000.0f), c.cutoff_octaves, 1e-4f) << int(c.release_velocity);
  }
  // A global note ignores the lift.
  auto g = make_voice(p, 60, 100, 1, kRate, &table, kGlobal);
  table.note_off(0, 1, 60, 127);
  synth_voice_release_velocity(*g);
  EXPECT_EQ(g->amp_env.release, kRate);
  // The cut-off target never goes below 20 Hz.
  p.filter_cutoff = 25.0f;
  // Full lift would lower 25 Hz by two octaves to 6.25 Hz, so the floor decides the result.
  p.lift_to_cutoff = 1.0f;
  auto low = make_voice(p, 60, 100, 1, kRate, &table, src);
  table.note_off(0, 1, 60, 127);
  synth_voice_release_velocity(*low);
  EXPECT_NEAR(low->log2_cutoff.target, std::log2(20.0f), 1e-5f);
}

TEST(SynthVoice, FilterSwitchOffFadesThenBypasses) {
  SynthParams p;
  p.analog = 0.0f;
  auto v = make_voice(p);
  render(*v, 1000);
  EXPECT_TRUE(v->filter_running);
  v->filter_wet.target = 0.0f;
  int samples = 0;
  while (v->filter_running && samples < 48000) {
    synth_voice_render(*v);
    ++samples;
  }
  EXPECT_GT(samples, 1500);  // about 35 ms of a 5 ms time constant
  EXPECT_LT(samples, 2500);
  // The state is cleared on bypass, so a filter switched on again does not start from old values.
  for (float s : v->filter.s) EXPECT_EQ(s, 0.0f);
}

TEST(SynthVoice, VoiceEndsWhenTheEnvelopeIsOff) {
  SynthParams p = plain_sine();
  p.amp_release = 0.01f;
  auto v = make_voice(p);
  render(*v, 100);
  synth_voice_release_velocity(*v);
  // The release lasts 0.01 x 48000 = 480 samples; one more lets the voice see the finished
  // envelope.
  render(*v, 481);
  EXPECT_FALSE(v->active);
  EXPECT_EQ(synth_voice_tick_mono(*v), 0.0f);
}

TEST(SynthVoice, RetargetGlidesWithoutJumps) {
  SynthParams p;
  p.analog = 0.0f;
  p.unison_voices = 2;
  auto v = make_voice(p);
  float prev = synth_voice_render(*v)[0];
  for (int i = 0; i < 2000; ++i) prev = synth_voice_render(*v)[0];
  SynthParams q = p;
  q.osc1_level = 0.2f;
  q.filter_type = FilterType::Hp24;
  q.filter_cutoff = 3000.0f;
  q.lfo1_to_pitch = 0.5f;
  synth_voice_retarget(*v, q);
  // 240 samples are 5 ms at this rate. Left and right filters must fade together or the channels
  // would differ in response.
  EXPECT_EQ(v->filter.crossfade_counter, 240u);
  EXPECT_EQ(v->unison.right_filter.crossfade_counter, 240u);
  EXPECT_TRUE(v->mod.amounts_moving);
  float worst = 0.0f;
  for (int i = 0; i < 4800; ++i) {
    const float s = synth_voice_render(*v)[0];
    worst = std::max(worst, std::fabs(s - prev));
    prev = s;
  }
  EXPECT_LT(worst, 0.1f);
  // The level is compared exactly: smoothing has to land on its target, not just approach it.
  EXPECT_EQ(v->osc1_level.current, 0.2f);
  EXPECT_NEAR(v->log2_cutoff.current, std::log2(3000.0f), 0.02f);  // five 20 ms time constants
  EXPECT_FALSE(v->mod.amounts_moving);
  EXPECT_TRUE(v->mod.lfo1_active);
}

TEST(SynthVoice, GlideMovesThePitch) {
  auto v = make_voice(plain_sine(), 72);
  synth_voice_start_glide(*v, 60.0f, 0.1f);
  // Starting at note 60 for a voice on 72 gives 2^(-12/12) = 0.5, set before any sample is
  // rendered.
  EXPECT_NEAR(v->tuning_ratio, 0.5f, 1e-6f);
  render(*v, 48000);
  EXPECT_NEAR(v->tuning_ratio, 1.0f, 1e-6f);
  // The argument is in cents and reaches the oscillator at once: 2^(100/1200) is one semitone.
  synth_voice_set_tuning(*v, 100.0f);
  EXPECT_NEAR(v->osc1.tuning_multiplier, std::exp2(1.0f / 12.0f), 1e-6f);
}

}  // namespace
}  // namespace velmora::synth
