// Voice pool, allocation and stealing, note-on, note-off, releases, resets and settings.
#include "voice_manager/voice_manager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>

#include "voice_manager/voice_internal.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace velmora::voice_manager {
namespace {

using testing::make_dc_sample;
using testing::make_sample;
using testing::Rig;
using tone::Tone;
using tone::ToneVariant;

const Tone kPiano{ToneVariant::Piano};
const Tone kSynth{ToneVariant::SynthEngine};

TEST(VoiceManagerState, FreshManagerHasItsStartValues) {
  auto shared = make_voice_manager(false);
  const VoiceManager& vm = shared->manager;
  EXPECT_EQ(vm.voice_slots.size(), 64u);
  for (const auto& v : vm.voice_slots) EXPECT_EQ(v.kind, kFree);
  EXPECT_EQ(vm.max_voices, 64u);
  EXPECT_EQ(vm.output_rate, 48000.0f);
  EXPECT_EQ(vm.tuning_threshold_cents, 25.0f);
  EXPECT_TRUE(vm.accent_enabled);
  EXPECT_TRUE(vm.tuning_variation_enabled);
  EXPECT_FALSE(vm.gain_variation_enabled);
  EXPECT_EQ(vm.sample_source, nullptr);
  EXPECT_EQ(vm.melody_fx_role, 1u);
  EXPECT_GE(vm.retired_voices.capacity(), 128u);
  EXPECT_NEAR(vm.level_smoothing_coef, 1.0f - std::exp(-1.0f / 240.0f), 1e-7f);
  EXPECT_EQ(vm.synth_tail_length, 1024u);
}

TEST(VoiceManagerState, WithoutSampleSourceOnlySynthNotesSound) {
  Rig rig;
  rig.vm.sample_source.reset();
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  EXPECT_EQ(rig.sounding(), 0u);
  note_on_internal(rig.vm, kSynth, 60, 100, 0);
  ASSERT_EQ(rig.sounding(), 1u);
  EXPECT_EQ(rig.vm.voice_slots[0].kind, kSynthVoice);
  EXPECT_EQ(rig.vm.synth_voice_counter, 1u);
}

// ---- allocation and stealing ----

void fill_pool(Rig& rig, std::size_t count) {
  rig.source->notes[60] = make_sample(48000);
  for (std::size_t i = 0; i < count; ++i) {
    auto& v = rig.vm.voice_slots[i];
    v.kind = kSampleVoice;
    v.sample = rig.source->notes[60];
    v.note = static_cast<std::uint8_t>(i);
    v.started_at = core::Instant{std::chrono::seconds(10) + std::chrono::milliseconds(i)};
  }
  sync_voice_keys(rig.vm);  // the records were written by hand
}

TEST(VoiceAllocation, StealsTheOldestReleaseVoiceFirst) {
  Rig rig;
  fill_pool(rig, 64);
  rig.vm.voice_slots[40].released = 1;
  rig.vm.voice_slots[40].started_at = core::Instant{std::chrono::seconds(50)};
  sync_voice_keys(rig.vm);
  const std::size_t idx = allocate_voice_slot(rig.vm, 70, 0);
  EXPECT_EQ(idx, 40u);
  EXPECT_EQ(rig.vm.voice_slots.size(), 65u);
  EXPECT_EQ(rig.vm.voice_slots[40].kind, kFree);
  EXPECT_EQ(rig.vm.voice_slots[64].note, 40);
  EXPECT_TRUE(rig.vm.voice_slots[64].fade_out.active);
  EXPECT_FLOAT_EQ(rig.vm.voice_slots[64].fade_out.total, 240.0f);
}

TEST(VoiceAllocation, StealsTheEarliestStartLowerIndexOnTies) {
  Rig rig;
  fill_pool(rig, 64);
  rig.vm.voice_slots[5].started_at = core::Instant{std::chrono::seconds(1)};
  rig.vm.voice_slots[9].started_at = core::Instant{std::chrono::seconds(1)};
  sync_voice_keys(rig.vm);
  EXPECT_EQ(allocate_voice_slot(rig.vm, 70, 0), 5u);
  EXPECT_EQ(rig.vm.voice_slots.back().note, 5);
  EXPECT_GE(rig.vm.retired_voices.capacity(), 65u);
}

// Presses far faster than the renderer frees the stolen voices (it does not run at all here):
// the pool stays within the limit plus the fading allowance, keeps its storage (no reallocation
// under the lock), and never holds more than the limit of voices that were not stolen.
TEST(VoiceAllocation, APressStormKeepsThePoolBoundedAndInPlace) {
  for (const std::uint64_t limit : {64u, 16u}) {
    Rig rig;
    set_max_voices(rig.vm, limit);
    for (std::uint8_t n = 40; n < 90; ++n) rig.source->notes[n] = make_sample(48000);
    const VoiceSlot* storage = rig.vm.voice_slots.data();
    const std::size_t retired_capacity = rig.vm.retired_voices.capacity();
    std::size_t most = 0;
    for (int press = 0; press < 1200; ++press) {
      for (std::uint8_t k = 0; k < 4; ++k)
        note_on_internal(rig.vm, kPiano, static_cast<std::uint8_t>(40 + (press * 7 + k * 4) % 50), 100, 0);
      rig.advance_ms(1);
      most = std::max(most, rig.vm.voice_slots.size());
      std::size_t live = 0;
      for (const auto& v : rig.vm.voice_slots) live += v.kind != kFree && !v.stolen ? 1 : 0;
      ASSERT_LE(live, limit) << "press " << press;
      ASSERT_EQ(rig.vm.voice_slots.data(), storage) << "press " << press;
    }
    EXPECT_EQ(most, limit + kMaxFadingVoices) << limit;
    EXPECT_EQ(rig.vm.retired_voices.capacity(), retired_capacity);
    // Once rendered, the fades end; the next note shrinks the pool back to the limit (plus, at
    // most, the slot its own steal fades in).
    for (int b = 0; b < 8; ++b) render_block(rig.vm, 256);
    note_on_internal(rig.vm, kPiano, 60, 100, 0);
    EXPECT_LE(rig.vm.voice_slots.size(), limit + 1);
    EXPECT_EQ(rig.vm.voice_slots.data(), storage);
  }
}

// The key list follows the records through presses (chords and single notes, sample and synth,
// same-note restrikes), releases with release samples and noises, chord changes, steals past a
// small voice limit, limit changes and renders that end voices: after every step each key is the
// key of its record.
TEST(VoiceKeys, StayInStepWithTheRecordsThroughAStress) {
  Rig rig;
  for (std::uint8_t n = 36; n < 84; ++n) {
    rig.source->notes[n] = make_sample(2400 + 97 * (n % 11), n);
    if (n % 3 != 0) rig.source->releases[n] = make_sample(1200, n, 0.2f);
    if (n % 4 == 0) rig.source->release_stabs[n] = make_sample(600, n, 0.1f);
  }
  set_max_voices(rig.vm, 12);
  ASSERT_TRUE(voice_keys_in_step(rig.vm));
  std::uint64_t state = 0x2545F4914F6CDD1Dull;  // fixed seed: the same run every time
  const auto next = [&](std::uint64_t below) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % below;
  };
  std::map<std::uint8_t, std::vector<std::uint8_t>> held;  // group -> notes
  std::size_t steals = 0, ended = 0, holed = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::uint8_t group = static_cast<std::uint8_t>(next(3));
    const auto before = rig.sounding();
    switch (next(8)) {
      case 0:
      case 1: {  // a chord press (the previous chord of the group released as a chord change)
        std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;
        const auto root = static_cast<std::uint8_t>(36 + next(36));
        for (std::uint8_t k = 0; k < 5 + next(2); ++k) notes.emplace_back(static_cast<std::uint8_t>(root + 2 * k + next(2)), 90);
        if (next(2) == 0) {
          note_off_all(*rig.shared, held[group], true, true, group, std::nullopt);  // levels measured first
        } else {
          for (std::uint8_t n : held[group]) note_off(rig.vm, n, true, true, group, std::nullopt);
        }
        rig.vm.current_tone = next(5) == 0 ? kSynth : kPiano;
        note_on_entry(rig.vm, notes, group, {});
        held[group].clear();
        for (const auto& [n, v] : notes) held[group].push_back(n);
        break;
      }
      case 2:
      case 3: {  // one note, often one that sounds already
        const auto n = held[group].empty() || next(2) ? static_cast<std::uint8_t>(36 + next(48))
                                                      : held[group][next(held[group].size())];
        note_on_internal(rig.vm, next(4) == 0 ? kSynth : kPiano, n, static_cast<std::uint8_t>(1 + next(127)), group);
        held[group].push_back(n);
        break;
      }
      case 4: {  // a release, with or without its release sample
        if (held[group].empty()) break;
        const std::size_t i = next(held[group].size());
        note_off(rig.vm, held[group][i], next(4) != 0, false, group, std::nullopt);
        held[group].erase(held[group].begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      case 5:
        render_block(rig.vm, 64 * (1 + next(16)));
        break;
      case 6:
        if (next(10) == 0) set_max_voices(rig.vm, 4 + next(20));
        if (next(10) == 0) release_all_voices(rig.vm, false);
        break;
      default:
        rig.advance_ms(static_cast<std::int64_t>(1 + next(40)));
        break;
    }
    for (const auto& v : rig.vm.voice_slots) steals += v.stolen ? 1 : 0;
    ended += rig.sounding() < before ? 1 : 0;
    ASSERT_TRUE(voice_keys_in_step(rig.vm)) << "step " << step;
    // The pool's room holds every sounding voice; the slots past it are free holes.
    ASSERT_LE(rig.sounding(), rig.vm.voice_room) << "step " << step;
    ASSERT_LE(rig.vm.voice_room, rig.vm.voice_slots.size()) << "step " << step;
    ASSERT_LE(rig.vm.voice_slots.size(), kMaxPoolSlots) << "step " << step;
    holed += rig.vm.voice_slots.size() > rig.vm.voice_room ? 1 : 0;
  }
  // The run went through the paths it is meant to cover.
  EXPECT_GT(steals, 0u);
  EXPECT_GT(ended, 0u);
  EXPECT_GT(holed, 0u);
}

// A stolen synth voice moves to the fading slot with its synthesiser state (only the forced
// fade-out differs), and goes on sounding from there.
TEST(VoiceAllocation, AStolenSynthVoiceMovesWithItsState) {
  Rig rig;
  note_on_internal(rig.vm, kSynth, 50, 100, 0);
  ASSERT_EQ(rig.vm.voice_slots[0].kind, kSynthVoice);
  render_block(rig.vm, 256);
  rig.advance_ms(1);
  for (std::uint8_t n = 0; n < 63; ++n) {
    rig.source->notes[static_cast<std::uint8_t>(60 + n % 40)] = make_sample(48000);
    note_on_internal(rig.vm, kPiano, static_cast<std::uint8_t>(60 + n % 40), 100, 1);
  }
  synth::SynthVoice expected = rig.vm.voice_slots[0].synth;
  force_synth_release(expected, 0.005f * expected.sample_rate);
  rig.advance_ms(1);
  note_on_internal(rig.vm, kPiano, 61, 100, 1);  // the pool is full: the synth voice is the oldest
  ASSERT_EQ(rig.vm.voice_slots.size(), 65u);
  const VoiceSlot& moved = rig.vm.voice_slots[64];
  ASSERT_EQ(moved.kind, kSynthVoice);
  EXPECT_TRUE(moved.stolen);
  EXPECT_EQ(moved.note, 50);
  EXPECT_EQ(moved.synth.active, expected.active);
  EXPECT_EQ(moved.synth.pitch.current, expected.pitch.current);
  EXPECT_EQ(moved.synth.amp_env.stage, synth::AdsrStage::Release);
  EXPECT_EQ(moved.synth.amp_env.level, expected.amp_env.level);
  EXPECT_EQ(moved.synth.amp_env.release, expected.amp_env.release);
  EXPECT_EQ(moved.synth.filter_env.level, expected.filter_env.level);
  EXPECT_EQ(moved.synth.tuning_cents, expected.tuning_cents);
  EXPECT_EQ(rig.vm.voice_slots[0].kind, kSampleVoice);  // the new note took the freed slot
  EXPECT_TRUE(voice_keys_in_step(rig.vm));
}

TEST(VoiceAllocation, StealFadeKeepsTheLevelOfARunningFade) {
  Ramp fade{true, 60.0f * 48.0f, 100.0f * 48.0f};  // 60 % of a 100 ms fade left
  merge_fade(fade, 0.005f * 48000.0f);
  EXPECT_NEAR(fade.remaining / fade.total, 0.6f, 1e-6f);
  EXPECT_LE(fade.remaining, 3.0f * 48.0f);
  Ramp idle;
  merge_fade(idle, 100.0f);
  EXPECT_TRUE(idle.active);
  EXPECT_EQ(idle.remaining, 100.0f);
  Ramp shorter{true, 10.0f, 20.0f};  // already faster than a 500-frame fade: unchanged
  merge_fade(shorter, 500.0f);
  EXPECT_EQ(shorter.remaining, 10.0f);
  EXPECT_EQ(shorter.total, 20.0f);
  // An equal-power fade half done sounds at sin(pi / 4): the merged one goes on from there.
  for (float frames : {240.0f, 48000.0f}) {
    Ramp curved{true, 50.0f * 48.0f, 100.0f * 48.0f, true};
    merge_fade(curved, frames);
    EXPECT_FALSE(curved.equal_power);
    EXPECT_NEAR(fade_out_weight(curved), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(curved.remaining, std::min(50.0f * 48.0f, frames * std::sqrt(0.5f)), 0.01f);
  }
}

TEST(VoiceAllocation, FindFreeNeverStealsAndMaxVoicesCompacts) {
  Rig rig;
  fill_pool(rig, 64);
  EXPECT_FALSE(find_free_voice_slot(rig.vm).has_value());
  EXPECT_EQ(rig.sounding(), 64u);

  // Lowering the limit moves no record: the voices keep their slots, the room is the sounding
  // voices (more than the limit), and no free slot is offered while they all sound.
  Rig r2;
  for (std::size_t i = 0; i < 20; ++i) {
    auto& v = r2.vm.voice_slots[i * 3];
    v.kind = kSampleVoice;
    v.note = static_cast<std::uint8_t>(i);
  }
  sync_voice_keys(r2.vm);
  r2.vm.max_voices = 16;
  apply_max_voices(r2.vm);
  EXPECT_EQ(r2.vm.voice_room, 20u);
  ASSERT_EQ(r2.vm.voice_slots.size(), 58u);  // the free slots after the last voice are dropped
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(r2.vm.voice_slots[i * 3].note, i);
  EXPECT_FALSE(find_free_voice_slot(r2.vm).has_value());
  EXPECT_TRUE(voice_keys_in_step(r2.vm));
  // Ten end: the room falls to the limit, which leaves a free slot for six voices.
  for (std::size_t i = 0; i < 10; ++i) r2.vm.voice_slots[i * 3].kind = kFree;
  sync_voice_keys(r2.vm);
  apply_max_voices(r2.vm);
  EXPECT_EQ(r2.vm.voice_room, 16u);
  EXPECT_EQ(r2.vm.voice_slots.size(), 58u);
  EXPECT_EQ(r2.vm.voice_slots[30].note, 10);
  for (std::size_t k = 0; k < 6; ++k) {
    const auto slot = find_free_voice_slot(r2.vm);
    ASSERT_TRUE(slot.has_value());
    r2.vm.voice_slots[*slot].kind = kSampleVoice;
    sync_voice_key(r2.vm, *slot);
  }
  EXPECT_FALSE(find_free_voice_slot(r2.vm).has_value());
  // The last voices end: the free slots at the end past the room leave the pool.
  for (std::size_t i = 10; i < 20; ++i) r2.vm.voice_slots[i * 3].kind = kFree;
  sync_voice_keys(r2.vm);
  apply_max_voices(r2.vm);
  EXPECT_EQ(r2.vm.voice_room, 16u);
  EXPECT_EQ(r2.vm.voice_slots.size(), 16u);
  EXPECT_TRUE(voice_keys_in_step(r2.vm));
}

// ---- note-on ----

TEST(NoteOn, SampleVoiceRatioGainAndOnsetRamp) {
  Rig rig;
  auto s = make_sample(48000, 60);
  s->tune_cents = 30;
  s->sample_rate = 44100;
  rig.source->notes[62] = s;
  note_on_internal(rig.vm, kPiano, 62, 100, 0);
  const VoiceSlot* v = rig.find(62);
  ASSERT_NE(v, nullptr);
  // Two semitones up, 5 cents of the sample's +30 beyond the 25-cent threshold, 44.1 -> 48 kHz.
  const float expect = std::exp2(2.0f / 12.0f) * std::exp2(5.0f / 1200.0f) * 44100.0f / 48000.0f;
  EXPECT_NEAR(v->rate_ratio, expect, 1e-6f);
  EXPECT_NEAR(v->gain, 80.0f / 127.0f, 1e-6f);  // unknown tone, no trims, velocity above 19
  EXPECT_TRUE(v->fade_in.active);
  EXPECT_FLOAT_EQ(v->fade_in.total, 96.0f);
  EXPECT_EQ(v->bus, 0);
  EXPECT_FALSE(v->loop.present);

  ASSERT_TRUE(set_tuning(rig.vm, 0, 0, 40.0f));
  note_on_internal(rig.vm, kPiano, 62, 100, 3);
  const VoiceSlot* w = nullptr;
  for (const auto& x : rig.vm.voice_slots) {
    if (x.kind != kFree && x.group == 3) w = &x;
  }
  ASSERT_NE(w, nullptr);
  EXPECT_NEAR(w->rate_ratio, std::exp2(2.0f / 12.0f) * 44100.0f / 48000.0f, 1e-6f);
  EXPECT_EQ(w->bus, 3);
}

TEST(NoteOn, TuningSettingsRefuseNonFiniteValues) {
  Rig rig;
  EXPECT_FALSE(set_tuning(rig.vm, 1, 2, std::nanf("")));
  EXPECT_EQ(rig.vm.tuning_threshold_cents, 25.0f);
  EXPECT_EQ(rig.vm.tuning_system, 0);
  EXPECT_TRUE(set_tuning(rig.vm, 1, 2, -5.0f));
  EXPECT_EQ(rig.vm.tuning_threshold_cents, 0.0f);
  EXPECT_FALSE(set_master_tune_cents(rig.vm, INFINITY));
  EXPECT_EQ(rig.vm.master_tune_cents, 0.0f);
}

TEST(NoteOn, MissingSampleAtEveryProbeChangesNothing) {
  Rig rig;
  rig.source->notes[50] = make_sample(1000);
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  EXPECT_EQ(rig.sounding(), 0u);
  EXPECT_EQ(rig.source->probed_velocities, (std::vector<std::uint8_t>{100, 110, 85, 60, 40}));
}

TEST(NoteOn, SoftVelocityIsAttenuatedOnlyWithRealLayers) {
  Rig rig;
  rig.source->notes[60] = make_sample(48000);
  note_on_internal(rig.vm, kPiano, 60, 10, 0);
  const float layered = rig.find(60)->gain;
  EXPECT_NEAR(20.0f * std::log10(layered / (80.0f / 127.0f)), -10.0f * 15.0f / 19.0f, 1e-3f);
  Rig single;
  single.source->notes[60] = make_sample(48000);
  single.source->single_layer = true;
  note_on_internal(single.vm, kPiano, 60, 10, 0);
  EXPECT_NEAR(single.find(60)->gain, 80.0f / 127.0f, 1e-6f);
}

TEST(NoteOn, NoteRangeSplitMovesEnsembleTones) {
  struct Case {
    ToneVariant in;
    std::uint8_t note;
    ToneVariant out;
  };
  for (const Case& c : {Case{ToneVariant::HornsLo, 72, ToneVariant::HornsHi}, Case{ToneVariant::HornsHi, 54, ToneVariant::HornsLo},
                        Case{ToneVariant::StringQuartetLo, 73, ToneVariant::StringQuartetHi},
                        Case{ToneVariant::StringQuartetHi, 53, ToneVariant::StringQuartetLo},
                        Case{ToneVariant::HornsLo, 71, ToneVariant::HornsLo}}) {
    Rig rig;
    rig.source->notes[c.note] = make_sample(4800);
    note_on_internal(rig.vm, Tone(c.in), c.note, 100, 0);
    ASSERT_NE(rig.find(c.note), nullptr);
    EXPECT_EQ(rig.find(c.note)->tone, static_cast<std::uint16_t>(c.out));
  }
}

TEST(NoteOn, RestrikeWithoutNoteEventsFlagStopsAtTheNextZeroCrossing) {
  Rig rig;
  rig.source->notes[60] = make_sample(48000, 60, 0.5f, 100.0);  // crossings every 50 frames
  note_on_internal(rig.vm, kPiano, 60, 80, 0);  // velocity 80: no brightness shelf
  rig.vm.voice_slots[0].position = 10.0;
  note_on_internal(rig.vm, kPiano, 60, 80, 0);
  const VoiceSlot& old = rig.vm.voice_slots[0];
  EXPECT_EQ(old.note, 255);
  ASSERT_TRUE(old.fade_out.active);
  EXPECT_NEAR(old.fade_out.total, 40.0f, 1.0f);  // from frame 10 to the crossing near 50
  EXPECT_NE(rig.find(60), nullptr);
  EXPECT_EQ(rig.sounding(), 2u);
}

TEST(NoteOn, SolfegeLooksUpTheShiftedNoteAndPlaysOneShot) {
  Rig rig;
  rig.source->solfege = make_sample(4800, 65);
  rig.vm.solfege_key = 3;
  note_on_internal(rig.vm, Tone(ToneVariant::Solfege), 64, 90, 1);
  const VoiceSlot* v = rig.find(64);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->one_shot, 1);
  EXPECT_NEAR(v->rate_ratio, std::exp2(-1.0f / 12.0f), 1e-6f);
  note_off(rig.vm, 64, true, false, 1, std::nullopt);
  EXPECT_FALSE(rig.find(64)->fade_out.active);  // one-shot: note-off ignores it
}

TEST(NoteOnEntry, BassPressFadesBassVoicesOnly) {
  Rig rig;
  rig.source->notes[40] = make_sample(96000);
  rig.source->notes[64] = make_sample(96000);
  note_on_internal(rig.vm, kPiano, 40, 100, 2);
  note_on_internal(rig.vm, kPiano, 64, 100, 0);
  rig.advance_ms(10);
  note_on_entry(rig.vm, {{41, 100}}, 2, {});
  const VoiceSlot* bass = rig.find(40);
  ASSERT_NE(bass, nullptr);
  EXPECT_TRUE(bass->fade_out.active);
  EXPECT_FLOAT_EQ(bass->fade_out.total, 960.0f);
  EXPECT_FALSE(rig.find(64)->fade_out.active);
  EXPECT_FALSE(rig.vm.in_press);
}

TEST(NoteOnEntry, ModelledStringsChangesNoVoice) {
  Rig rig;
  rig.source->notes[60] = make_sample(4800);
  rig.vm.current_tone = Tone(ToneVariant::ModelledStrings);
  rig.vm.press_sustained = true;
  note_on_entry(rig.vm, {{60, 100}, {64, 100}}, 0, {});
  EXPECT_EQ(rig.sounding(), 0u);
  EXPECT_FALSE(rig.vm.press_sustained);
  EXPECT_FALSE(rig.vm.in_press);
}

TEST(NoteOnEntry, SustainedCommonToneOfALoopedSwellIsAdoptedOnlyWhenSustained) {
  Rig rig;
  auto s = make_sample(96000);
  s->loop_start = 1000;
  s->loop_end = 90000;
  s->rms_blocks = {0.01f, 0.05f, 0.1f, 0.3f, 1.0f};  // a soft onset
  rig.source->notes[60] = s;
  note_on_entry(rig.vm, {{60, 100}}, 0, {});
  ASSERT_EQ(rig.sounding(), 1u);
  rig.advance_ms(500);
  note_on_entry(rig.vm, {{60, 100}}, 0, {60});  // not sustained, tone unknown: restarted
  EXPECT_EQ(rig.sounding(), 2u);
  rig.advance_ms(500);
  rig.vm.press_sustained = true;
  note_on_entry(rig.vm, {{60, 100}}, 0, {60});
  EXPECT_EQ(rig.sounding(), 2u);  // adopted: the sounding voice keeps playing
}

TEST(NoteOnEntry, ChordGetsOneSharedReproducibleDetune) {
  const Tone vary = Tone::dynamic(60001);
  tone::ToneInfoMap records;
  records[vary].vary_tune_cents = 8.0f;
  tone::TONE_INFO_TABLE.merge(std::move(records));
  std::vector<float> first;
  for (int run = 0; run < 2; ++run) {
    Rig rig;
    rig.vm.tuning_variation_enabled = true;
    rig.vm.current_tone = vary;
    rig.source->notes[60] = make_sample(4800, 60);
    rig.source->notes[64] = make_sample(4800, 64);
    note_on_entry(rig.vm, {{60, 80}, {64, 80}}, 0, {});
    EXPECT_FALSE(rig.vm.press_detune.has_value());
    const float d1 = 1200.0f * std::log2(rig.find(60)->rate_ratio);
    const float d2 = 1200.0f * std::log2(rig.find(64)->rate_ratio);
    EXPECT_LE(std::fabs(d1), 8.0f + 1e-3f);
    EXPECT_LE(std::fabs(d1 - d2), 4.0f + 1e-3f);  // both within 2 cents of the press detune
    if (run == 0) {
      first = {d1, d2};
    } else {
      EXPECT_EQ(first, (std::vector<float>{d1, d2}));
    }
  }
}

std::shared_ptr<testing::DecodedSample> take(std::uint8_t root, std::int32_t tune, const char* name) {
  auto s = make_sample(4800, root);
  s->tune_cents = tune;
  s->name = name;
  return s;
}

TEST(StrumRoundRobin, ChordNotesStayInTheInTuneClusterAndNeverRepeatALoneTake) {
  Rig rig;
  rig.source->notes[60] = make_sample(4800);
  rig.source->pools[{60, 1}] = {take(60, 0, "a"), take(60, 2, "b"), take(60, 30, "c"), take(60, 33, "d")};
  std::map<std::string, int> seen;
  for (int i = 0; i < 24; ++i) {
    rig.advance_ms(200);
    note_on_internal(rig.vm, kPiano, 60, 80, 0);
    ++seen[rig.find(60)->sample->name];
  }
  EXPECT_EQ(seen.count("c") + seen.count("d"), 0u);
  EXPECT_GT(seen["a"], 0);
  EXPECT_GT(seen["b"], 0);

  Rig lone;
  lone.source->notes[62] = make_sample(4800, 62);
  lone.source->pools[{62, 1}] = {take(62, 0, "own"), take(63, 0, "up"), take(61, 0, "down")};
  std::string prev;
  for (int i = 0; i < 40; ++i) {
    lone.advance_ms(200);
    note_on_internal(lone.vm, kPiano, 62, 80, 0);
    const std::string name = lone.find(62)->sample->name;
    if (name == "own") {
      EXPECT_NE(prev, "own") << "pick " << i;
    }
    prev = name;
  }
  Rig single;
  single.source->notes[62] = make_sample(4800, 62);
  single.source->pools[{62, 1}] = {take(62, 0, "only")};  // one take: the full lookup plays
  note_on_internal(single.vm, kPiano, 62, 80, 0);
  EXPECT_EQ(single.find(62)->sample, single.source->notes[62]);
}

TEST(StrumRoundRobin, PlainPlaybackTakesTheFirstSameNoteTakeAndCapturesNoTail) {
  tone::ToneInfoMap records;
  records[kPiano].release_reverb_on = true;  // the tone captures release tails
  tone::TONE_INFO_TABLE.merge(std::move(records));
  Rig rig;
  rig.source->notes[60] = make_sample(4800);
  rig.source->pools[{60, 1}] = {take(61, 0, "up"), take(60, 0, "a"), take(60, 2, "b")};
  note_on_internal(rig.vm, kPiano, 60, 80, 0);
  EXPECT_TRUE(rig.find(60)->tail_ring);
  rig.vm.plain_playback = true;
  for (int i = 0; i < 6; ++i) {
    rig.advance_ms(200);
    note_on_internal(rig.vm, kPiano, 60, 80, 0);
    EXPECT_EQ(rig.find(60)->sample->name, "a") << i;
    EXPECT_FALSE(rig.find(60)->tail_ring) << i;
  }
}

// ---- synth voices ----

TEST(SynthNoteOn, MelodyGlideAndLegatoReuse) {
  Rig rig;
  synth::SynthParams p;
  p.glide_enabled = true;
  p.glide_legato = false;
  p.glide_retrig = false;
  p.glide_time = 8.0f;
  set_synth_role_params(rig.vm, 1, p);
  note_on_internal(rig.vm, kSynth, 60, 100, 1);
  note_off(rig.vm, 60, true, false, 1, std::nullopt);
  rig.advance_ms(20);
  note_on_internal(rig.vm, kSynth, 64, 100, 1);
  ASSERT_EQ(rig.sounding(), 1u);  // legato re-use of the released voice
  const VoiceSlot& v = rig.vm.voice_slots[0];
  EXPECT_EQ(v.note, 64);
  EXPECT_EQ(v.synth.amp_env.stage, synth::AdsrStage::Sustain);
  EXPECT_NEAR(v.synth.glide_coef, 1.0f - std::exp(-1.0f / 60000.0f), 1e-9f);

  note_off(rig.vm, 64, true, false, 1, std::nullopt);
  rig.advance_ms(31);
  note_on_internal(rig.vm, kSynth, 67, 100, 1);
  EXPECT_EQ(rig.sounding(), 2u);  // too late for re-use: a new voice, still gliding
  const VoiceSlot* n = rig.find(67);
  ASSERT_NE(n, nullptr);
  // It glides from where the previous voice is now (not yet rendered: still at 60).
  EXPECT_NEAR(n->synth.pitch.current, 60.0f, 1e-3f);
  EXPECT_NEAR(n->synth.pitch.target, 67.0f, 1e-3f);
}

TEST(SynthNoteOn, ChordGroupNeverGlides) {
  Rig rig;
  synth::SynthParams p;
  p.glide_enabled = true;
  set_synth_role_params(rig.vm, 0, p);
  note_on_internal(rig.vm, kSynth, 60, 100, 4);
  note_on_internal(rig.vm, kSynth, 64, 100, 4);
  EXPECT_EQ(rig.sounding(), 2u);
  EXPECT_NEAR(rig.find(64)->synth.pitch.current, 64.0f, 1e-6f);
}

TEST(SynthRoles, RoleParametersTailLengthsAndBassLevel) {
  Rig rig;
  synth::SynthParams p;
  p.auto_gain_db = -6.0f;
  set_synth_role_params(rig.vm, 7, p);
  EXPECT_NEAR(rig.vm.bass_synth_level_target, std::pow(10.0f, -6.0f / 20.0f), 1e-6f);
  EXPECT_EQ(rig.vm.synth_params[2].auto_gain_db, -6.0f);
  synth::SynthParams d;
  d.delay_enabled = true;
  d.delay_mix = 0.5f;
  d.delay_time = 0.5f;
  set_synth_role_params(rig.vm, 0, d);
  EXPECT_EQ(rig.vm.synth_tail_length, 30000u);
  d.delay_enabled = false;
  set_synth_role_params(rig.vm, 0, d);
  EXPECT_EQ(rig.vm.synth_tail_length, 1024u);
  EXPECT_EQ(rig.vm.synth_hold_length, 384000u);
}

// ---- note-off ----

TEST(NoteOff, DefaultFadesAndOneFrameFade) {
  Rig rig;
  rig.source->notes[60] = make_sample(96000);
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  note_off(rig.vm, 60, false, false, 0, std::nullopt);
  EXPECT_FLOAT_EQ(rig.find(60)->fade_out.total, 2400.0f);
  EXPECT_EQ(rig.sounding(), 1u);  // nothing new starts without trigger_release
  Rig r0;
  r0.source->notes[60] = make_sample(96000);
  note_on_internal(r0.vm, kPiano, 60, 100, 0);
  note_off(r0.vm, 60, true, false, 0, 0.0f);
  EXPECT_FLOAT_EQ(r0.find(60)->fade_out.total, 1.0f);
}

const VoiceSlot* release_voice(const Rig& rig, std::uint8_t note) {
  for (const auto& v : rig.vm.voice_slots) {
    if (v.kind != kFree && v.released && v.note == note) return &v;
  }
  return nullptr;
}

TEST(NoteOff, ReleaseSampleReplacesEarlierReleaseAndFallsBackToTheLevelList) {
  Rig rig;
  auto held = make_sample(96000);
  held->rms_blocks = {0.4f, 0.2f, 0.1f};
  rig.source->notes[60] = held;
  auto rel = make_sample(9600);
  rel->first_block_rms = 0.05f;
  rig.source->releases[60] = rel;
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  const float held_gain = rig.find(60)->gain;
  note_off(rig.vm, 60, true, false, 0, std::nullopt);
  ASSERT_NE(release_voice(rig, 60), nullptr);
  // A second release of the note detaches and fades the first release voice. Without a hand-over
  // it is matched by the held sample's level list (past its end, the last block): 0.1 / 0.05 = 2,
  // the cap.
  spawn_release_sample(rig.vm, kPiano, 60, held_gain, held, 5000, 100, 0, 0, false, false);
  std::size_t detached = 0;
  for (const auto& v : rig.vm.voice_slots) {
    if (v.kind != kFree && v.released && v.note == 255) {
      ++detached;
      EXPECT_FLOAT_EQ(v.fade_out.total, 2400.0f);
    }
  }
  EXPECT_EQ(detached, 1u);
  const VoiceSlot* r = release_voice(rig, 60);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sample, rel);
  EXPECT_NEAR(r->gain, held_gain * 2.0f, 1e-6f);
  EXPECT_FLOAT_EQ(r->fade_in.total, 96.0f);
}

