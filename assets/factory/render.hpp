#pragma once
// Rendering the factory instruments: each instrument and velocity layer becomes one batch, a MIDI
// file that plays every note of the layer one after another with silence between them; the
// synthesiser renders each batch in its own process, and the render is cut into one file per note,
// stereo where the synthesiser's render is. Release samples come from a batch of short notes cut
// from their note-off on.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "factory/audio_io.hpp"
#include "factory/instruments.hpp"
#include "factory/midi_file.hpp"

namespace factory {

inline constexpr int kSampleRate = 48000;
/// Lead-in before each note. After each note the batch waits the instrument's release cap plus
/// this, so the synthesiser's release dies away before the next note starts.
inline constexpr double kLeadSeconds = 0.05;
inline constexpr double kGapSeconds = 1.0;
/// Release samples: the key is held this long (an instrument's `release_hold`, 0.35 s unless it
/// says otherwise), the render is taken from the note-off on.
inline constexpr double kReleaseHoldSeconds = 0.35;
/// A sustained instrument's sound swells and ebbs by several dB while it is held (ensemble, breath,
/// vibrato), and its release carries on from where the key-up met it. A release that starts in an
/// ebb grows into the next swell, so the engine, which matches the release's start to the held
/// note, would play it rising over the held note. The key-up of such a release is placed where the
/// held sound is at least as loud as it gets over the next kSwellHorizonSeconds: a probe render
/// holds each note for the search span and the horizon, and the key-up is chosen in the span.
inline constexpr double kKeyUpSearchSeconds = 0.5;
inline constexpr double kSwellHorizonSeconds = 0.3;
/// The loudest note of the factory set peaks here.
inline constexpr float kPeakTarget = 0.89f;  // -1 dBFS

/// One note of a batch: where it starts in the render and which file it becomes.
struct Slice {
  std::filesystem::path file;  ///< library-relative, with extension
  double start = 0.0;          ///< seconds into the render where the cut starts
  double length = 0.0;         ///< longest cut, seconds; the cut ends where the note stops sounding
  bool release = false;        ///< a release cut (fades in, decays out)
  int note = 0;
};

struct Batch {
  std::size_t instrument = 0;  ///< index into factory_instruments()
  std::string name;            ///< file-name base of the MIDI and render files
  std::string midi;            ///< the MIDI file's bytes
  std::vector<Slice> slices;
};

/// A MIDI track that sets up the instrument's programme on a dry, centred channel at full volume;
/// the notes follow.
MidiTrack instrument_track(const InstrumentSpec& spec);
inline constexpr int kMidiChannel = 0;

/// The fluidsynth command line that renders `midi` into the float WAV `wav` at kSampleRate with
/// the factory's settings (no reverb or chorus, gain 0.5, the SoundFont's samples loaded on demand).
std::vector<std::string> fluidsynth_arguments(const std::string& fluidsynth, const std::filesystem::path& soundfont,
                                              const std::filesystem::path& midi, const std::filesystem::path& wav);

/// Most notes one batch plays, and about the longest render of one batch in seconds: longer
/// batches are split, so the render processes share the work and one render (float, read whole
/// when it is cut) stays under about 100 MB.
inline constexpr std::size_t kNotesPerBatch = 32;
inline constexpr double kBatchSeconds = 240.0;

/// Every batch of the factory set: per instrument one batch per velocity layer and one release
/// batch (split at kNotesPerBatch notes or kBatchSeconds). A held note of a decaying instrument
/// keeps its key down for `hold_cap` and its slice runs on through the note-off for `release_cap`
/// more, so a key held past the cap still hears the instrument's own release; a sustained
/// instrument's slice ends at the note-off.
/// `key_ups` gives a release file (library-relative, as in its slice) the time of its key-up after
/// the note-on; a release it does not list is released after its instrument's `release_hold`.
std::vector<Batch> plan_batches(const std::vector<InstrumentSpec>& instruments,
                                const std::map<std::filesystem::path, double>& key_ups = {});

/// The probe batches of the sustained instruments: each release note held from its note-on for
/// kReleaseHoldSeconds + kKeyUpSearchSeconds + kSwellHorizonSeconds and then silenced at once; a
/// slice (not a release cut) per release file, named as the release file it serves.
std::vector<Batch> plan_release_probes(const std::vector<InstrumentSpec>& instruments);

/// The key-up of a release, in seconds after the note-on, from its probe (`held`, the note from its
/// note-on on, interleaved, any channel count): of the times from kReleaseHoldSeconds to
/// kReleaseHoldSeconds + kKeyUpSearchSeconds (2.5 ms apart), the one whose level over a few whole
/// periods of `note` stands highest over the loudest 5 ms block of the kSwellHorizonSeconds after
/// it; the earliest of equals. kReleaseHoldSeconds for a probe too short to search.
double release_key_up(const AudioBuffer& held, int note);

/// Cuts one slice out of a render, keeping its channels (the loader folds equal channels to mono
/// itself, and FLAC stores them at almost no cost). The cut ends where the
/// note has fallen `floor_db` under the slice's own peak, at the latest after `slice.length`, with
/// a short fade at the end (and at the start of a release cut). Frames past the render's end are
/// silence.
AudioBuffer cut_slice(const AudioBuffer& render, const Slice& slice, double floor_db = kSoundingFloorDb);

/// Frames of `buffer` (interleaved, any channel count) up to the end of the last 10 ms block whose
/// peak is within `floor_db` of the whole buffer's peak; 0 for silence.
std::size_t sounding_frames(const AudioBuffer& buffer, double floor_db);

/// The gain of each instrument's notes and releases from the peaks of every instrument's held
/// notes (one entry per instrument): one gain for the whole set, so that the loudest note of all
/// peaks at `target` and the instruments stand to each other as they do in the SoundFont. 1 when
/// every instrument is silent.
std::vector<float> instrument_gains(const std::vector<float>& peaks, float target);

}  // namespace factory
