#pragma once
// Free-chord play on the real voice engine: presses in voice group 0 through `note_on_entry`
// and `note_off`, the looper in voice group 4, and the common-tone test on the current tone.
#include <functional>
#include <memory>

#include "free_chords/engine.hpp"
#include "tone/tone_info.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::free_chords {

class VoiceManagerEngine final : public FreeNoteEngine {
 public:
  struct Hooks {
    /// Starts the audio recording left armed by the recorder (none: nothing to start).
    std::function<void()> start_armed_audio_recording;
    /// Tells both synth effect chains about a chord change, under the engine's write lock: by
    /// default the voice engine's chord-change duck of both chains' delay feedback.
    std::function<void(voice_manager::VoiceManager&)> synth_chord_change = voice_manager::synth_chord_change_duck;
  };
  VoiceManagerEngine(voice_manager::VoiceManagerHandle voices, Hooks hooks,
                     const tone::ToneInfoTable& tones = tone::TONE_INFO_TABLE);

  void press_on(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& notes, const std::vector<std::uint8_t>& sustained,
                bool chord_press_held) override;
  void press_off(const std::vector<std::uint8_t>& notes, bool chord_change) override;
  void chord_change() override;
  void start_armed_audio_recording() override;
  void release_all_voices() override;
  bool common_tone_sustains(std::uint8_t note, bool chord_press_held) override;
  void loop_note_on(std::uint8_t note, std::uint8_t velocity) override;
  void loop_note_off(std::uint8_t note) override;
  void loop_end_voices() override;

 private:
  voice_manager::VoiceManagerHandle voices_;
  Hooks hooks_;
  const tone::ToneInfoTable& tones_;
};

/// The tone that plays `note` for a current tone: the built-in layer-split pairs hand notes
/// across (horns at 71/55, string quartet at 72/54).
tone::Tone effective_tone(tone::Tone current, std::uint8_t note);

}  // namespace velmora::free_chords
