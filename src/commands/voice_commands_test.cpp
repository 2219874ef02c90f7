// The commands over the voice engine and the instrument files, through the invoke handler.
#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "commands/instrument_files.hpp"
#include "core/deferred_writes.hpp"
#include "core/test_lock_holder.hpp"
#include "free_chords/test_support.hpp"
#include "free_chords/voices.hpp"
#include "tone/tone_info.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace velmora::commands {
namespace {

using namespace testing;
namespace vmgr = voice_manager;

// Sends commands by name with JSON arguments through the invoke handler, then checks the answer
// text and what the call left in the voice manager, the tone table and the instrument.json files.
// The harnesses build on each other: one installs a voice manager, two tones and their files, the
// next adds a fake sample source and a hand-moved clock. Several tests write voice slots directly,
// and the voice count reads separate per-slot keys, so those must be synced before a count is
// taken. Many checks compare the live value with the written one, because a command may limit or
// round the two differently.
constexpr std::uint16_t kPiano = 1;  // a built-in tone code
constexpr std::uint16_t kLead = 40001;

// Gives a test one chords tone and one melody tone, each in the tone table and as a file on disk.
// The table gains (2 dB and -3 dB) match the piano's JSON; live gain factors are checked relative
// to them, so changing either here shifts the numbers expected below.
struct VoiceHarness : Harness {
  VoiceHarness() {
    state->voices = vmgr::make_voice_manager(false);
    tone::ToneInfo piano;
    piano.folder = "chords/pianos/Felt";
    piano.category = "pianos";
    piano.gain_db = 2.0f;
    piano.layer_gain_db[0] = -3.0f;
    tone::ToneInfo lead;
    lead.folder = "melody/Lead";
    lead.category = "melody";
    tone::ToneInfoMap map;
    map[tone::tone_from_code(kPiano)] = piano;
    map[tone::tone_from_code(kLead)] = lead;
    // The table is shared by the whole process; replacing it entirely keeps tones of an earlier
    // test from leaking into this one.
    tone::TONE_INFO_TABLE.replace_all(std::move(map));
    write_text(audio() / "chords/pianos/Felt/instrument.json",
               R"({"behavior": {"gain": 2.0, "gain1": -3.0, "releaseReverb": "short"}, "name": "Felt", "rustTone": 1})");
    write_text(audio() / "melody/Lead/instrument.json", R"({"name": "Lead", "rustTone": 40001})");
  }
  // Reaches the manager directly, without taking the voice lock.
  vmgr::VoiceManager& vm() { return state->voices->manager; }
  // Parses the file anew on each call, so a check sees what is on disk at that moment and not an
  // earlier copy.
  J sidecar(const char* folder) { return J::parse(read_text(audio() / folder / "instrument.json")); }
};

TEST(VoiceCommands, SettersStoreClampedValues) {
  VoiceHarness h;
  struct Case {
    const char* command;
    J args;
    std::function<bool(vmgr::VoiceManager&)> check;
  };
  // Out-of-range input is handled differently per field. Volume turns -20 dB into 10^(-20/20) =
  // 0.1, but -60 becomes exactly 0 and anything above 0 dB stops at 1. The solfege key 14 is
  // clamped to 11, while the anchor 14 wraps to 14 - 12 = 2, and an unknown tuning system falls
  // back to 0. Masks keep their low twelve bits, so 0x1091 is stored as 0x091. A tone code absent
  // from the table is accepted.
  const Case cases[] = {
      {"set_volume", J{{"volumeDb", -60}}, [](auto& vm) { return vm.master_volume_target == 0.0f; }},
      {"set_volume", J{{"volumeDb", -20}}, [](auto& vm) { return std::abs(vm.master_volume_target - 0.1f) < 1e-6f; }},
      {"set_volume", J{{"volumeDb", 6}}, [](auto& vm) { return vm.master_volume_target == 1.0f; }},
      {"set_master_tune_cents", J{{"cents", 7.5}}, [](auto& vm) { return vm.master_tune_cents == 7.5f; }},
      {"set_gain_variation_enabled", J{{"enabled", true}}, [](auto& vm) { return vm.gain_variation_enabled; }},
      {"set_sustain_mode", J{{"mode", 200}}, [](auto& vm) { return vm.sustain_mode == 200; }},
      {"set_accent_enabled", J{{"enabled", false}}, [](auto& vm) { return !vm.accent_enabled; }},
      {"set_tuning_variation_enabled", J{{"enabled", false}}, [](auto& vm) { return !vm.tuning_variation_enabled; }},
      {"set_solfege_ah_mode", J{{"enabled", true}}, [](auto& vm) { return vm.solfege_ah_mode; }},
      {"set_solfege_key", J{{"key", 14}}, [](auto& vm) { return vm.solfege_key == 11; }},
      {"set_tuning", J{{"thresholdCents", -5}, {"systemId", 14}, {"anchorPc", 14}},
       [](auto& vm) { return vm.tuning_threshold_cents == 0.0f && vm.tuning_system == 0 && vm.tuning_anchor_pc == 2; }},
      {"set_tuning", J{{"thresholdCents", 12}, {"systemId", 3}, {"anchorPc", 7}},
       [](auto& vm) { return vm.tuning_threshold_cents == 12.0f && vm.tuning_system == 3 && vm.tuning_anchor_pc == 7; }},
      {"set_synth_harmony", J{{"scaleMask", 0xFFFF}, {"chordMask", 0x1091}},
       [](auto& vm) { return vm.scale_mask == 0x0FFF && vm.chord_mask == 0x091; }},
      {"set_tone", J{{"tone", 60000}}, [](auto& vm) { return vm.current_tone == tone::Tone::dynamic(60000); }},
  };
  // All cases share one harness and run in order, so values stay set afterwards; the refusal check
  // at the end relies on the 7.5 cents stored here.
  for (const auto& c : cases) {
    auto a = h.call(c.command, c.args);
    EXPECT_EQ(a.text, "null") << c.command << " " << c.args;
    EXPECT_TRUE(c.check(h.vm())) << c.command << " " << c.args;
  }
  // The debug line names the stored tuning system.
  log_capture().clear();
  // Anchor 19 wraps to 7. A case above already stored threshold 12, system 3 and anchor 7, so the
  // log has to be emptied first or its line could satisfy the check.
  EXPECT_EQ(h.call("set_tuning", J{{"thresholdCents", 12}, {"systemId", 3}, {"anchorPc", 19}}).text, "null");
  EXPECT_TRUE(log_capture().contains("set_tuning: threshold=12 cents, system=Pythagorean, anchor_pc=7"));
  // A non-finite cents value after conversion is refused and changes nothing.
  auto refused = h.call("set_master_tune_cents", J{{"cents", 1e40}});
  // 1e40 is a finite double but exceeds the float range, so it only turns infinite when narrowed.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(h.vm().master_tune_cents, 7.5f);
}

// A client polling the voices must not keep the audio callback from the lock: the figure is read
// from the per-slot keys under the shared lock and the answer is made once the lock is free (the
// answer's delivery tries the lock the callback takes). The count reads keys, not records.
TEST(VoiceCommands, VoiceReadersAnswerWithTheLockReleased) {
  VoiceHarness h;
  auto& vm = h.vm();
  for (std::size_t i : {1u, 4u, 7u}) {
    vm.voice_slots[i].kind = vmgr::kSampleVoice;
    vm.voice_slots[i].note = static_cast<std::uint8_t>(60 + i);
  }
  // The records were filled in by hand, and the keys that the count reads do not follow by
  // themselves.
  vmgr::sync_voice_keys(vm);
  EXPECT_EQ(vmgr::voices_in_use(vm), 3u);
  // A record whose key was not rewritten is not counted: the readers go by the keys alone.
  vm.voice_slots[9].kind = vmgr::kSampleVoice;
  EXPECT_EQ(vmgr::voices_in_use(vm), 3u);
  // Brings the fourth voice into the count, which is why get_active_voices has to answer 4 below.
  vmgr::sync_voice_key(vm, 9);
  for (const char* command : {"get_active_voices", "get_max_voices", "init_audio"}) {
    SCOPED_TRACE(command);
    auto& shared = *h.state->voices;
    bool lock_free = false;
    std::string text;
    platform::shell::InvokeMessage m{command, J::object(),
                                     platform::shell::Responder(command, [&](bool, std::string t) {
                                       // Probes the lock at the moment the answer is delivered.
                                       // The flag starts out false, so an answer that never
                                       // arrives fails the check too.
                                       lock_free = shared.lock.try_lock();
                                       // Only a successful try may be undone; a lock left held
                                       // here would block the next command in the loop.
                                       if (lock_free) shared.lock.unlock();
                                       text = std::move(t);
                                     }),
                                     "main", 0};
    ASSERT_TRUE(h.table->handle(m));
    EXPECT_TRUE(lock_free) << "answered under the voice lock";
    if (std::string_view(command) == "get_active_voices") EXPECT_EQ(text, "4");
  }
}

TEST(VoiceCommands, SolfegeAlterationsAndMpeBend) {
  VoiceHarness h;
  // Both entries for 61 land on pitch class 61 % 12 = 1 and the later one wins, leaving -1. An
  // alteration of 0 is stored as an entry of its own, not dropped.
  EXPECT_EQ(h.call("set_solfege_alterations", J{{"entries", {{61, 2}, {61, -1}, {62, 0}}}}).text, "null");
  EXPECT_EQ(h.vm().solfege_alterations.at(61 % 12), -1);  // kept by pitch class
  EXPECT_EQ(h.vm().solfege_alterations.at(62 % 12), 0);
  // An entry must have exactly two numbers, and both are range-checked: a note of 300 and an
  // alteration of 200 are refused instead of wrapped.
  for (J bad : {J{{"entries", {{61}}}}, J{{"entries", {{61, 1, 2}}}}, J{{"entries", {{300, 1}}}}, J{{"entries", {{1, 200}}}}}) {
    auto a = h.call("set_solfege_alterations", bad);
    EXPECT_FALSE(a.ok) << bad;
    // Searching backwards from position 0 makes this a starts-with test, so the detail after the
    // colon may change freely.
    EXPECT_EQ(a.text.rfind("invalid args `entries` for command `set_solfege_alterations`: ", 0), 0u) << a.text;
  }
  // The refused calls left the two earlier entries in place.
  EXPECT_EQ(h.vm().solfege_alterations.size(), 2u);
  auto& table = note_expression::expression_table();
  // Zero and negative limits fall back to 24 semitones, while a small positive one such as 0.5 is
  // kept as it is.
  for (auto [semis, stored] : std::vector<std::pair<double, float>>{{0, 24}, {-2, 24}, {0.5, 0.5f}, {48, 48}}) {
    EXPECT_EQ(h.call("set_mpe_bend_limit", J{{"semis", semis}}).text, "null");
    EXPECT_EQ(table.mpe_bend_limit.load(), stored) << semis;
  }
}

TEST(VoiceCommands, VoiceLimitLowersSoftlyAndRaisesWithoutCutting) {
  VoiceHarness h;
  auto& vm = h.vm();
  EXPECT_EQ(h.call("set_max_voices", J{{"maxVoices", 32}}).text, "null");
  EXPECT_EQ(h.call("get_max_voices").text, "32");
  // Twelve sounding sample voices, three of them released; starts 1..12 s.
  for (std::size_t i = 0; i < 12; ++i) {
    // Slots 0 to 8 are held, 9 to 11 released. Start times rise with the index, so slot 0 is the
    // oldest held voice.
    auto& v = vm.voice_slots[i];
    v.kind = vmgr::kSampleVoice;
    v.started_at = std::chrono::seconds(i + 1);
    v.released = i >= 9 ? 1 : 0;
    v.note = static_cast<std::uint8_t>(60 + i);
  }
  vmgr::sync_voice_keys(vm);  // the records were written by hand
  EXPECT_EQ(h.call("get_active_voices").text, "12");
  // Twelve voices against a limit of 8 means four must go. Released ones are chosen first, then
  // held ones by age.
  EXPECT_EQ(h.call("set_max_voices", J{{"maxVoices", 8}}).text, "null");
  EXPECT_EQ(vm.max_voices, 8u);
  std::vector<std::size_t> fading;
  for (std::size_t i = 0; i < vm.voice_slots.size(); ++i) {
    // A voice that is fading keeps its slot and its kind until the fade is over, so both
    // conditions are needed to find it.
    if (vm.voice_slots[i].kind != vmgr::kFree && vm.voice_slots[i].fade_out.active) fading.push_back(i);
  }
  // The three released voices and the oldest held one, over 50 ms at 48 kHz.
  EXPECT_EQ(fading, (std::vector<std::size_t>{0, 9, 10, 11}));
  // 0.05 s * 48000 frames per second = 2400 frames.
  EXPECT_EQ(vm.voice_slots[0].fade_out.total, 2400.0f);
  // Raising keeps every voice sounding.
  const auto sounding = std::count_if(vm.voice_slots.begin(), vm.voice_slots.end(), [](auto& v) { return v.kind != vmgr::kFree; });
  // The limit is clamped to 4 through 64, so 1000 gives 64 and 0 gives 4. The slot array must hold
  // at least as many slots as the new limit.
  EXPECT_EQ(h.call("set_max_voices", J{{"maxVoices", 1000}}).text, "null");
  EXPECT_EQ(vm.max_voices, 64u);
  EXPECT_GE(vm.voice_slots.size(), 64u);
  EXPECT_EQ(std::count_if(vm.voice_slots.begin(), vm.voice_slots.end(), [](auto& v) { return v.kind != vmgr::kFree; }), sounding);
  EXPECT_EQ(h.call("set_max_voices", J{{"maxVoices", 0}}).text, "null");
  EXPECT_EQ(vm.max_voices, 4u);
  // A negative count is refused as an argument, whereas 0 is accepted and raised to the minimum.
  EXPECT_FALSE(h.call("set_max_voices", J{{"maxVoices", -1}}).ok);
  EXPECT_EQ(h.call("init_audio").text, "true");
}

TEST(VoiceCommands, ReleaseNoteDidodActsOnMatchingSampleVoices) {
  VoiceHarness h;
  auto& vm = h.vm();
  vm.voice_slots[0].kind = vmgr::kSampleVoice, vm.voice_slots[0].note = 60, vm.voice_slots[0].group = 0;
  vm.voice_slots[1].kind = vmgr::kSampleVoice, vm.voice_slots[1].note = 60, vm.voice_slots[1].group = 1;
  vm.voice_slots[2].kind = vmgr::kSynthVoice, vm.voice_slots[2].note = 60, vm.voice_slots[2].group = 0;
  // Without a voiceGroup the command acts on group 0, so slot 1 is untouched although its note
  // matches. Slot 2 matches in note and group but is a synth voice. Note 61 has no voice and
  // causes no error.
  EXPECT_EQ(h.call("release_note_didod", J{{"notes", {60, 61}}}).text, "null");
  EXPECT_EQ(vm.voice_slots[0].loop_released, 1);
  EXPECT_EQ(vm.voice_slots[1].loop_released, 0);
  EXPECT_EQ(vm.voice_slots[2].loop_released, 0);
  EXPECT_EQ(h.call("release_note_didod", J{{"notes", {60}}, {"voiceGroup", 1}}).text, "null");
  EXPECT_EQ(vm.voice_slots[1].loop_released, 1);
  // Without a sample source.
  EXPECT_EQ(h.call("current_tone_has_pedal_down").text, "false");
  // With no source to ask, the queries give a plain negative or empty answer and the actions
  // answer null, not an error.
  EXPECT_EQ(h.call("has_palm_mutes", J{{"tone", kPiano}}).text, "false");
  EXPECT_EQ(h.call("set_fret_chord_context", J{{"tone", kPiano}, {"bass", 40}, {"notes", {40, 44}}}).text, "[]");
  EXPECT_EQ(h.call("play_slap_mute", J{{"tone", kPiano}}).text, "null");
  EXPECT_EQ(h.call("warm_fret_layers", J{{"tone", kPiano}, {"slot", "drums"}}).text, "null");
}

// A voice harness whose engine reads a fake sample source and a manual clock.
struct SourceHarness : VoiceHarness {
  // The engine is given a plain pointer to this clock, so the clock has to outlive every use the
  // engine makes of it. Time moves only when a test advances it.
  core::ManualClock clock{core::Instant{std::chrono::seconds(50)}};
  std::shared_ptr<vmgr::testing::FakeSampleSource> source = std::make_shared<vmgr::testing::FakeSampleSource>();
  SourceHarness() {
    vm().sample_source = source;
    vm().clock = &clock;
  }
  // Collects the sounding pedal voices in slot order. The pointers refer into the slot array, so
  // ask again after a command that may change or grow it.
  std::vector<const vmgr::VoiceSlot*> pedal_voices() {
    std::vector<const vmgr::VoiceSlot*> out;
    for (const auto& v : vm().voice_slots) {
      if (v.kind != vmgr::kFree && v.pedal_down) out.push_back(&v);
    }
    return out;
  }
};

TEST(PlaybackCommands, EachPedalPressPlaysTheNextPedalSampleOnce) {
  SourceHarness h;
  EXPECT_EQ(h.call("current_tone_has_pedal_down").text, "false");
  EXPECT_EQ(h.call("play_pedal_down").text, "null");  // the tone has none: nothing, no press counted
  EXPECT_TRUE(h.pedal_voices().empty());
  EXPECT_EQ(h.vm().pedal_down_counter, 0u);

  // Each sample gets its own length, which lets the checks below tell which one a voice is
  // playing.
  for (std::size_t frames : {1000u, 2000u, 3000u}) {
    auto s = vmgr::testing::make_dc_sample(frames, 0.5f);
    s->sample_rate = 44100;
    s->start_trim = 100;  // the pedal noise plays from the very start all the same
    h.source->pedals.push_back(s);
  }
  EXPECT_EQ(h.call("current_tone_has_pedal_down").text, "true");
  for (std::size_t press = 1; press <= 4; ++press) {
    EXPECT_EQ(h.call("play_pedal_down").text, "null");
    ASSERT_EQ(h.pedal_voices().size(), press);  // one new voice per press
  }
  // The source receives the running press number, not a wrapped one; with three samples, press
  // index 3 lands on 3 % 3 = 0 again.
  EXPECT_EQ(h.source->pedal_indices, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  std::vector<std::size_t> played;
  for (const auto& v : h.vm().voice_slots) {
    if (v.kind != vmgr::kFree && v.pedal_down) played.push_back(v.sample->length());
  }
  // Slot order need not be press order, so the lengths are sorted before they are compared.
  std::sort(played.begin(), played.end());
  EXPECT_EQ(played, (std::vector<std::size_t>{1000, 1000, 2000, 3000}));  // the fourth press wrapped round

  const vmgr::VoiceSlot& v = *h.pedal_voices().front();
  EXPECT_EQ(v.kind, vmgr::kSampleVoice);
  // The position is 0 although the sample has a start trim of 100 frames.
  EXPECT_EQ(v.position, 0.0);
  // The 44.1 kHz sample advances about 0.919 frames per output frame, which keeps its pitch at a
  // 48 kHz output.
  EXPECT_FLOAT_EQ(v.rate_ratio, 44100.0f / 48000.0f);
  EXPECT_FLOAT_EQ(v.gain, 0.1f);
  EXPECT_EQ(v.pan, 0.0f);
  EXPECT_TRUE(v.fade_in.active);
  // 96 frames at 48 kHz is a 2 ms fade-in.
  EXPECT_FLOAT_EQ(v.fade_in.total, 96.0f);
  EXPECT_EQ(v.loop_released, 0);
  EXPECT_EQ(v.one_shot, 1);
  // Pedal voices carry note 0 in group 0, the very pair the release below asks for, so note and
  // group alone must not decide whether a voice is let go.
  EXPECT_EQ(v.note, 0);
  EXPECT_EQ(v.group, 0);
  EXPECT_EQ(v.tone_value(), h.vm().current_tone);

  // Letting note 0 play through leaves the pedal voices alone.
  EXPECT_EQ(h.call("release_note_didod", J{{"notes", {0}}}).text, "null");
  for (const auto* p : h.pedal_voices()) EXPECT_EQ(p->loop_released, 0);

  // Plain playback makes no pedal voices and counts no press.
  h.vm().plain_playback = true;
  EXPECT_EQ(h.call("play_pedal_down").text, "null");
  EXPECT_EQ(h.pedal_voices().size(), 4u);
  // The counter still stands at the four real presses, so the next one would go on in the sample
  // order.
  EXPECT_EQ(h.vm().pedal_down_counter, 4u);
  h.vm().plain_playback = false;

  // Every slot busy: nothing is stolen, the answer is still null.
  for (auto& slot : h.vm().voice_slots) {
    // Fills only the free slots; the four pedal voices stay as they are, so the count afterwards
    // shows whether one was replaced or added.
    if (slot.kind == vmgr::kFree) slot.kind = vmgr::kSynthVoice;
  }
  vmgr::sync_voice_keys(h.vm());
  EXPECT_EQ(h.call("play_pedal_down").text, "null");
  EXPECT_EQ(h.pedal_voices().size(), 4u);
}

TEST(PlaybackCommands, SlapMuteTakesTheLoudestStartOfTheLastTwoSecondsEvenOfEndedNotes) {
  SourceHarness h;
  h.source->notes[60] = vmgr::testing::make_sample(4800);
  h.source->notes[64] = vmgr::testing::make_sample(4800, 64);
  h.source->slap = vmgr::testing::make_dc_sample(480, 0.2f);
  EXPECT_EQ(h.call("play_slap_mute", J{{"tone", kPiano}}).text, "null");
  {
    // The write guard lives only in this block. It has to be gone before the next command, which
    // needs the voice lock itself.
    auto vm = h.state->voices->write();
    vmgr::note_on_internal(*vm, tone::tone_from_code(kPiano), 60, 60, 0);
    vmgr::note_on_internal(*vm, tone::tone_from_code(kPiano), 64, 100, 0);
    // Both notes have ended and their slots are free again.
    for (auto& v : vm->voice_slots) {
      // Wiping the slots proves that the slap velocity comes from a record of recent note starts
      // and not from the voices still sounding.
      if (v.note == 60 || v.note == 64) v = vmgr::VoiceSlot{};
    }
  }
  h.clock.advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(h.call("play_slap_mute", J{{"tone", kPiano}}).text, "null");
  // The clock now stands 1.9 + 0.2 = 2.1 s after the notes, just outside the two-second window.
  h.clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(h.call("play_slap_mute", J{{"tone", kPiano}}).text, "null");
  // 90 is the fallback when no start is recent enough, as before the first note and after the
  // window. In between, 100 wins over 60.
  EXPECT_EQ(h.source->slap_velocities, (std::vector<std::uint8_t>{90, 100, 90}));
  std::size_t slaps = 0;
  // The slap is recognised by sharing the source's sample pointer. Nothing renders audio here, so
  // all three voices still hold their slots.
  for (const auto& v : h.vm().voice_slots) slaps += v.kind != vmgr::kFree && v.sample == h.source->slap;
  EXPECT_EQ(slaps, 3u);
}

TEST(VoiceCommands, StuckNoteVouchPairsUpToTheShorterList) {
  VoiceHarness h;
  h.vouch->begin(7);
  // Three notes against two groups give two pairs; note 64 has no partner and is dropped.
  EXPECT_EQ(h.call("stuck_note_vouch", J{{"queryId", 7}, {"notes", {60, 62, 64}}, {"groups", {0, 1}}}).text, "null");
  auto first = h.vouch->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 7u);
  EXPECT_EQ(first->second, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{60, 0}, {62, 1}}));
  h.vouch->begin(8);
  // A late answer to the previous query is also answered with null, so the caller cannot tell that
  // it was ignored.
  EXPECT_EQ(h.call("stuck_note_vouch", J{{"queryId", 7}, {"notes", {60}}, {"groups", {0}}}).text, "null");
  EXPECT_EQ(h.call("stuck_note_vouch", J{{"queryId", 8}, {"notes", J::array()}, {"groups", J::array()}}).text, "null");
  auto second = h.vouch->take();
  ASSERT_TRUE(second);
  // The result is present but empty: an empty answer still counts as an answer to query 8.
  EXPECT_TRUE(second->second.empty()) << "an answer to query 7 is not one to query 8";
  EXPECT_FALSE(h.call("stuck_note_vouch", J{{"queryId", -1}, {"notes", {}}, {"groups", {}}}).ok);
  EXPECT_FALSE(h.call("stuck_note_vouch", J{{"queryId", 1.5}, {"notes", {}}, {"groups", {}}}).ok);
}

