/*
 * Exercises the voice-engine side of free-chord play on a test rig and reads the results back from
 * the rig's voice slots, its effect chains and the captured log. The first two tests call plain
 * functions. The fixture tests drive a VoiceManagerEngine directly, so no ledger, minimum hold or
 * timer is involved. The last test goes through free_press and free_kill_all instead, so that
 * ledger, scheduling and engine run together as they do in play.
 */
#include "free_chords/voice_engine.hpp"

#include <gtest/gtest.h>

#include "free_chords/voices.hpp"
#include "synth/fx_chain.hpp"
#include "vfs/test_support.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace velmora::free_chords {
namespace {

using voice_manager::testing::Rig;

// Notes 55 to 71 belong to both horn tones and keep whichever is current: from HornsLo, 71 stays
// and 72 crosses over, while from HornsHi, 55 stays and 54 crosses back. A tone outside the split
// pairs keeps its whole range.
TEST(EffectiveTone, LayerSplitPairs) {
  using tone::ToneVariant;
  struct Case {
    ToneVariant current;
    int note;
    ToneVariant expected;
  } cases[] = {{ToneVariant::HornsLo, 71, ToneVariant::HornsLo},
               {ToneVariant::HornsLo, 72, ToneVariant::HornsHi},
               {ToneVariant::HornsHi, 55, ToneVariant::HornsHi},
               {ToneVariant::HornsHi, 54, ToneVariant::HornsLo},
               {ToneVariant::StringQuartetLo, 73, ToneVariant::StringQuartetHi},
               {ToneVariant::StringQuartetHi, 53, ToneVariant::StringQuartetLo},
               {ToneVariant::Piano, 100, ToneVariant::Piano}};
  for (auto c : cases) EXPECT_EQ(effective_tone(c.current, c.note), tone::Tone(c.expected)) << c.note;
}

// A two-frame rise and pure silence both count as not soft. The last case climbs over six frames
// and peaks at the end, whereas the strike peaks on its second frame.
TEST(SoftOnset, MeasuredOnTheFrames) {
  EXPECT_FALSE(frames_have_soft_onset(std::vector<float>{0.1f, 0.2f}));
  EXPECT_FALSE(frames_have_soft_onset(std::vector<float>(10, 0.0f)));
  EXPECT_FALSE(frames_have_soft_onset(std::vector<float>{0.0f, 1.0f, 0.5f, 0.2f}));  // a strike
  EXPECT_TRUE(frames_have_soft_onset(std::vector<float>{0.0f, 0.06f, 0.1f, 0.2f, 0.5f, 1.0f}));
}

// The engine keeps a reference to the tone table, so `tones` is declared before `engine` and
// outlives it when members are destroyed in reverse order.
struct EngineFixture : ::testing::Test {
  Rig rig;
  tone::ToneInfoTable tones;
  std::unique_ptr<VoiceManagerEngine> engine;
  int recordings = 0;