// The release sample takes over from the held voice at the level the voice sounds at when the key
// goes up. The release here is recorded louder than the held note, with another phase, and falls
// 60 dB in 100 ms, so its first 50 ms average far below its start: matched by that average it came
// in about 4 dB above the held note and, with a 2 ms fade-in, with a corner in the waveform.
TEST(NoteOff, ReleaseSampleCrossesOverFromTheHeldLevel) {
  Rig rig;
  const Tone tone = Tone::dynamic(200);  // a library instrument: no release gain of its own
  const double period = 48000.0 / 261.6255653;  // middle C
  rig.source->notes[60] = make_sample(4 * 48000, 60, 0.5f, period);
  auto rel = make_sample(9600);
  {
    std::vector<float> data(9600);
    double first_power = 0.0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      data[i] = static_cast<float>(0.8 * std::pow(10.0, -3.0 * t / 0.1) * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / period));
      if (i < 2400) first_power += static_cast<double>(data[i]) * data[i];
    }
    rel->left = testing::SampleData::from_f32(std::move(data));
    rel->first_block_rms = static_cast<float>(std::sqrt(first_power / 2400.0));
  }
  rig.source->releases[60] = rel;
  note_on_internal(rig.vm, tone, 60, 100, 0);
  const float held_gain = rig.find(60)->gain;
  std::vector<float> out;  // left channel; the voices are mono and centred
  const auto render = [&](int blocks) {
    for (int b = 0; b < blocks; ++b) {
      render_block(rig.vm, 256);
      for (std::size_t i = 0; i < 256; ++i) {
        out.push_back(rig.vm.bus_buffers[0][2 * i] + rig.vm.bus_buffers[1][2 * i] + rig.vm.bus_buffers[2][2 * i]);
      }
    }
  };
  render(100);
  const std::size_t off = out.size();
  note_off(rig.vm, 60, true, false, 0, std::nullopt);
  const VoiceSlot* r = release_voice(rig, 60);
  ASSERT_NE(r, nullptr);
  // Matched at its start: 0.5 / 0.8 of the held gain; fading in over the held voice's 50 ms fade.
  EXPECT_NEAR(r->gain / held_gain, 0.625f, 0.02f);
  EXPECT_FLOAT_EQ(r->fade_in.total, 2400.0f);
  render(20);

  const auto block_rms = [&](std::size_t at) {
    double p = 0.0;
    for (std::size_t i = at; i < at + 240; ++i) p += static_cast<double>(out[i]) * out[i];
    return std::sqrt(p / 240.0);
  };
  const auto bend = [&](std::size_t i) { return std::fabs(out[i + 1] - 2.0 * out[i] + out[i - 1]); };
  double held = 0.0, held_bend = 0.0;
  for (std::size_t at = off - 2400; at < off; at += 240) held = std::max(held, block_rms(at));
  for (std::size_t i = off - 2400; i < off; ++i) held_bend = std::max(held_bend, bend(i));
  EXPECT_GE(block_rms(off), 0.85 * held) << "the level drops at the hand-over";
  for (std::size_t at = off; at + 240 <= off + 3840; at += 240) {
    EXPECT_LE(block_rms(at), 1.01 * held) << "block at " << (at - off) / 48.0 << " ms";
  }
  double after_bend = 0.0;
  for (std::size_t i = off; i < off + 3840; ++i) after_bend = std::max(after_bend, bend(i));
  EXPECT_LE(after_bend, 1.1 * held_bend) << "a corner at the hand-over";
}