TEST(InstrumentGains, LiveFactorAndPersistedRoundedValue) {
  VoiceHarness h;
  const tone::Tone piano = tone::tone_from_code(kPiano);
  EXPECT_EQ(h.call("set_instrument_gain", J{{"tone", kPiano}, {"slot", "main"}, {"db", 40}, {"persist", true}}).text, "null");
  // The factor is relative to the table's 2 dB, so 40 dB would be 38 dB of change; it comes out as
  // 34 because the live value is capped. The file keeps the 40 that was asked for.
  EXPECT_NEAR(*h.vm().instrument_gain_slots.at(piano)[0], std::pow(10.0f, 34.0f / 20.0f), 1e-3);
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"]["gain"], 40.0);
  EXPECT_EQ(h.call("set_instrument_gain", J{{"tone", kPiano}, {"slot", "dyn1"}, {"db", -3.25}, {"persist", true}}).text, "null");
  // The file holds one decimal, with -3.25 rounded away from zero to -3.3. The live factor uses
  // the unrounded value: -3.25 - (-3) = -0.25 dB.
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"]["gain1"], -3.3);
  EXPECT_NEAR(*h.vm().instrument_gain_slots.at(piano)[1], std::pow(10.0f, -0.25f / 20.0f), 1e-5);
  EXPECT_EQ(h.call("set_instrument_gain", J{{"tone", kPiano}, {"slot", "release"}, {"db", -3.2}, {"persist", false}}).text, "null");
  // Without persist only the live value changes, so the key never appears in the file.
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"].count("releaseGain"), 0u);
  // Slot names are matched exactly, including case, and an unknown one is reported by name.
  for (const char* slot : {"dyn2", "Main", ""}) {
    auto a = h.call("set_instrument_gain", J{{"tone", kPiano}, {"slot", slot}, {"db", 1}, {"persist", true}});
    EXPECT_EQ(a.text, fmt::format("unknown gain slot '{}'", slot));
  }
  EXPECT_EQ(h.call("set_instrument_gain", J{{"tone", 60000}, {"slot", "main"}, {"db", 1}, {"persist", true}}).text,
            "unknown tone 60000");
}

