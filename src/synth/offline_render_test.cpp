/*
 * Renders short chords from ordinary and from extreme parameter records. The first test compares
 * repeated renders and looks for silence after the release. The others put NaN, infinities, huge
 * numbers, unknown codes and integer limits into the record and require finite output samples,
 * since one non-finite value in a feedback path could spoil the samples after it.
 */
#include "synth/offline_render.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

TEST(SynthOfflineRender, DeterministicAndReleased) {
  SynthParams p;
  p.analog = 0.5f;
  p.amp_release = 0.05f;
  const std::uint8_t notes[] = {48, 55};
  OfflineRenderOptions o;
  o.hold_seconds = 0.2f;
  o.tail_seconds = 0.2f;
  const auto a = render_synth_chord(p, notes, o);
  EXPECT_EQ(a, render_synth_chord(p, notes, o));
  // 0.2 s held plus 0.2 s of tail at 48 kHz are 19200 frames of two channels.
  ASSERT_EQ(a.size(), 2u * 19200u);
  float tail = 0.0f;
  // The chain is left out because its effects may ring on after the voices have ended.
  o.with_chain = false;
  const auto dry = render_synth_chord(p, notes, o);
  // The last 2000 values are 1000 frames, from frame 18200 on. The release starts at 9600 and
  // lasts 2400 frames, so it is over by then.
  for (std::size_t i = dry.size() - 2000; i < dry.size(); ++i) tail = std::max(tail, std::fabs(dry[i]));
  EXPECT_EQ(tail, 0.0f);  // the voices have ended after their release
}

TEST(SynthOfflineRender, UncheckedRecordsStaySafe) {
  // The loudness render takes records as received; non-finite values must not break it.
  SynthParams p;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p.osc1_detune = nan;
  p.filter_cutoff = nan;
  p.chorus_depth = nan;
  p.chorus_enabled = true;
  p.modfx_mode = ModFxMode::Flanger;
  p.noise_level = nan;
  // A single note is enough, as the NaN fields are shared by the voice and the effects.
  const std::uint8_t notes[] = {60};
  OfflineRenderOptions o;
  o.hold_seconds = 0.05f;
  for (float s : render_synth_chord(p, notes, o)) ASSERT_TRUE(std::isfinite(s));
}

TEST(SynthOfflineRender, ExtremeIntegersCodesAndRangesStaySafe) {
  // Integer fields at their type limits must not overflow the semitone sums; unknown effect codes,
  // too many bands and out-of-range times must not reach a table or a buffer either.
  SynthParams p;
  p.osc1_oct = std::numeric_limits<std::int32_t>::max();
  p.osc1_semi = std::numeric_limits<std::int32_t>::max();
  p.osc2_oct = std::numeric_limits<std::int32_t>::min();
  p.osc2_semi = std::numeric_limits<std::int32_t>::min();
  p.osc2_octave = std::numeric_limits<std::int32_t>::min();
  p.sub_octave = std::numeric_limits<std::int32_t>::min();
  p.unison_voices = 255;
  // The casts build enum values that have no named constant, as a record from outside could hold.
  p.modfx_mode = static_cast<ModFxMode>(200);
  p.distortion_style = static_cast<synth_params::DistortionStyle>(200);
  p.distortion_enabled = true;
  p.chorus_enabled = true;
  p.delay_enabled = true;
  p.eq_enabled = true;
  p.ott_enabled = true;
  p.tape_enabled = true;
  p.filter_cutoff = std::numeric_limits<float>::infinity();
  p.amp_attack = -1.0f;
  p.amp_release = std::numeric_limits<float>::infinity();
  p.lfo1_rate = std::numeric_limits<float>::infinity();
  p.delay_time = 1e30f;
  // A feedback of 5 used as given would make repeats grow without bound.
  p.delay_feedback = 5.0f;
  p.reverb_size = -1e30f;
  p.chorus_speed = std::numeric_limits<float>::infinity();
  p.glide_time = std::numeric_limits<float>::quiet_NaN();
  // The first three of the 40 bands also get a NaN frequency, a zero q and a frequency far above
  // half the sample rate.
  p.eq_bands.resize(40);
  p.eq_bands[0].freq = std::numeric_limits<float>::quiet_NaN();
  p.eq_bands[1].q = 0.0f;
  p.eq_bands[2].type = "hpf";
  p.eq_bands[2].freq = 1e9f;
  p.ott_xover_lo = std::numeric_limits<float>::infinity();
  p.auto_gain_db = 1e30f;
  // The lowest and highest MIDI notes add to the octave and semitone extremes in both directions.
  const std::uint8_t notes[] = {0, 127};
  OfflineRenderOptions o;
  o.hold_seconds = 0.05f;
  o.tail_seconds = 0.05f;
  for (float s : render_synth_chord(p, notes, o)) ASSERT_TRUE(std::isfinite(s));
}

TEST(SynthOfflineRender, EveryFloatAtAnExtremeStaysSafe) {
  // Every float field of an unchecked record at once at one extreme value.
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 3e38f, -3e38f};
  for (float value : values) {
    // A fresh record for each value, so nothing carries over from the previous round.
    SynthParams p;
    auto set = [value](auto& field) {
      // The field list mixes types; fields that are not float are skipped at compile time, so the
      // macro can visit the whole list.
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) field = value;
    };
#define VELMORA_SET_FLOAT(type, key, def) set(p.key);
    VELMORA_SYNTH_PARAMS_FIELDS(VELMORA_SET_FLOAT)
#undef VELMORA_SET_FLOAT
    p.distortion_enabled = p.chorus_enabled = p.delay_enabled = p.eq_enabled = p.ott_enabled = p.tape_enabled = true;
    p.unison_voices = 3;
    // The band list is not a float and was passed over above, so its numbers are set here.
    p.eq_bands.assign(3, SynthEqBand{"hpf", value, value, value, "shelf", "mid", true, false});
    const std::uint8_t notes[] = {0, 127};
    OfflineRenderOptions o;
    // Very short renders, as five values are run through the full chain.
    o.hold_seconds = 0.02f;
    o.tail_seconds = 0.02f;
    for (float s : render_synth_chord(p, notes, o)) ASSERT_TRUE(std::isfinite(s)) << value;
  }
}
}  // namespace
}  // namespace velmora::synth
