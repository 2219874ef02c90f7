#pragma once
// Measuring the factory instruments against their source: one press of a note is rendered twice,
// by fluidsynth from the SoundFont with the factory render's own settings (the source), and by the
// voice engine from the finished factory library, offline at the engine's block size (what a
// player hears). The measures below work on both renders alike, so a test compares shapes
// (decays, release times, level steps between notes), never absolute levels: the factory
// normalises each instrument by one gain of its own.
//
// Typical use:
//   const InstrumentSpec& piano = measure::instrument("upright2");
//   const auto source = measure::render_sources(piano, {{60, 84, 2.0, 4.0}}, work);  // fluidsynth
//   measure::EnginePlayer player(library, piano);
//   const AudioBuffer heard = player.play({60, 84, 2.0, 4.0});
//   measure::release_t60(heard, 2.0) vs measure::release_t60(source[0], 2.0)
//
// Both renders are stereo (interleaved, two channels) at kSampleRate, with the note-on at frame 0.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "factory/audio_io.hpp"
#include "factory/instruments.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "tone/tone.hpp"
#include "voice_manager/source/sample_source.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace factory::measure {

/// One press: the key goes down at 0 s and up at `hold` s; the render lasts `total` s.
struct Press {
  int note = 60;
  int velocity = 84;
  double hold = 1.0;
  double total = 2.0;
  /// Sample folder of a stringed instrument, relative to its folder ("1" = lowest string); empty
  /// for a flat instrument.
  std::string string_folder;
};

/// A chord change: the keys of `from` go down at 0 s; at `change` s those of them that `to` does
/// not hold go up and the keys of `to` that were not down go down (common keys stay held); all
/// keys stay down to the end of the render, `total` s. One velocity for every key.
struct ChordChange {
  std::vector<int> from;
  std::vector<int> to;
  int velocity = 84;
  double change = 4.0;
  double total = 5.0;
};

/// The factory instrument with this sidecar id; fails the calling test (and aborts) when unknown.
const InstrumentSpec& instrument(const std::string& id);

/// Renders each press from the SoundFont with fluidsynth, in parallel child processes, with the
/// programme and settings the factory render uses. Scratch files go into `work` (created).
/// Empty buffers for presses whose render failed.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<Press>& presses,
                                        const std::filesystem::path& work);
/// The same for chord changes of a flat instrument.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<ChordChange>& changes,
                                        const std::filesystem::path& work);

/// Plays presses of one factory instrument through the voice engine: the notes and release
/// samples are decoded from the finished library with their analysis applied (as the loader
/// does) and the velocity picks the layer as the engine's lookup does (`velocity_layer`: "_dyn1"
/// from 96, "_dyn2" from 71, "_dyn3" from 50, "_dyn4" below). A note of a flat instrument without
/// its own sample plays the nearest rendered note of its layer (lower on a tie), transposed by the
/// engine, as the gap fill does. A note of a string folder is chosen as the engine's string lookup
/// chooses it: the string's candidates for the note and layer (`collect_fret_candidates`, over the
/// folder's files read by the string-folder grammar), taken in turn press after press. The release
/// is the note's (or nearest note's) release sample of the velocity's release layer
/// (`release_layer`: "_dyn1_rel" from 96, "_dyn2_rel" from 71, "_dyn3_rel" from 50, where the
/// folder has none "_dyn2_rel", "_dyn4_rel" below), or its untagged "_rel" where the folder has no
/// layered ones.
class EnginePlayer {
 public:
  static constexpr std::size_t kBlockFrames = 256;  ///< the audio device's default block

  EnginePlayer(const std::filesystem::path& library, const InstrumentSpec& spec);

  /// Note-on at 0, note-off (with its release) at the first block boundary at or after `hold`,
  /// rendered block by block for `total` seconds. Empty when the folder has no note to play.
  AudioBuffer play(const Press& press);
  /// A chord change of a flat instrument, as a chord pad plays it: the first chord is one press
  /// (`note_on_entry`); at the first block boundary at or after `change` the keys that go up get a
  /// chord-change note-off and the new chord is one press with the common keys sustained.
  AudioBuffer play(const ChordChange& change);

 private:
  using SamplePtr = velmora::sample_loader::loading::SampleHandle;
  SamplePtr decoded(const std::filesystem::path& file, int root);
  std::optional<std::pair<std::filesystem::path, int>> nearest_file(const std::filesystem::path& folder, int note,
                                                                     const std::string& tag) const;
  /// The string folder's next candidate for `note` at `velocity` (none when it offers none).
  SamplePtr string_candidate(const std::filesystem::path& folder, int note, int velocity);
  /// The release sample the engine's lookup gives `note` at `velocity` in `folder` (none: none).
  SamplePtr release_for(const std::filesystem::path& folder, int note, int velocity);