// Another program holds the instrument's folder (an analysis tool, another user's process): the
// gain change sounds at once, its command answers within the main loop's short wait with a busy
// error naming the folder, a held note and other commands go on, and the value is written once
// the folder is free.
TEST(InstrumentGains, AFolderHeldElsewhereAnswersBusyAndTheValueIsWrittenLater) {
  VoiceHarness h;
  auto engine = std::make_shared<free_chords::testing::RecordingEngine>();
  auto free = free_chords::FreeVoiceState::create(engine);
  h.shell.states().manage(free);
  const fs::path folder = h.audio() / "chords/pianos/Felt";
  core::testing::FolderLockHolder holder(folder);
  ASSERT_TRUE(holder.held());
  // Holds a note down before the folder is contended, so that the checks further down can show it
  // was not disturbed.
  ASSERT_EQ(h.call("free_press", J{{"id", 1}, {"group", "melody"}, {"source", {{"kind", "note"}, {"note", 60}}},
                                   {"velocities", {90}}, {"chordChange", false}, {"mono", false}, {"synth", false}})
                .text,
            "null");

  // Answered at all while the holder keeps the lock: the wait is bounded.
  auto busy = h.call("set_instrument_gain", J{{"tone", kPiano}, {"slot", "main"}, {"db", 6}, {"persist", true}});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.text, "busy: the folder " + folder.string() +
                           " is locked by another program; the change is kept and written as soon as it is free");
  // The live gain moved at once, 6 - 2 = 4 dB, while the file still reads 2.
  EXPECT_NEAR(*h.vm().instrument_gain_slots.at(tone::tone_from_code(kPiano))[0], std::pow(10.0f, 4.0f / 20.0f), 1e-4);
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"]["gain"], 2.0);
  // A later change of the same file joins the kept one.
  EXPECT_FALSE(h.call("set_instrument_brightness", J{{"tone", kPiano}, {"db", 3}, {"persist", true}}).ok);
  // Kept writes are counted per file: gain and brightness go to the same instrument.json, so there
  // is one and not two.
  EXPECT_EQ(core::deferred_writes().kept(), 1u);
  EXPECT_EQ(h.call("get_max_voices").ok, true);
  {
    // The ledger is guarded by this mutex, and the block releases it before the test goes on.
    std::lock_guard lock(free->mutex);
    ASSERT_EQ(free->ledger.size(), 1u);
    EXPECT_TRUE(free->ledger.presses().front().held);
  }
  // The engine saw the one note start and nothing else, so the busy commands neither stopped nor
  // restarted it.
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"on 60/90 sustain[]"}));

  holder.let_go();
  // The retry is called directly, so the test does not depend on a timer. Both changes must reach
  // the file in this one pass.
  EXPECT_EQ(core::deferred_writes().retry(), 0u);
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"]["gain"], 6.0);
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"]["brightness"], 3.0);
}

