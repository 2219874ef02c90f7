#pragma once
// What free-chord play needs of the voice engine. The real implementation calls the voice
// manager's entry points under its lock; tests use a recording fake. Every call takes the
// engine's own lock for its duration; callers may hold the FreeVoiceState mutex (never the other
// way round).
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velmora::free_chords {

class FreeNoteEngine {
 public:
  virtual ~FreeNoteEngine() = default;

  // ---- presses (voice group 0) ----
  /// One press: (note, velocity) pairs, the common tones to sustain and whether another
  /// chord-change press is still held.
  virtual void press_on(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& notes,
                        const std::vector<std::uint8_t>& sustained, bool chord_press_held) = 0;
  /// Releases these notes (by their release), as a chord change or not.
  virtual void press_off(const std::vector<std::uint8_t>& notes, bool chord_change) = 0;
  /// Tells both synth effect chains that the chord changed.
  virtual void chord_change() = 0;
  /// Starts the audio recording that was left armed, if any (the take's first note).
  virtual void start_armed_audio_recording() = 0;
  /// Sends every voice to its release and caps the synth delay feedback for a while (the voice
  /// half of silencing everything).
  virtual void release_all_voices() = 0;
  /// Whether the current instrument holds this common tone through a chord change.
  virtual bool common_tone_sustains(std::uint8_t note, bool chord_press_held) = 0;

  // ---- the looper (voice group 4) ----
  /// A plain single-note press on the chords synth role; nothing for the modelled strings.
  virtual void loop_note_on(std::uint8_t note, std::uint8_t velocity) = 0;
  virtual void loop_note_off(std::uint8_t note) = 0;
  /// Ends every group-4 voice within about 100 ms.
  virtual void loop_end_voices() = 0;
};

/// The onset measure of the common-tone test on a sample's frames: true when the sample rises
/// softly (the largest of the three frames from the first one at 5 % of the peak stays below half
/// the peak). Fewer than 3 frames or a silent sample: false.
bool frames_have_soft_onset(std::span<const float> frames);

}  // namespace velmora::free_chords