  std::filesystem::path library_;
  InstrumentSpec spec_;
  std::map<std::filesystem::path, SamplePtr> cache_;
  std::map<std::pair<std::filesystem::path, int>, std::uint64_t> string_counters_;  ///< (folder, note) -> presses
};

/// Presses of one key repeated: each goes down `period` s after the one before, is held `hold` s
/// and released; `count` presses, the render lasting `total` s.
struct Repeats {
  int note = 60;
  int velocity = 84;
  double hold = 0.6;
  double period = 1.0;
  int count = 4;
  double total = 4.5;
};

/// The same from the SoundFont, one render per table row.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<Repeats>& repeats,
                                        const std::filesystem::path& work);

/// Chords played one after another on a flat instrument: chord i goes down at `starts[i]` s; there
/// the keys of chord i - 1 that chord i does not hold go up and those of chord i that were not down
/// go down (common keys stay held). The last chord is held to the end of the render, `total` s.
/// One velocity for every key.
struct ChordSequence {
  std::vector<std::vector<int>> chords;
  std::vector<double> starts;
  int velocity = 84;
  double total = 2.0;
};

/// The same from the SoundFont, one render per table row.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<ChordSequence>& sequences,
                                        const std::filesystem::path& work);

/// One factory instrument loaded as the program loads it: its sidecar read into the tone table by
/// the library's registry, every file of its folder decoded into a sample store by the loader
/// thread, and the program's sample source over that store. Unlike EnginePlayer nothing of the
/// engine's choice of sample is modelled: every note plays what the program's lookup gives it.
class LoadedInstrument {
 public:
  /// Loads fully; fails the calling test when the load does not complete (`ok()` false).
  LoadedInstrument(const std::filesystem::path& library, const InstrumentSpec& spec);
  ~LoadedInstrument();
  LoadedInstrument(const LoadedInstrument&) = delete;
  LoadedInstrument& operator=(const LoadedInstrument&) = delete;

  bool ok() const { return ok_; }
  velmora::tone::Tone tone() const { return tone_; }
  const std::shared_ptr<velmora::voice_manager::LibrarySampleSource>& source() const { return source_; }

  /// The sample name ("<folder>/<file name>") each of `count` presses of `note` at `velocity`
  /// starts on a fresh voice engine, presses 0.5 s apart, each released before the next. Empty
  /// names where a press started no voice.
  std::vector<std::string> pressed_samples(int note, int velocity, int count);
  /// Renders the repeated presses through a fresh voice engine over this source, at the engine's
  /// block size (EnginePlayer::kBlockFrames), the three buses summed.
  AudioBuffer play(const Repeats& repeats);
  /// Plays the chords as a chord pad's presses reach the engine on a chord change: at the first
  /// block boundary at or after each start the new chord is one press of all its keys with the keys
  /// it shares with the chord before offered as common tones, then the old chord's other keys get
  /// a chord-change note-off.
  AudioBuffer play(const ChordSequence& sequence);

 private:
  velmora::tone::Tone tone_;
  /// The process-wide table as it was before this instrument's records went in, put back when it
  /// is destroyed, so later tests of the same process see the table as they would alone.
  std::optional<velmora::tone::ToneInfoMap> table_before_;
  bool ok_ = false;
  std::optional<velmora::sample_loader::loading::SampleSourceHandle> handle_;
  std::optional<velmora::core::Receiver<velmora::sample_loader::loading::GapFillRequest>> gap_requests_;
  velmora::core::Thread loader_;
  std::shared_ptr<velmora::voice_manager::LibrarySampleSource> source_;
};

/// The instrument's main gain in dB as its finished sidecar stores it ("behavior.gain", set by the
/// library's loudness pass); the voice engine multiplies every voice of the instrument by it.
double sidecar_gain_db(const std::filesystem::path& library, const InstrumentSpec& spec);

/// Level in dB of the frames from `t0` to `t1` seconds: the mean power of all channels summed
/// (so partly out-of-phase channels count fully); -200 for silence or an empty range.
double level_db(const AudioBuffer& buffer, double t0, double t1);

/// Stereo width of the frames from `t0` to `t1` seconds: the power of (L - R) / 2 over the power
/// of (L + R) / 2 in dB; -200 for exact dual mono, +200 for pure side, none for silence or a
/// buffer that is not stereo.
std::optional<double> side_to_mid_db(const AudioBuffer& buffer, double t0, double t1);

/// Seconds from `from` until the level (20 ms windows) first falls `drop_db` under the level of
/// the 50 ms before `from`; none when it never does within the buffer.
std::optional<double> decay_seconds(const AudioBuffer& buffer, double from, double drop_db);

/// Reverberation-style T60 of a release: twice the time to fall 30 dB from the level just before
/// the note-off at `note_off` s (the last 30 dB of a release are the quiet tail a cut or a noise
/// floor would decide).
std::optional<double> release_t60(const AudioBuffer& buffer, double note_off);

}  // namespace factory::measure