TEST(InstrumentBrightness, ClampedLiveUnclampedInTheFile) {
  VoiceHarness h;
  EXPECT_EQ(h.call("set_instrument_brightness", J{{"tone", kPiano}, {"db", 25}, {"persist", true}}).text, "null");
  // The live value stops at 18 dB, while the file keeps the 25 that was sent.
  EXPECT_EQ(h.vm().instrument_brightness_db.at(tone::tone_from_code(kPiano)), 18.0f);
  EXPECT_EQ(h.sidecar("chords/pianos/Felt")["behavior"]["brightness"], 25.0);
  // A file whose behavior is not an object: the live value changes, the file stays.
  write_text(h.audio() / "melody/Lead/instrument.json", R"({"behavior": 3})");
  auto a = h.call("set_instrument_brightness", J{{"tone", kLead}, {"db", -2}, {"persist", true}});
  // The live change takes effect even though the command ends in an error, and the file must stay
  // byte for byte the same.
  EXPECT_EQ(a.text, "behavior is not a JSON object");
  EXPECT_EQ(h.vm().instrument_brightness_db.at(tone::tone_from_code(kLead)), -2.0f);
  EXPECT_EQ(read_text(h.audio() / "melody/Lead/instrument.json"), R"({"behavior": 3})");
}

