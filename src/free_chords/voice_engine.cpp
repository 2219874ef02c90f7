#include "free_chords/voice_engine.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmora::free_chords {

using tone::Tone;
using tone::ToneVariant;
using voice_manager::VoiceManager;

namespace {
constexpr std::uint8_t kPressGroup = 0;
constexpr std::uint8_t kLooperGroup = 4;
constexpr std::string_view kLogTarget = "velmora::free_chords::voice_engine";

// A list of note numbers or velocities in list notation ("[60, 64]").
template <class Range, class Pick>
std::string list_text(const Range& values, Pick pick) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(static_cast<unsigned>(pick(v)));
  }
  return out + "]";
}
std::string list_text(const std::vector<std::uint8_t>& values) {
  return list_text(values, [](std::uint8_t v) { return v; });
}
}  // namespace

Tone effective_tone(Tone current, std::uint8_t note) {
  switch (current.variant()) {
    case ToneVariant::HornsLo: return note > 71 ? Tone(ToneVariant::HornsHi) : current;
    case ToneVariant::HornsHi: return note < 55 ? Tone(ToneVariant::HornsLo) : current;
    case ToneVariant::StringQuartetLo: return note > 72 ? Tone(ToneVariant::StringQuartetHi) : current;
    case ToneVariant::StringQuartetHi: return note < 54 ? Tone(ToneVariant::StringQuartetLo) : current;
    default: return current;
  }
}

VoiceManagerEngine::VoiceManagerEngine(voice_manager::VoiceManagerHandle voices, Hooks hooks,
                                       const tone::ToneInfoTable& tones)
    : voices_(std::move(voices)), hooks_(std::move(hooks)), tones_(tones) {}

void VoiceManagerEngine::press_on(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& notes,
                                  const std::vector<std::uint8_t>& sustained, bool chord_press_held) {
  std::string line;
  // A note struck again hands over to its release sample: its level is measured off the lock.
  std::vector<voice_manager::LevelWant> wants;
  for (const auto& [note, velocity] : notes) wants.push_back({note, kPressGroup, true, false});
  // A section of the lock a few notes at most (`with_measured_levels_in_steps`).
  const voice_manager::SteppedOp op =
      voice_manager::press_steps(notes, kPressGroup, sustained, chord_press_held, [&](voice_manager::VoiceManager& vm) {
        // Formatted under the lock (the tone is the engine's current one), written after it.
        if (core::log::enabled(core::log::Level::Debug, kLogTarget))
          line = fmt::format("play_notes notes={} vel={} group={} tone={} sustained={}",
                             list_text(notes, [](const auto& p) { return p.first; }),
                             list_text(notes, [](const auto& p) { return p.second; }), kPressGroup,
                             tone::tone_debug_name(vm.current_tone), list_text(sustained));
      });
  voice_manager::with_measured_levels_in_steps(*voices_, wants, op);
  if (!line.empty()) core::log::write(core::log::Level::Debug, kLogTarget, line);
}

void VoiceManagerEngine::press_off(const std::vector<std::uint8_t>& notes, bool chord_change) {
  core::log::debug(kLogTarget, "stop_notes notes={} group={} release=true chord_change={} fade_ms=None", list_text(notes),
                   kPressGroup, chord_change);
  voice_manager::note_off_all(*voices_, notes, true, chord_change, kPressGroup, std::nullopt);
}

void VoiceManagerEngine::chord_change() {
  if (!hooks_.synth_chord_change) return;
  auto vm = voices_->write();
  hooks_.synth_chord_change(*vm);
}

void VoiceManagerEngine::start_armed_audio_recording() {
  if (hooks_.start_armed_audio_recording) hooks_.start_armed_audio_recording();
}

void VoiceManagerEngine::release_all_voices() {
  auto vm = voices_->write();
  // As all-notes-off: the synth delays' feedback is capped while the voices die away.
  voice_manager::release_all_voices(*vm, true);
}

bool VoiceManagerEngine::common_tone_sustains(std::uint8_t note, bool chord_press_held) {
  // Only the tone and the sample source are read under the lock; the table lookup, the sample
  // lookup and the copy of up to a million frames run after it, so the audio callback never waits
  // on them.
  Tone tone;
  std::shared_ptr<voice_manager::SampleSource> source;
  {
    auto lock = voices_->read();
    tone = effective_tone(voices_->manager.current_tone, note);
    source = voices_->manager.sample_source;
  }
  struct Facts {
    bool keeps = false;
    bool orch = false;
  };
  const Facts facts = tones_.read(tone, [](const tone::ToneInfo& info) {
                                return Facts{info.sustain_common_tones_on_chord_change, info.category == "orch"};
                              }).value_or(Facts{});
  if (facts.keeps) return true;
  if (!source) return false;
  auto sample = source->sample_for_note(tone, note);
  if (!sample || !sample->loop_start || !sample->loop_end) return false;
  const std::size_t n = std::min<std::size_t>(sample->left.size(), 1u << 20);
  std::vector<float> frames(n);
  for (std::size_t i = 0; i < n; ++i) frames[i] = sample->left.at(i);
  return frames_have_soft_onset(frames) && (facts.orch || chord_press_held);
}

void VoiceManagerEngine::loop_note_on(std::uint8_t note, std::uint8_t velocity) {
  const std::vector<voice_manager::LevelWant> wants{{note, kLooperGroup, true, false}};
  voice_manager::with_measured_levels(*voices_, wants, [&](voice_manager::VoiceManager& vm) {
    // A plain single-note press on the chords synth role: no sustain, no chord context, no detune.
    vm.press_sustained = false;
    vm.press_detune.reset();
    vm.in_press = true;
    if (vm.current_tone.variant() != ToneVariant::ModelledStrings)
      voice_manager::note_on_internal(vm, vm.current_tone, note, velocity, kLooperGroup);
    vm.in_press = false;
    vm.press_sustained = false;
  });
}

void VoiceManagerEngine::loop_note_off(std::uint8_t note) {
  voice_manager::note_off_all(*voices_, {note}, true, false, kLooperGroup, std::nullopt);
}

void VoiceManagerEngine::loop_end_voices() {
  auto vm = voices_->write();
  const float g = std::max(0.1f * vm->output_rate, 1.0f);
  for (auto& s : vm->voice_slots) {
    if (s.kind == voice_manager::kFree || s.group != kLooperGroup) continue;
    if (s.is_sample()) {
      voice_manager::merge_fade(s.fade_out, g);
    } else if (s.is_synth()) {
      const float rate = s.synth.sample_rate;
      const float frames = rate > 0 ? std::min(s.synth.amp_env.release, 0.1f * rate) : 0.0f;
      voice_manager::force_synth_release(s.synth, frames);
    }
  }
}

}  // namespace velmora::free_chords