// The level probe renders a copy: the voice keeps its place, and a falling sound reads at its start.
TEST(NoteOff, LevelProbeReadsTheStartOfAFallingSound) {
  VoiceSlot v;
  v.kind = kSampleVoice;
  auto s = make_sample(48000, 60, 1.0f, 48.0);
  {
    std::vector<float> data(48000);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<float>(std::pow(10.0, -2.0 * static_cast<double>(i) / 4800.0) *
                                   std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 48.0));
    }
    s->left = testing::SampleData::from_f32(std::move(data));
  }
  v.sample = s;
  v.position = 0.0;
  v.gain = 0.5f;
  EXPECT_EQ(level_window_frames(48000.0f, 60), 550u);  // 3 periods of middle C: 2 are under 10 ms
  EXPECT_EQ(level_window_frames(48000.0f, 28), 2330u);  // 2 periods of 41.2 Hz
  EXPECT_EQ(level_window_frames(48000.0f, 0), 2400u);   // at most 50 ms
  const std::size_t window = 480;  // 10 periods of the test's sine
  // A sine of amplitude 0.5 in both channels: power 0.25 at the start, falling 40 dB per 100 ms.
  EXPECT_NEAR(sample_voice_start_level(v, 48000.0f, window), 0.5f, 0.01f);
  EXPECT_EQ(v.position, 0.0);
  v.fade_out = Ramp{true, 10.0f, 10.0f};  // an end fade already running does not count
  EXPECT_NEAR(sample_voice_start_level(v, 48000.0f, window), 0.5f, 0.01f);
  v.position = 48000.0;  // past its end: silent
  EXPECT_EQ(sample_voice_start_level(v, 48000.0f, window), 0.0f);
}