TEST(InstrumentReverb, ModesSizesAndTheWrittenObject) {
  VoiceHarness h;
  // Melody tone with wet: normal, live reverb on, file object rounded, releaseReverb dropped.
  EXPECT_EQ(h.call("set_instrument_reverb",
                   J{{"tone", kLead}, {"wet", 0.333}, {"decaySecs", 2.26}, {"brightness", 1.2}, {"persist", true}})
                .text,
            "null");
  EXPECT_TRUE(h.vm().melody_reverb_enabled);
  EXPECT_FLOAT_EQ(h.vm().melody_reverb_wet, 0.333f);
  // This is a copy of the table entry, so it has to be fetched after the command to show the
  // change.
  auto info = tone::clone_tone_info(tone::tone_from_code(kLead));
  ASSERT_TRUE(info && info->melody_reverb);
  // A brightness above 1 leaves no damping rather than a negative amount, yet the file keeps 1.2.
  EXPECT_EQ(info->melody_reverb->damping, 0.0f);
  // Decay is written with one decimal (2.26 becomes 2.3) and wet with two (0.333 becomes 0.33).
  EXPECT_EQ(h.sidecar("melody/Lead")["behavior"]["reverb"],
            (J{{"mode", "normal"}, {"decaySecs", 2.3}, {"wet", 0.33}, {"brightness", 1.2}}));
  // A chords tone with wet is release-only, and switches the live melody reverb off.
  EXPECT_EQ(h.call("set_instrument_reverb",
                   J{{"tone", kPiano}, {"wet", 0.5}, {"decaySecs", 1.6}, {"brightness", 0.4}, {"persist", true}})
                .text,
            "null");
  EXPECT_FALSE(h.vm().melody_reverb_enabled);
  auto behavior = h.sidecar("chords/pianos/Felt")["behavior"];
  EXPECT_EQ(behavior["reverb"]["mode"], "releaseOnly");
  // The seeded file had a releaseReverb of "short"; the new reverb object replaces it, so the two
  // cannot disagree.
  EXPECT_EQ(behavior.count("releaseReverb"), 0u);
  EXPECT_EQ(tone::clone_tone_info(tone::tone_from_code(kPiano))->release_reverb_size, tone::ReleaseTailSize::Large);
  // Both limits belong to the smaller size: up to 0.7 s is short, up to 1.5 s medium, anything
  // longer large. A negative decay counts as short.
  for (auto [decay, size] : std::vector<std::pair<float, tone::ReleaseTailSize>>{
           {0.7f, tone::ReleaseTailSize::Short}, {0.71f, tone::ReleaseTailSize::Medium},
           {1.5f, tone::ReleaseTailSize::Medium}, {1.6f, tone::ReleaseTailSize::Large}, {-1.0f, tone::ReleaseTailSize::Short}})
    EXPECT_EQ(choose_reverb(false, 0.5f, decay, 0.4f).size, size) << decay;
  // Even a melody tone gets no normal reverb when wet is 0, which is why the last write below says
  // releaseOnly.
  EXPECT_FALSE(choose_reverb(true, 0.0f, 1.0f, 0.4f).normal);
  // A missing behavior object is created.
  write_text(h.audio() / "melody/Lead/instrument.json", R"({"name": "Lead"})");
  EXPECT_EQ(h.call("set_instrument_reverb",
                   J{{"tone", kLead}, {"wet", 0.0}, {"decaySecs", 0.4}, {"brightness", 0.5}, {"persist", true}})
                .text,
            "null");
  EXPECT_EQ(h.sidecar("melody/Lead")["behavior"],
            (J{{"reverb", {{"mode", "releaseOnly"}, {"decaySecs", 0.4}, {"wet", 0.0}, {"brightness", 0.5}}}}));
  EXPECT_EQ(read_text(h.audio() / "melody/Lead/instrument.json").back(), '\n');
}

