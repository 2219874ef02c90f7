/*
 * Checks the envelope, the LFO and the MIDI expression inputs against values worked out by hand.
 * The envelope and LFO tests hold the whole generator in a local struct, so the number of ticks is
 * the clock and an expected value follows from counting them. The expression tests write MIDI
 * events into a local table and read them back through an ExpressionSource, which gives port,
 * channel and kind. Events pile up in that table during a test, so the order of the calls matters.
 */
#include "synth/modulation.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

// The stage lengths are written into the fields after make, so tests can give them as exact tick
// counts instead of seconds.
SynthAdsr env_in_samples(float a, float d, float s, float r, bool curved) {
  SynthAdsr e = SynthAdsr::make(0, 0, s, 0, curved, 48000.0f);
  e.attack = a;
  e.decay = d;
  e.release = e.release_at_start = r;
  return e;
}

TEST(SynthEnvelope, ValuesAtGivenTimes) {
  for (bool curved : {false, true}) {
    SynthAdsr e = env_in_samples(100, 100, 0.5f, 100, curved);
    float v = 0.0f;
    // The counter steps before it is used, so tick 50 of 100 has t = 0.5: linear gives 0.5, curved
    // gives 3.5 / 4 = 0.875.
    for (int i = 0; i < 50; ++i) v = synth_adsr_tick(e);
    EXPECT_FLOAT_EQ(v, curved ? 0.875f : 0.5f);
  }
  // A zero length counts as finished progress, so the first tick reaches full level without
  // dividing by zero.
  SynthAdsr zero = env_in_samples(0, 100, 0.5f, 100, false);
  EXPECT_EQ(synth_adsr_tick(zero), 1.0f);
  EXPECT_EQ(zero.stage, AdsrStage::Decay);

  SynthAdsr rel = env_in_samples(1, 1, 0.6f, 100, false);
  // Tick 1 ends the attack and tick 2 the decay; the others hold the sustain level.
  for (int i = 0; i < 10; ++i) synth_adsr_tick(rel);
  ASSERT_EQ(rel.stage, AdsrStage::Sustain);
  rel.enter_release();
  EXPECT_FLOAT_EQ(synth_adsr_tick(rel), 0.6f * 0.99f);
  float last = 0.0f;
  for (int i = 2; i <= 100; ++i) last = synth_adsr_tick(rel);
  EXPECT_EQ(last, 0.0f);
  EXPECT_EQ(rel.stage, AdsrStage::Off);

  // With a sustain of 0 the third tick, the first in Sustain, switches the envelope off without a
  // release.
  SynthAdsr none = env_in_samples(1, 1, 0.0f, 100, false);
  for (int i = 0; i < 4; ++i) synth_adsr_tick(none);
  EXPECT_EQ(none.stage, AdsrStage::Off);
}

TEST(SynthEnvelope, ReleaseFromAnEarlyStageStartsAtTheReachedLevel) {
  SynthAdsr e = env_in_samples(100, 100, 0.5f, 10, false);
  // A linear attack of 100 ticks stands at 0.3 after 30, and the release must scale down from
  // there, not from the sustain level.
  for (int i = 0; i < 30; ++i) synth_adsr_tick(e);
  e.enter_release();
  EXPECT_FLOAT_EQ(e.release_level, 0.3f);
  EXPECT_FLOAT_EQ(synth_adsr_tick(e), 0.3f * 0.9f);
}

TEST(SynthLfo, ShapesFadeAndHold) {
  SynthLfo tri = SynthLfo::make(1, 1.0f, 0.0f, 0, 0, 1000.0f);
  EXPECT_FLOAT_EQ(synth_lfo_tick(tri), 0.0f);
  for (int i = 1; i < 250; ++i) synth_lfo_tick(tri);
  // Ticks read the phase before advancing it, so the 251st sees 0.25, where the triangle peaks.
  EXPECT_NEAR(synth_lfo_tick(tri), 1.0f, 1e-4f);

  SynthLfo faded = SynthLfo::make(1, 5.0f, 2.0f, 6, 0, 48000.0f);
  for (int i = 0; i < 95000; ++i) synth_lfo_tick(faded);
  EXPECT_LT(faded.fade, 1.0f);
  for (int i = 95000; i < 96000; ++i) synth_lfo_tick(faded);
  EXPECT_EQ(faded.fade, 1.0f);

  SynthLfo sh = SynthLfo::make(2, 10.0f, 0.0f, 4, 12345, 1000.0f);
  float first = synth_lfo_tick(sh);
  for (int i = 1; i < 100; ++i) EXPECT_EQ(synth_lfo_tick(sh), first) << i;  // one period of 100 samples
  // The wrap at the end of tick 100 draws the next value, which is first heard on tick 101.
  EXPECT_NE(synth_lfo_tick(sh), first);

  SynthLfo rnd = SynthLfo::make(1, 10.0f, 0.0f, 5, 777, 1000.0f);
  const float start = synth_lfo_tick(rnd);
  EXPECT_EQ(start, 0.0f);  // previous starts at 0 and the curve starts there with zero slope
  float end = 0.0f;
  for (int i = 1; i < 100; ++i) end = synth_lfo_tick(rnd);
  // The same wrap copies the target into previous, so the last value, read at phase 0.99, must lie
  // close to it.
  EXPECT_NEAR(end, rnd.previous, 0.01f);
}