// A note-off and a restrike in the program measure the held voice on a copy off the lock, while
// the audio thread renders on; the level they hand over is the one measured at the release itself.
// Each case renders the same blocks on two managers: one releases at once under the lock (the
// level rendered there), the other through `with_measured_levels` with two more blocks rendered
// between the copy and the release (carried forward over them).
struct MeasuredCase {
  const char* name;
  double fall_db_per_s;  // the held note's fall
  bool restrike;
};

class MeasuredRelease : public ::testing::TestWithParam<MeasuredCase> {};

TEST_P(MeasuredRelease, HandsOverAtTheLevelMeasuredAtTheRelease) {
  const MeasuredCase c = GetParam();
  const Tone tone = Tone::dynamic(c.restrike ? 60011 : 60010);
  if (c.restrike) {
    tone::ToneInfoMap records;
    records[tone].piano_family = true;  // a note struck again plays its release sample
    tone::TONE_INFO_TABLE.merge(std::move(records));
  }
  const double period = 48000.0 / 261.6255653;
  auto held = make_sample(4 * 48000, 60, 0.5f, period);
  {
    std::vector<float> data(4 * 48000);
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      data[i] = static_cast<float>(0.5 * std::pow(10.0, -c.fall_db_per_s * t / 20.0) *
                                   std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / period));
    }
    held->left = testing::SampleData::from_f32(std::move(data));
  }
  auto rel = make_sample(9600, 60, 0.8f, period);
  const auto release_of = [](const Rig& rig) -> const VoiceSlot* {
    for (const auto& v : rig.vm.voice_slots)
      if (v.kind != kFree && v.released && v.note == 60) return &v;
    return nullptr;
  };
  std::array<float, 2> gains{};
  for (int measured = 0; measured < 2; ++measured) {
    Rig rig;
    rig.source->notes[60] = held;
    rig.source->releases[60] = rel;
    note_on_internal(rig.vm, tone, 60, 100, 0);
    for (int b = 0; b < 100; ++b) render_block(rig.vm, 256);
    const auto release = [&](VoiceManager& vm) {
      if (c.restrike) {
        note_on_internal(vm, tone, 60, 100, 0);
      } else {
        note_off(vm, 60, true, false, 0, std::nullopt);
      }
    };
    if (!measured) {
      for (int b = 0; b < 2; ++b) render_block(rig.vm, 256);
      release(rig.vm);
    } else {
      with_measured_levels(*rig.shared, {LevelWant{60, 0, c.restrike, false}}, [&](VoiceManager& vm) {
        ASSERT_EQ(vm.measured_levels.size(), 1u) << "the held voice was measured before the lock was taken";
        for (int b = 0; b < 2; ++b) render_block(vm, 256);  // the audio thread went on meanwhile
        release(vm);
      });
      EXPECT_TRUE(rig.vm.measured_levels.empty());
    }
    const VoiceSlot* r = release_of(rig);
    ASSERT_NE(r, nullptr);
    gains[measured] = r->gain;
  }
  EXPECT_NEAR(gains[1] / gains[0], 1.0f, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(Notes, MeasuredRelease,
                         ::testing::Values(MeasuredCase{"steady_note_off", 0.0, false},
                                           MeasuredCase{"falling_note_off", 60.0, false},
                                           MeasuredCase{"falling_restrike", 60.0, true}),
                         [](const ::testing::TestParamInfo<MeasuredCase>& info) { return std::string(info.param.name); });

// ---- operations in steps ----

// A chord struck and released a note a section (the program's stepped press and note-off at no
// budget) ends as the same press and note-offs in one section: the same voices in the same slots,
// the same sound. Every section begins with the press's flags down (none is left set between two
// sections, where another thread may lock), and a release's copies are taken a section each too.
TEST(SteppedOps, AChordInSectionsOfOneNoteEndsAsInOneSection) {
  const Tone tone = Tone::dynamic(60014);
  const std::vector<std::uint8_t> chord{48, 55, 60, 64, 67, 72};
  struct Heard {
    std::vector<float> out;
    std::vector<std::tuple<std::int64_t, int, int, float, double, bool>> pool;
  };
  const auto play = [&](bool stepped) {
    Rig rig;
    rig.vm.current_tone = tone;
    for (std::uint8_t n : chord) {
      rig.source->notes[n] = make_sample(4 * 48000, n, 0.3f, 48000.0 / (440.0 * std::pow(2.0, (n - 69) / 12.0)));
      rig.source->releases[n] = make_sample(9600, n, 0.4f, 48000.0 / (440.0 * std::pow(2.0, (n - 69) / 12.0)));
    }
    Heard h;
    const auto render = [&](int blocks) {
      for (int b = 0; b < blocks; ++b) {
        render_block(rig.vm, 256);
        for (std::size_t i = 0; i < 2 * 256; ++i) h.out.push_back(rig.vm.bus_buffers[0][i]);
      }
    };
    std::vector<std::pair<std::uint8_t, std::uint8_t>> press;
    std::vector<LevelWant> restrikes, releases;
    for (std::uint8_t n : chord) {
      press.emplace_back(n, 100);
      restrikes.push_back(LevelWant{n, 0, true, false});
      releases.push_back(LevelWant{n, 0, false, true});
    }
    time_write_holds(true);
    (void)take_write_holds();
    if (!stepped) {
      with_measured_levels(*rig.shared, restrikes, [&](VoiceManager& vm) { note_on_entry(vm, press, 0, {}); });
    } else {
      SteppedOp op = press_steps(press, 0, {}, true);
      op.budget = std::chrono::nanoseconds{0};
      std::size_t enters = 0, leaves = 0;
      const auto enter = op.enter;
      op.enter = [&](VoiceManager& vm, bool first) {
        EXPECT_EQ(first, enters == 0);
        EXPECT_FALSE(vm.in_press) << "section " << enters;
        EXPECT_FALSE(vm.press_sustained) << "section " << enters;
        ++enters;
        enter(vm, first);
        EXPECT_TRUE(vm.in_press);
        EXPECT_TRUE(vm.press_sustained);
      };
      const auto leave = op.leave;
      op.leave = [&](VoiceManager& vm, bool last) {
        ++leaves;
        EXPECT_EQ(last, leaves == chord.size());
        leave(vm, last);
      };
      with_measured_levels_in_steps(*rig.shared, restrikes, op);
      EXPECT_EQ(enters, chord.size());
      EXPECT_EQ(leaves, chord.size());
      EXPECT_EQ(take_write_holds().count, chord.size()) << "a note a section";
    }
    EXPECT_FALSE(rig.vm.in_press);
    render(40);
    if (!stepped) {
      with_measured_levels(*rig.shared, releases, [&](VoiceManager& vm) {
        for (std::uint8_t n : chord) note_off(vm, n, true, true, 0, std::nullopt);
      });
    } else {
      (void)take_write_holds();
      SteppedOp op;
      op.steps = chord.size();
      op.budget = std::chrono::nanoseconds{0};
      std::vector<std::size_t> order;
      op.step = [&](VoiceManager& vm, std::size_t i) {
        order.push_back(i);
        EXPECT_EQ(vm.measured_levels.size(), chord.size()) << "every level was measured before the first note-off";
        note_off(vm, chord[i], true, true, 0, std::nullopt);
      };
      with_measured_levels_in_steps(*rig.shared, releases, op);
      EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
      // A section for each copy, then one for each note-off.
      EXPECT_EQ(take_write_holds().count, 2 * chord.size());
    }
    time_write_holds(false);
    EXPECT_TRUE(rig.vm.measured_levels.empty());
    for (const auto& v : rig.vm.voice_slots) {
      if (v.kind == kFree) continue;
      h.pool.emplace_back(v.kind, v.note, v.released, v.gain, v.position, v.fade_out.active);
    }
    render(60);
    return h;
  };
  const SteppedCounts before = stepped_counts();
  const Heard one = play(false);
  const Heard steps = play(true);
  EXPECT_EQ(stepped_counts().run, before.run + 2) << "the stepped press and note-offs";
  EXPECT_EQ(stepped_counts().split, before.split) << "no block was rendered between their sections";
  ASSERT_EQ(one.pool.size(), 2 * chord.size()) << "the held notes fade under their release samples";
  EXPECT_EQ(steps.pool, one.pool);
  ASSERT_EQ(steps.out.size(), one.out.size());
  for (std::size_t i = 0; i < one.out.size(); ++i) ASSERT_EQ(steps.out[i], one.out[i]) << "sample " << i;
}

// The audio thread may render between two sections of a chord. The chord's fresh notes are held
// back until its last section, so they all begin in the same block (and the ensemble and end
// passes see them together); a note struck again over a sounding voice of its own starts at once,
// as that voice's fade does, so the note never falls silent in between.
TEST(SteppedOps, ABlockBetweenTwoSectionsHoldsTheFreshNotesBackTogether) {
  Rig rig;
  rig.vm.current_tone = Tone::dynamic(60015);
  const std::vector<std::uint8_t> chord{60, 64, 67, 72};
  for (std::uint8_t n : chord) rig.source->notes[n] = make_sample(48000, n);
  note_on_internal(rig.vm, rig.vm.current_tone, 67, 100, 0);  // sounding before the press
  render_block(rig.vm, 64);
  std::vector<std::pair<std::uint8_t, std::uint8_t>> press;
  for (std::uint8_t n : chord) press.emplace_back(n, 100);
  SteppedOp op = press_steps(press, 0, {}, false);
  op.budget = std::chrono::nanoseconds{0};
  std::vector<std::uint64_t> frames_at_step;
  const auto step = op.step;
  op.step = [&](VoiceManager& vm, std::size_t i) {
    frames_at_step.push_back(vm.frames_rendered);
    step(vm, i);
  };
  const auto enter = op.enter;
  op.enter = [&](VoiceManager& vm, bool first) {
    if (!first) render_block(vm, 64);  // the callback's block between two sections
    enter(vm, first);
  };
  const SteppedCounts before = stepped_counts();
  with_measured_levels_in_steps(*rig.shared, {}, op);
  EXPECT_EQ(stepped_counts().split, before.split + 1);
  ASSERT_EQ(frames_at_step, (std::vector<std::uint64_t>{64, 128, 192, 256}));
  render_block(rig.vm, 64);
  const auto voice_of = [&](std::uint8_t note) -> const VoiceSlot* {
    for (const auto& v : rig.vm.voice_slots)
      if (v.kind != kFree && v.note == note && !v.fade_out.active) return &v;
    return nullptr;
  };
  for (std::uint8_t n : chord) {
    const VoiceSlot* v = voice_of(n);
    ASSERT_NE(v, nullptr) << int(n);
    EXPECT_EQ(v->held_back, 0u) << int(n);
  }
  // The fresh notes played the one block since the press ended; the struck-again note (the third
  // step) played from its section on, the block before the fourth section as well.
  const double one_block = voice_of(60)->position;
  EXPECT_GT(one_block, 0.0);
  for (std::uint8_t n : {64, 72}) EXPECT_NEAR(voice_of(n)->position / voice_of(n)->rate_ratio, one_block / voice_of(60)->rate_ratio, 1e-6) << int(n);
  EXPECT_NEAR(voice_of(67)->position / voice_of(67)->rate_ratio, 2.0 * one_block / voice_of(60)->rate_ratio, 1e-6);
  EXPECT_TRUE(voice_keys_in_step(rig.vm));
}

// A step that throws ends the press all the same: its flags go down and the notes it held back
// sound, rather than sitting silent in their slots until a reset.
TEST(SteppedOps, AStepThatThrowsStillEndsThePress) {
  Rig rig;
  rig.vm.current_tone = Tone::dynamic(60016);
  for (std::uint8_t n : {60, 64, 67}) rig.source->notes[n] = make_sample(48000, n);
  SteppedOp op = press_steps({{60, 100}, {64, 100}, {67, 100}}, 0, {}, true);
  op.budget = std::chrono::nanoseconds{0};
  const auto step = op.step;
  op.step = [&](VoiceManager& vm, std::size_t i) {
    if (i == 2) throw std::runtime_error("out of memory");
    step(vm, i);
  };
  EXPECT_THROW(with_measured_levels_in_steps(*rig.shared, {}, op), std::runtime_error);
  EXPECT_FALSE(rig.vm.in_press);
  EXPECT_FALSE(rig.vm.press_sustained);
  EXPECT_EQ(rig.vm.hold_back_token, 0u);
  EXPECT_TRUE(rig.vm.measured_levels.empty());
  ASSERT_EQ(rig.sounding(), 2u);
  for (const auto& v : rig.vm.voice_slots) EXPECT_EQ(v.held_back, 0u);
  EXPECT_TRUE(voice_keys_in_step(rig.vm));
}

// A note-off whose release sample starts in another phase than the held voice is at, or is
// another sound altogether, crosses without a hole: through the program's note-off (measured off
// the lock, the audio thread going on meanwhile or not) no block of two periods in the 80 ms after the key-up falls more than 1.5 dB under
// the held level (a linear crossing of opposite phases cancels in its middle, one of unrelated
// sounds sags 3 dB) or rises more than 1 dB over it (an equal-power crossing of alike sounds
// swells 3 dB).
TEST(NoteOff, ReleaseCrossesTheHeldVoiceWithoutAHoleWhateverItsPhase) {
  struct Case {
    const char* name;
    double phase;  // of the release's start against the held voice at the key-up, in periods
    bool noise;    // the release is noise at the held level
    int between;   // blocks the audio thread renders between the measurement and the key-up
  };
  const Case cases[] = {
      {"in phase", 0.0, false, 0},
      {"a quarter period on", 0.25, false, 0},
      {"opposite", 0.5, false, 0},
      {"opposite, two blocks after the measurement", 0.5, false, 2},
      {"noise", 0.0, true, 0},
  };
  const Tone tone = Tone::dynamic(60012);  // no release gain of its own
  const double period = 48000.0 / 261.6255653;
  const auto block = static_cast<std::size_t>(std::lround(2.0 * period));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t off = static_cast<std::size_t>(100 + c.between) * 256;
    Rig rig;
    rig.source->notes[60] = make_sample(4 * 48000, 60, 0.5f, period);
    auto rel = make_sample(48000, 60, 0.5f, period);
    {
      std::vector<float> data(48000);
      std::uint32_t seed = 12345;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (c.noise) {
          seed = seed * 1664525u + 1013904223u;
          // Uniform in (-0.61, 0.61): the sine's RMS.
          data[i] = 0.6124f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        } else {
          const double x = static_cast<double>(i + off) / period + c.phase;
          data[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * x));
        }
      }
      rel->left = testing::SampleData::from_f32(std::move(data));
    }
    rig.source->releases[60] = rel;
    note_on_internal(rig.vm, tone, 60, 100, 0);
    std::vector<float> out;  // left channel; the voices are mono and centred
    const auto render = [&](int blocks) {
      for (int b = 0; b < blocks; ++b) {
        render_block(rig.vm, 256);
        for (std::size_t i = 0; i < 256; ++i) {
          out.push_back(rig.vm.bus_buffers[0][2 * i] + rig.vm.bus_buffers[1][2 * i] + rig.vm.bus_buffers[2][2 * i]);
        }
      }
    };
    render(100);
    with_measured_levels(*rig.shared, {LevelWant{60, 0, false, false}}, [&](VoiceManager& vm) {
      render(c.between);
      note_off(vm, 60, true, false, 0, std::nullopt);
    });
    ASSERT_EQ(out.size(), off);
    render(20);
    const auto level_db = [&](std::size_t at, std::size_t frames) {
      double p = 0.0;
      for (std::size_t i = at; i < at + frames; ++i) p += static_cast<double>(out[i]) * out[i];
      return 10.0 * std::log10(p / static_cast<double>(frames) + 1e-30);
    };
    const double held = level_db(off - 4 * block, 4 * block);
    double deepest = 200.0, loudest = -200.0;
    for (std::size_t at = off; at + block <= off + 3840; at += block / 2) {
      deepest = std::min(deepest, level_db(at, block) - held);
      loudest = std::max(loudest, level_db(at, block) - held);
    }
    EXPECT_GE(deepest, -1.5) << "a hole where the release takes over";
    EXPECT_LE(loudest, 1.0) << "a swell where the release takes over";
  }
}