TEST(InstrumentReverb, ReadBackWithDefaults) {
  VoiceHarness h;
  struct Case {
    const char* behavior;
    J expected;
  };
  // Missing values are filled in. A normal mode without wet gives 0.25, otherwise wet is 0. The
  // size word sets the decay when none is given: short is 0.4, large 2.0, no size 1.1. Mode and
  // size ignore case, and size also ignores surrounding spaces. A behavior that is not an object
  // reads as if it were absent.
  const Case cases[] = {
      {R"({"reverb": {"mode": "releaseOnly", "size": "short"}})", J{{"wet", 0.0}, {"decaySecs", 0.4}, {"brightness", 0.42}}},
      {R"({"reverb": {"mode": "Normal"}})", J{{"wet", 0.25}, {"decaySecs", 1.1}, {"brightness", 0.42}}},
      {R"({"reverb": {"mode": "normal", "wet": 0.5, "size": " LARGE ", "brightness": 0.3}})",
       J{{"wet", 0.5}, {"decaySecs", 2.0}, {"brightness", 0.3}}},
      {R"({"reverb": {}})", J{{"wet", 0.0}, {"decaySecs", 1.1}, {"brightness", 0.42}}},
      {R"(7)", J{{"wet", 0.0}, {"decaySecs", 1.1}, {"brightness", 0.42}}},
  };
  for (const auto& c : cases) {
    write_text(h.audio() / "melody/Lead/instrument.json", std::string(R"({"behavior": )") + c.behavior + "}");
    auto a = h.call("get_instrument_reverb", J{{"tone", kLead}});
    J expected = c.expected;
    expected["isMelody"] = true;
    EXPECT_EQ(a.json(), expected) << c.behavior;
  }
  write_text(h.audio() / "melody/Lead/instrument.json", "not json");
  // An unreadable file gives the defaults and no error. Comparing text instead of parsed JSON also
  // fixes the order of the keys.
  EXPECT_EQ(h.call("get_instrument_reverb", J{{"tone", kLead}}).text,
            R"({"wet":0.0,"decaySecs":1.1,"brightness":0.42,"isMelody":true})");
  EXPECT_EQ(h.call("get_instrument_reverb", J{{"tone", 60000}}).text, "unknown tone 60000");
}

