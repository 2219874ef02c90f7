/*
 * Drives the chain through dispatch_fx_param and then reads the chain's fields to see what was
 * stored. Each fixture test starts from a new FxShared, so a refused setting shows the chain's
 * default, and within a test the calls build on one another. The checks cover clamping, ignored
 * names, settings for a kind that is not active, and the rebuild of the reverb impulse;
 * parse_fx_index is tested by itself at the end.
 */
#include "fx/param_dispatch.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::fx {
namespace {

struct Fixture : ::testing::Test {
  FxShared shared{256};
  FxChain& c() { return *shared.chain; }
  void set(const char* m, const char* p, float v) { dispatch_fx_param(shared, m, p, v); }
};

using FxDispatch = Fixture;

TEST_F(FxDispatch, ModuleGains) {
  struct Case {
    const char* param;
    float value;
    std::size_t module;
    bool in;
    float want;
  };
  // 6 dB at output 11 is cut to 0 dB and gives 1, while 30 dB at output 0 is cut to 24 dB and
  // gives 15.85. Output 10 stays at 1 for any value.
  const Case cases[] = {
      {"out_10", -20, 10, false, 1.0f},       {"out_11", 6, 11, false, 1.0f},
      {"out_11", -6, 11, false, 0.50118723f}, {"in_+3", 6, 3, true, 1.9952623f},
      {"in_03", -24, 3, true, 0.063095734f},  {"out_0", 30, 0, false, 15.848932f},
  };
  for (const auto& k : cases) {
    set("gain", k.param, k.value);
    float got = k.in ? c().in_gain[k.module] : c().out_gain[k.module];
    EXPECT_NEAR(got, k.want, 1e-6) << k.param;
  }
  for (const char* bad : {"in_12", "in_-1", "in_", "in_x", "In_1", "in_1 "}) {
    // Set afresh for each name, so that the clearing by this very call is seen.
    c().idle.idle = true;
    set("gain", bad, 6);
    EXPECT_FALSE(c().idle.idle) << "the idle state is cleared even for an ignored name";
  }
  for (float g : c().in_gain) EXPECT_NE(g, 2.0f);
}

TEST_F(FxDispatch, NonFiniteValuesAreIgnoredAtEntry) {
  c().idle.idle = true;
  for (float v : {NAN, INFINITY, -INFINITY}) {
    set("centaur", "gain", v);
    set("comp", "type_digital", v);
    set("gain", "in_1", v);
  }
  EXPECT_EQ(c().centaur.gain, 0.1f);
  EXPECT_TRUE(std::holds_alternative<CompMulti>(c().comp.kind));
  EXPECT_EQ(c().in_gain[1], 1.0f);
  // Still idle, because a non-finite value returns before the lock and the clearing.
  EXPECT_TRUE(c().idle.idle);
}

TEST_F(FxDispatch, InactiveKindsAndTypeRebuilds) {
  set("comp", "digital_ratio", 4);
  EXPECT_TRUE(std::holds_alternative<CompMulti>(c().comp.kind));
  set("comp", "digital_ratio", 8);
  set("comp", "type_digital", 0);
  // 4 is the default of a new CompDigital: had the 8 sent before the switch been kept, it would
  // show here.
  EXPECT_EQ(std::get<CompDigital>(c().comp.kind).digital_ratio, 4.0f);
  set("comp", "digital_ratio", 2000);
  EXPECT_EQ(std::get<CompDigital>(c().comp.kind).digital_ratio, 1000.0f);

  set("limiter", "glue", 0.2f);  // tapehack2 active: ignored
  set("limiter", "type_mastering2", 0);
  set("limiter", "drive", 0.9f);  // mastering2 active: ignored
  set("limiter", "glue", 0.2f);
  ASSERT_NE(c().limiter.mastering(), nullptr);
  EXPECT_EQ(c().limiter.mastering()->glue, 0.2f);
  set("Delay", "time", 0.1f);
  // Module names are case-sensitive, so the default stays.
  EXPECT_EQ(c().delay.time, 0.67f);
}

TEST_F(FxDispatch, EqualiserBandsAndSelectors) {
  set("eq_parametric", "band_03_gain", 6);
  EXPECT_EQ(c().eq.bands[3].gain, 6.0);
  set("eq_parametric", "band_12_gain", 6);
  set("eq_parametric", "band_2_gains", 6);
  // The band index is valid here, but "gains" names no setting.
  EXPECT_EQ(c().eq.bands[2].gain, 0.0);
  const std::pair<float, std::uint8_t> sel[] = {{1.49f, 1}, {1.5f, 2}, {0.49f, 0}};
  for (auto [v, want] : sel) {
    set("eq_parametric", "hpf_channel", v);
    EXPECT_EQ(c().eq.hpf_channel, want) << v;
  }
  set("eq_parametric", "band_1_channel", 2);
  EXPECT_EQ(c().eq.band_channels[1], 2);
}

TEST_F(FxDispatch, UnitParameters) {
  set("chorus", "regen", 0.9f);
  EXPECT_EQ(c().chorus.regen, 0.5);
  set("centaur", "gain", 5);
  EXPECT_EQ(c().centaur.gain, 1.0f);
  set("inflamer", "drive", 0.1f);
  EXPECT_EQ(c().inflamer.drive, 0.5f);
  set("nam", "post_fx", 0.6f);
  EXPECT_TRUE(c().nam_post_fx);
  set("nam", "input_gain", -100);
  EXPECT_NEAR(c().nam.input_gain, std::pow(10.0f, -72.0f / 20.0f), 1e-9);
  set("ott", "low_mid_freq", 1900);
  EXPECT_DOUBLE_EQ(c().ott.low_mid_freq, 1900);
  set("xhighpass", "freq", 2);
  EXPECT_EQ(c().tone.xhighpass.freq, 1.0f);
  set("auto_gain", "filter", 0);
  EXPECT_EQ(c().out_gain[0], 1.0f);
}

TEST_F(FxDispatch, ReverbModesRegenAndImpulseLength) {
  set("reverb", "regen", 0.3f);  // impulse mode: not stored
  set("reverb", "type_algo", 0);
  ASSERT_EQ(c().reverb.mode, ReverbMode::Algo);
  // The 0.3 sent in impulse mode was dropped, so the new engine still has its own start value.
  EXPECT_EQ(c().reverb.algo->regen, 0.0);
  set("reverb", "regen", 0.9f);
  EXPECT_EQ(c().reverb.algo->regen, 0.5);

  set("reverb", "type_ir", 0);
  IrSource src;
  src.frames.assign(2 * 2000, 0.25f);
  src.sample_rate = 48000;
  src.name = "hall.wav";
  EXPECT_EQ(fx_set_reverb_source(shared, src), "hall.wav (2000 samples)");
  // Read after the source is loaded, so that the later checks count only the rebuilds made by a
  // length change.
  auto gen = c().reverb.ir->installed_generation;
  set("reverb", "ir_length", 0.5f);
  EXPECT_EQ(c().reverb.ir->installed_generation, gen + 1);
  EXPECT_EQ(c().reverb.ir->processed_l.size(), 1000u);
  set("reverb", "ir_length", 0.50005f);  // within 0.0001 of the last: nothing rebuilt
  EXPECT_EQ(c().reverb.ir->installed_generation, gen + 1);
  auto info = fx_get_reverb_ir_info(shared);
  ASSERT_TRUE(info);
  // The reported count stays that of the loaded source, not of the 1000 frames in use.
  EXPECT_EQ(info->first, 2000u);
}

TEST(FxDispatchIndex, Parse) {
  // -1 stands for no value. The long zero-padded entries show that the value decides, not the
  // number of digits.
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"11", 11}, {"+7", 7}, {"007", 7}, {"12", -1},
                                               {"", -1}, {"+", -1},  {"++1", -1}, {"-1", -1}, {"1a", -1},
                                               {"00000003", 3}, {"+0000000011", 11}, {"99999999999999999999", -1},
                                               {"0000000012", -1}};
  for (auto [t, want] : cases) {
    auto v = parse_fx_index(t);
    EXPECT_EQ(v ? int(*v) : -1, want) << t;
  }
}

}  // namespace
}  // namespace velmora::fx
