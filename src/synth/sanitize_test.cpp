/*
 * Checks the sanitizer's rules by damaging a default record, running sanitize_synth_params and
 * comparing exact results. The cases cover non-finite input, single fields on both sides of a
 * limit, equaliser bands and a repeated run. Exact float comparison works because the clamps
 * return the limit constants themselves.
 */
#include "synth/sanitize.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

// A NaN first becomes 0 and is then clamped, so fields whose range starts above 0 end at their
// lower limit. A range that spans 0, such as that of auto_gain_db, leaves the 0 in place.
TEST(SynthSanitize, AllNanFloatsTakeTheirLowerBounds) {
  SynthParams p;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The macro hands over every field, including strings, integers and the band list. The
  // compile-time branch drops the assignment for those types, which could not all accept a float.
  auto set = [nan](auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) field = nan;
  };
#define SET_NAN(type, key, def) set(p.key);
  VELMORA_SYNTH_PARAMS_FIELDS(SET_NAN)
#undef SET_NAN
  sanitize_synth_params(p);
  EXPECT_EQ(p.filter_cutoff, 20.0f);
  EXPECT_EQ(p.osc1_pulse_width, 0.05f);
  EXPECT_EQ(p.osc2_pulse_width, 0.05f);
  EXPECT_EQ(p.lfo1_rate, 0.02f);
  EXPECT_EQ(p.amp_attack, 0.001f);
  EXPECT_EQ(p.mod_env2_release, 0.001f);
  EXPECT_EQ(p.ott_xover_lo, 100.0f);
  // The high crossover stays at its own floor of 500, because 1.2 x 100 = 120 is lower.
  EXPECT_EQ(p.ott_xover_hi, 500.0f);
  EXPECT_EQ(p.osc1_level, 0.0f);
  EXPECT_EQ(p.auto_gain_db, 0.0f);
}

// Each row changes one rule's input on a default record and states the expected outcome, so a new
// rule needs only a new row.
TEST(SynthSanitize, TableOfFields) {
  struct Case {
    const char* what;
    std::function<void(SynthParams&)> set;
    std::function<bool(const SynthParams&)> check;
  };
  // The octave rows surround the switching points: 12 is nearer to 7 (5 against 7), 13 is a tie,
  // 21 is nearer to 19 (2 against 3) and 22 to 24. The word rows pair an accepted spelling with
  // near misses in case or suffix. The crossover row repeats the sanitizer's own float expression
  // so that equality is exact.
  const Case cases[] = {
      {"osc2_octave 12", [](auto& p) { p.osc2_octave = 12; }, [](auto& p) { return p.osc2_octave == 7; }},
      {"osc2_octave 13", [](auto& p) { p.osc2_octave = 13; }, [](auto& p) { return p.osc2_octave == 7; }},
      {"osc2_octave 16", [](auto& p) { p.osc2_octave = 16; }, [](auto& p) { return p.osc2_octave == 19; }},
      {"osc2_octave 21", [](auto& p) { p.osc2_octave = 21; }, [](auto& p) { return p.osc2_octave == 19; }},
      {"osc2_octave 22", [](auto& p) { p.osc2_octave = 22; }, [](auto& p) { return p.osc2_octave == 24; }},
      {"osc2_octave -5", [](auto& p) { p.osc2_octave = -5; }, [](auto& p) { return p.osc2_octave == 0; }},
      {"osc2_octave 3", [](auto& p) { p.osc2_octave = 3; }, [](auto& p) { return p.osc2_octave == 0; }},
      {"sub_octave 0", [](auto& p) { p.sub_octave = 0; }, [](auto& p) { return p.sub_octave == -1; }},
      {"sub_octave -3", [](auto& p) { p.sub_octave = -3; }, [](auto& p) { return p.sub_octave == -2; }},
      {"unison 0", [](auto& p) { p.unison_voices = 0; }, [](auto& p) { return p.unison_voices == 1; }},
      {"unison 200", [](auto& p) { p.unison_voices = 200; }, [](auto& p) { return p.unison_voices == 8; }},
      {"sync 1/4T", [](auto& p) { p.lfo1_sync_div = "1/4T"; }, [](auto& p) { return p.lfo1_sync_div == "1/4T"; }},
      {"sync 1/4t", [](auto& p) { p.lfo1_sync_div = "1/4t"; }, [](auto& p) { return p.lfo1_sync_div.empty(); }},
      {"sync 4bar.", [](auto& p) { p.lfo2_sync_div = "4bar."; }, [](auto& p) { return p.lfo2_sync_div.empty(); }},
      {"sync 1/32T", [](auto& p) { p.lfo2_sync_div = "1/32T"; }, [](auto& p) { return p.lfo2_sync_div.empty(); }},
      {"note 8d", [](auto& p) { p.delay_note = "8d"; }, [](auto& p) { return p.delay_note == "8d"; }},
      {"note 8D", [](auto& p) { p.delay_note = "8D"; }, [](auto& p) { return p.delay_note.empty(); }},
      {"note 32", [](auto& p) { p.delay_note = "32"; }, [](auto& p) { return p.delay_note.empty(); }},
      {"xover", [](auto& p) { p.ott_xover_lo = 1900; p.ott_xover_hi = 800; },
       [](auto& p) { return p.ott_xover_hi == 1.2f * 1900.0f; }},
      {"analog off", [](auto& p) { p.analog_enabled = false; }, [](auto& p) { return p.analog_enabled; }},
      {"feedback", [](auto& p) { p.delay_feedback = 2; }, [](auto& p) { return p.delay_feedback == 0.9f; }},
      {"osc2 detune", [](auto& p) { p.osc2_detune = -20; }, [](auto& p) { return p.osc2_detune == 0.0f; }},
      {"trim", [](auto& p) { p.auto_gain_db = -40; }, [](auto& p) { return p.auto_gain_db == -12.0f; }},
      {"route", [](auto& p) { p.press_to_dist_drive = 3; }, [](auto& p) { return p.press_to_dist_drive == 1.0f; }},
      {"vib", [](auto& p) { p.vib_range_semis = 40; }, [](auto& p) { return p.vib_range_semis == 12.0f; }},
  };
  for (const auto& c : cases) {
    // A fresh record per row keeps one row's change from influencing the next.
    SynthParams p;
    c.set(p);
    sanitize_synth_params(p);
    EXPECT_TRUE(c.check(p)) << c.what;
  }
}