TEST(InstrumentGains, GainsAndSampleFacts) {
  VoiceHarness h;
  // Empty files are enough, because the sample facts come from the file names and not from the
  // audio.
  write_text(h.audio() / "chords/pianos/Felt/C4_dyn1.wav", "");
  write_text(h.audio() / "chords/pianos/Felt/C4_rel.wav", "");
  auto a = h.call("get_instrument_gains", J{{"tone", kPiano}});
  ASSERT_TRUE(a.ok) << a.text;
  // Gains come from the file's behavior object and missing ones read as 0. The text comparison
  // pins the key order too.
  EXPECT_EQ(a.text, R"({"gain":2.0,"gain1":-3.0,"gain3":0.0,"gain4":0.0,"releaseGain":0.0,"muteGain":0.0,"brightness":0.0,)"
                    R"("hasDyn1":true,"hasDyn3":false,"hasDyn4":false,"hasRelease":true,"hasMute":false})");
  // Facts from a numbered sub-folder when the folder itself has none; no behavior: zeros.
  write_text(h.audio() / "melody/Lead/2/A3_dyn3.wav", "");
  auto b = h.call("get_instrument_gains", J{{"tone", kLead}}).json();
  EXPECT_EQ(b["hasDyn3"], true);
  EXPECT_EQ(b["gain"], 0.0);
  EXPECT_EQ(h.call("get_instrument_gains", J{{"tone", 60000}}).text, "unknown tone 60000");
}

}  // namespace
}  // namespace velmora::commands