TEST(SynthLfo, SlowRatesKeepTheirSpeedForHours) {
  // 0.02 Hz at 192 kHz: a float phase would round each step; the double phase counts exactly.
  SynthLfo l = SynthLfo::make(1, 0.02f, 0.0f, 6, 0, 192000.0f);
  const long samples = 192000L * 60 * 5;  // five minutes: six periods
  for (long i = 0; i < samples; ++i) {
    l.phase += l.increment;
    if (l.phase >= 1.0) l.phase -= std::floor(l.phase);
  }
  // The phase may end just above 0 or just below 1, so the distance to the nearer whole period is
  // measured.
  EXPECT_LT(std::min(l.phase, 1.0 - l.phase), 1e-5);
}

TEST(MpeExpression, BendLaws) {
  note_expression::MidiExpressionTable table;
  ExpressionSource channel{0, 3, ExpressionSource::Channel};
  table.pitch_bend(0, 3, 16383);
  // The top bend value 16383 is 8191 steps above the centre 8192, one step short of the full
  // range. log2 times 12 turns the ratio back into semitones.
  EXPECT_NEAR(std::log2(bend_ratio_target(table, channel, 2.0f)) * 12.0f, 2.0f * 8191.0f / 8192.0f, 1e-4f);
  table.set_mpe_bend_limit(1.0f);
  // The limit of 1 semitone wins over the requested 2.
  EXPECT_NEAR(std::log2(bend_ratio_target(table, channel, 2.0f)) * 12.0f, 8191.0f / 8192.0f, 1e-4f);
  table.set_mpe_bend_limit(-3.0f);
  EXPECT_EQ(table.mpe_bend_limit.load(), 24.0f);

  ExpressionSource mpe{0, 5, ExpressionSource::Mpe};
  table.pitch_bend(0, 5, 16383);
  // For an Mpe source the range argument acts as a factor: 48 semitones x 0.5 gives about 24.
  EXPECT_NEAR(std::log2(bend_ratio_target(table, mpe, 0.5f)) * 12.0f, 48.0f * 0.5f * 8191.0f / 8192.0f, 1e-3f);
  // Controllers 101 and 100 at 0 select the pitch bend range, and controller 6 sets its semitones.
  // Sent on channel 0, it changes the bend of a note on channel 5.
  table.controller(0, 0, 101, 0);
  table.controller(0, 0, 100, 0);
  table.controller(0, 0, 6, 12);  // channel 0 range 12 semitones
  EXPECT_NEAR(std::log2(bend_ratio_target(table, mpe, 0.5f)) * 12.0f, 12.0f * 0.5f * 8191.0f / 8192.0f, 1e-3f);
  table.controller(0, 0, 38, 150);
  // The fine value 150 is held to 99 cents: 12 x 100 + 99 = 1299.
  EXPECT_EQ(table.entries[0][0].range_cents(), 1299);

  ExpressionSource global{0, 0, ExpressionSource::Global};
  // Channel 0 received no bend, yet the global source reports one, so it does not depend on the
  // channel it names.
  EXPECT_EQ(bend_ratio_target(table, global, 2.0f), std::exp2(2.0f * 8191.0f / 8192.0f / 12.0f));
  ExpressionSource outside{16, 0, ExpressionSource::Channel};
  EXPECT_EQ(bend_ratio_target(table, outside, 2.0f), 1.0f);
  table.note_on(0, 3, 60, 100);
  EXPECT_EQ(bend_ratio_target(table, channel, 2.0f), 1.0f);  // a note-on centres the bend
}

TEST(MpeExpression, PressureAndWheelInputs) {
  note_expression::MidiExpressionTable table;
  table.pressure(1, 2, 90);
  table.controller(1, 2, 1, 20);
  table.controller(1, 2, 74, 30);
  table.note_on(1, 2, 60, 100);  // controller 74 at note start = 30
  table.controller(1, 2, 74, 100);
  ExpressionSource src{1, 2, ExpressionSource::Channel};
  EXPECT_EQ(pressure_input(table, src), 90);
  // 70 is the rise of controller 74 since the note began, 100 - 30; the wheel's 20 is not added to
  // it.
  EXPECT_EQ(wheel_input(table, src), 70);
  ExpressionSource global{1, 2, ExpressionSource::Global};
  EXPECT_EQ(pressure_input(table, global), 0);
  EXPECT_EQ(wheel_input(table, global), 20);
  table.note_off(1, 2, 60, 0);
  EXPECT_EQ(table.entries[1][2].release_velocity.load(), 0);
  // A note-on with velocity 0 is a note-off in MIDI; it carries no release velocity, so 64 is
  // stored.
  table.note_on(1, 2, 61, 0);
  EXPECT_EQ(table.entries[1][2].release_velocity.load(), 64);
}

}  // namespace
}  // namespace velmora::synth