TEST(SynthSanitize, EqualiserBands) {
  SynthParams p;
  p.eq_bands.assign(20, SynthEqBand{});
  // This band breaks nearly every rule at once. The infinite frequency takes the default 1000,
  // while the finite quality of 0 is clamped to 0.05.
  p.eq_bands[0] = SynthEqBand{"bell", std::numeric_limits<float>::infinity(), 50.0f, 0.0f, "", "left", true, true};
  // Here the words are valid and must survive. The NaN quality becomes the default 1, not the
  // lower limit.
  p.eq_bands[1] = SynthEqBand{"hpf", 1.0f, -50.0f, std::numeric_limits<float>::quiet_NaN(), "shelf", "side", false, false};
  sanitize_synth_params(p);
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(p.eq_bands.size(), 14u);
  EXPECT_EQ(p.eq_bands[0], (SynthEqBand{"peak", 1000.0f, 30.0f, 0.05f, "filter", "stereo", true, true}));
  EXPECT_EQ(p.eq_bands[1], (SynthEqBand{"hpf", 10.0f, -30.0f, 1.0f, "shelf", "side", false, false}));
}

TEST(SynthSanitize, IsIdempotent) {
  SynthParams p;
  p.osc1_detune = 1e9f;
  // 17 snaps to 19, which is itself a candidate, so the second run leaves it alone.
  p.osc2_octave = 17;
  p.ott_xover_lo = 1999;
  p.eq_bands.push_back(SynthEqBand{"x", 5, 5, 5, "y", "z", true, false});
  sanitize_synth_params(p);
  SynthParams again = p;
  sanitize_synth_params(again);
  EXPECT_EQ(again, p);
  SynthParams defaults;
  sanitize_synth_params(defaults);
  // Every default must already lie inside its range. Changing a default, or narrowing a range past
  // one, fails here.
  EXPECT_EQ(defaults, SynthParams{});
}

}  // namespace
}  // namespace velmora::synth