TEST(NoteOff, ReleaseNoiseLevelAndVoiceBudget) {
  Rig rig;
  rig.source->release_stabs[60] = make_sample(4800);
  spawn_release_sample(rig.vm, kPiano, 60, 1.0f, nullptr, 3000, 127, 0, 0, false, true);
  ASSERT_EQ(rig.sounding(), 1u);
  EXPECT_NEAR(20.0f * std::log10(rig.vm.voice_slots[0].gain), -43.0f, 1e-3f);
  Rig busy;
  busy.source->release_stabs[60] = make_sample(4800);
  for (std::size_t i = 0; i < 32; ++i) busy.vm.voice_slots[i].kind = kSampleVoice;
  spawn_release_sample(busy.vm, kPiano, 60, 1.0f, nullptr, 0, 10, 0, 0, false, true);
  EXPECT_EQ(busy.sounding(), 32u);
}

TEST(NoteOff, ReleasePointVoiceWhenThereIsNoReleaseSample) {
  Rig rig;
  auto s = make_sample(48000);
  s->release_point = 30000;
  rig.source->notes[60] = s;
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  note_off(rig.vm, 60, true, false, 0, std::nullopt);
  EXPECT_FLOAT_EQ(rig.vm.voice_slots[0].fade_out.total, 480.0f);  // 10 ms crossfade
  const VoiceSlot& r = rig.vm.voice_slots[1];
  ASSERT_EQ(r.kind, kSampleVoice);
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(r.loop_released, 1);
  EXPECT_EQ(r.position, 30000.0);
  EXPECT_FLOAT_EQ(r.fade_in.total, 480.0f);
  // A release point at the end starts nothing.
  Rig bad;
  auto b = make_sample(4800);
  b->release_point = 4800;
  bad.source->notes[60] = b;
  note_on_internal(bad.vm, kPiano, 60, 100, 0);
  note_off(bad.vm, 60, true, false, 0, std::nullopt);
  EXPECT_EQ(bad.sounding(), 1u);
}