  void SetUp() override {
    auto sample = voice_manager::testing::make_sample(48000, 60);
    auto looped = std::make_shared<sample_loader::loading::DecodedSample>(*sample);
    looped->loop_start = 1000;
    looped->loop_end = 40000;
    rig.source->notes[60] = looped;
    // The empty second hook replaces the default chord-change duck, so this fixture's engine has
    // no duck hook; the last test builds its engine with the default one.
    engine = std::make_unique<VoiceManagerEngine>(
        rig.shared, VoiceManagerEngine::Hooks{[this] { ++recordings; }, {}}, tones);
  }
  int voices_in_group(std::uint8_t group) {
    int n = 0;
    for (auto& v : rig.vm.voice_slots) n += v.kind != voice_manager::kFree && v.group == group;
    return n;
  }
};

TEST_F(EngineFixture, PressesPlayInGroupZeroAndTheLooperInGroupFour) {
  engine->press_on({{60, 100}}, {}, false);
  EXPECT_EQ(voices_in_group(0), 1);
  EXPECT_FALSE(rig.vm.in_press);
  engine->loop_note_on(60, 90);
  EXPECT_EQ(voices_in_group(4), 1);
  engine->loop_end_voices();
  for (auto& v : rig.vm.voice_slots)
    if (v.kind != voice_manager::kFree && v.group == 4) {
      // Ending the loop must fade its voices, not cut them, and within a tenth of a second: at
      // most 4800 frames at 48 kHz.
      EXPECT_TRUE(v.fade_out.active);
      EXPECT_LE(v.fade_out.total, 0.1f * rig.vm.output_rate);
    }
  engine->start_armed_audio_recording();
  EXPECT_EQ(recordings, 1);
}

TEST_F(EngineFixture, PressesWriteTheirDebugLines) {
  auto& logs = vfs::testing_support::CapturedLogs::get();
  rig.vm.current_tone = tone::Tone(tone::ToneVariant::Piano);
  engine->press_on({{60, 100}, {64, 90}}, {64}, false);
  engine->press_off({60, 64}, true);
  engine->press_off({}, false);
  // Besides collecting the matching messages, this checks the level and target of each one.
  const auto lines = [&](std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : logs.matching(needle)) {
      EXPECT_EQ(l.level, core::log::Level::Debug);
      EXPECT_EQ(l.target, "velmora::free_chords::voice_engine");
      out.push_back(l.message);
    }
    return out;
  };
  EXPECT_EQ(lines("play_notes "), (std::vector<std::string>{"play_notes notes=[60, 64] vel=[100, 90] group=0 tone=" +
                                                            tone::tone_debug_name(rig.vm.current_tone) + " sustained=[64]"}));
  // The call with no notes is expected to write its line too.
  EXPECT_EQ(lines("stop_notes "),
            (std::vector<std::string>{"stop_notes notes=[60, 64] group=0 release=true chord_change=true fade_ms=None",
                                      "stop_notes notes=[] group=0 release=true chord_change=false fade_ms=None"}));
}

TEST_F(EngineFixture, CommonToneTest) {
  // A looped sample with a soft onset: held through the change while another chord press is held.
  EXPECT_TRUE(engine->common_tone_sustains(60, true));
  EXPECT_FALSE(engine->common_tone_sustains(60, false));
  // Without a sample source there is no sample to judge, so the answer must be false even with
  // another press held.
  rig.vm.sample_source.reset();
  EXPECT_FALSE(engine->common_tone_sustains(60, true));
}

TEST(FreePlayOnTheVoiceEngine, ChordChangePressDucksAndKillAllCapsBothSynthDelays) {
  Rig rig;
  synth_params::SynthParams p;
  p.delay_enabled = true;
  // Feedback starts above the 0.6 that the kill caps it to, so the cap shows in the result.
  p.delay_feedback = 0.9f;
  p.delay_time = 0.1f;
  voice_manager::set_synth_role_params(rig.vm, 0, p);
  voice_manager::set_synth_role_params(rig.vm, 1, p);
  auto midi = std::make_shared<FreeMidiOut>();
  midi->sink = [](std::uint32_t) {};
  // The engine as start-up builds it: its chord-change hook is the voice engine's duck.
  auto state = FreeVoiceState::create(std::make_shared<VoiceManagerEngine>(rig.shared, VoiceManagerEngine::Hooks{}), midi);

  FreePressArgs press;
  press.id = 1;
  press.group = PressGroup::Chord;
  press.source = ChordSource{ChordToken{0, 0, 0, 1}, std::nullopt, false, false};
  press.velocities = {100};
  press.chord_change = true;
  free_press(*state, press);
  for (const auto& chain : rig.vm.synth_fx_chains) {
    EXPECT_EQ(chain->feedback_duck_frames, 4800u);  // one delay time
    EXPECT_EQ(chain->feedback_cap_timer, 0u);
    EXPECT_FLOAT_EQ(chain->delay.feedback, 0.9f * synth::kChordChangeDuck);
  }

  free_kill_all(*state);
  // No audio is rendered between press and kill, so the duck is still in force and the cap shows
  // up multiplied by it.
  for (const auto& chain : rig.vm.synth_fx_chains) {
    EXPECT_EQ(chain->feedback_cap_timer, 384000u);  // 8 s at 48 kHz
    EXPECT_FLOAT_EQ(chain->delay.feedback, 0.6f * synth::kChordChangeDuck);
  }
  state.reset();
}

}  // namespace
}  // namespace velmora::free_chords