TEST(NoteOff, SynthChordChangeReleaseIsTwoTenthsOfASecond) {
  Rig rig;
  note_on_internal(rig.vm, kSynth, 60, 100, 0);
  note_off(rig.vm, 60, true, true, 0, std::nullopt);
  const auto& env = rig.vm.voice_slots[0].synth.amp_env;
  EXPECT_EQ(env.stage, synth::AdsrStage::Release);
  EXPECT_FLOAT_EQ(env.release, 9600.0f);
}

TEST(Articulation, OneShotAtRecordedPitchAndGain) {
  Rig rig;
  auto s = make_sample(4800);
  s->sample_rate = 44100;
  play_articulation_sample(rig.vm, kPiano, s, 127);
  const VoiceSlot& v = rig.vm.voice_slots[0];
  ASSERT_EQ(v.kind, kSampleVoice);
  EXPECT_NEAR(v.gain, 1.0f, 1e-6f);
  EXPECT_NEAR(v.rate_ratio, 0.91875f, 1e-6f);
  EXPECT_EQ(v.note, 1);
  note_off(rig.vm, 1, true, false, 0, std::nullopt);
  EXPECT_FALSE(v.fade_out.active);
}

// ---- reset ----

TEST(VoiceReset, FadesReleasesCapsDelayAndClearsCaches) {
  Rig rig;
  synth::SynthParams p;
  p.amp_release = 2.0f;
  set_synth_role_params(rig.vm, 0, p);
  rig.source->notes[60] = make_sample(96000);
  note_on_internal(rig.vm, kSynth, 50, 100, 0);
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  rig.vm.group_legato[1] = GroupLegato{std::nullopt, true, 60};
  release_all_voices(rig.vm, true);
  EXPECT_FALSE(rig.vm.group_legato[1].active);
  EXPECT_FLOAT_EQ(rig.find(50)->synth.amp_env.release, 4800.0f);
  EXPECT_FLOAT_EQ(rig.find(60)->fade_out.total, 4800.0f);
  EXPECT_EQ(rig.vm.synth_fx_chains[0]->feedback_cap_timer, 384000u);
  EXPECT_EQ(rig.source->clear_calls, 1);
  // A new synth note lifts the limit again.
  note_on_internal(rig.vm, kSynth, 52, 100, 0);
  EXPECT_EQ(rig.vm.synth_fx_chains[0]->feedback_cap_timer, 0u);
}

TEST(VoiceReset, NewSynthNoteLiftsTheCapButKeepsAChordChangeDuck) {
  Rig rig;
  synth::SynthParams p;
  p.delay_enabled = true;
  p.delay_feedback = 0.9f;
  set_synth_role_params(rig.vm, 0, p);
  set_synth_role_params(rig.vm, 1, p);
  release_all_voices(rig.vm, true);
  synth_chord_change_duck(rig.vm);
  for (const auto& chain : rig.vm.synth_fx_chains) {
    EXPECT_EQ(chain->feedback_duck_frames, 24000u);  // the default half-second delay
    EXPECT_FLOAT_EQ(chain->delay.feedback, 0.6f * synth::kChordChangeDuck);
  }
  note_on_internal(rig.vm, kSynth, 52, 100, 0);
  for (const auto& chain : rig.vm.synth_fx_chains) {
    EXPECT_EQ(chain->feedback_cap_timer, 0u);
    EXPECT_FLOAT_EQ(chain->delay.feedback, 0.9f * synth::kChordChangeDuck);
  }
}

TEST(VoiceReset, RetiredRecordsAreFreedAfterTheGuardUnlocks) {
  auto shared = make_voice_manager(false);
  auto sample = make_sample(100);
  {
    auto guard = shared->write();
    VoiceSlot v;
    v.kind = kSampleVoice;
    v.sample = sample;
    guard->retired_voices.push_back(std::move(v));
    EXPECT_EQ(sample.use_count(), 2);
    ASSERT_TRUE(find_free_voice_slot(*guard).has_value());
    EXPECT_TRUE(guard->retired_voices.empty());
    EXPECT_EQ(sample.use_count(), 2);  // parked in the reclaim list, not yet released
  }
  EXPECT_EQ(sample.use_count(), 1);
  // The emptied storage is kept, so the next operation parks its records without allocating.
  auto guard = shared->write();
  EXPECT_TRUE(guard->reclaim_voices.empty());
  EXPECT_GE(guard->reclaim_voices.capacity(), 1u);
}

}  // namespace
}  // namespace velmora::voice_manager
