#pragma once
// The factory instruments: which General MIDI programme of the SoundFont renders each one, where
// its folder lies in the library, which notes, layers and extra samples it gets, and the tone code
// and id its instrument.json carries.
//
// Tone codes: instruments that stand for a built-in tone carry that tone's code; the others take
// codes from 200 to 255, which map to library instruments but are never handed out by the
// library's own sidecar generation (it counts from 256), so a factory instrument never shares a
// code with an instrument the user added.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace factory {

/// One velocity layer of the rendered notes: its file tag and the MIDI velocity it is played at.
struct VelocityLayer {
  std::string_view tag;
  int velocity;
};

/// The four layers the voice engine tells apart, each rendered at the middle of the velocities it
/// answers: "_dyn1" (96 and up), "_dyn2" (71..95), "_dyn3" (50..70) and "_dyn4" (20..49; below 20
/// the engine itself turns a note down further).
inline constexpr VelocityLayer kLayers[] = {{"dyn1", 112}, {"dyn2", 83}, {"dyn3", 60}, {"dyn4", 35}};

/// String folders: the engine's string lookup plays the two middle layers of a string as takes of
/// one another, so a string holds one middle layer ("_dyn2") for velocities 50..95, and a repeated
/// note sounds the same on every press. It is rendered between the two middle layers' velocities
/// (60 and 83; their geometric mean, as the source's level follows the square of the velocity), so
/// it lies as far in level from either.
inline constexpr VelocityLayer kStringLayers[] = {{"dyn1", 112}, {"dyn2", 71}, {"dyn4", 35}};

/// Notes are rendered every minor third unless an instrument asks for more; the gap fill supplies
/// the notes between.
inline constexpr int kNoteStep = 3;

struct InstrumentSpec {
  std::string folder;     ///< library-relative folder ("chords/pianos/upright_piano")
  std::string id;         ///< the sidecar id
  int tone_code = 0;      ///< the sidecar tone code
  std::string kind;       ///< the instrument type the library derives from the folder
  int program = 0;        ///< General MIDI programme, 0-based, bank 0
  int low = 0;            ///< lowest note (flat instruments)
  int high = 0;           ///< highest note (flat instruments)
  std::vector<int> open_strings;  ///< open-string notes, low to high; empty: no string folders
  int top_fret = 12;      ///< highest fret rendered on each string
  /// Longest a held note's sample may be, in seconds (key held throughout). A note is cut where it
  /// has fallen kSoundingFloorDb under its peak, or here when it still sounds.
  double hold_cap = 2.0;
  /// Longest a release sample may be, in seconds from the note-off; the same floor applies.
  double release_cap = 1.0;
  bool sustained = false;  ///< keeps sounding under a held key (gets loop points, not a natural decay)
  bool noises = false;     ///< piano release noises, damper and pedal samples
  /// Semitones between rendered notes (flat instruments). The piano is rendered on every key: its
  /// SoundFont zones change level between neighbouring keys, which a gap note made from the next
  /// rendered key cannot know.
  int note_step = kNoteStep;
  /// Notes rendered besides those of the step: where the SoundFont changes from one recording to
  /// another between two stepped notes. A note the library lacks plays its nearest rendered note
  /// transposed, and that must be a note of the same recording. A stringed instrument renders
  /// each on every string that reaches it: from its open note to three semitones over its top
  /// fret, as far as the engine plays a note from a string's top fret.
  std::vector<int> extra_notes = {};
  /// Velocity of the middle release layer (release_layers).
  int middle_release_velocity = 83;
  /// How long the key is held before a release's note-off (a sustained instrument's releases take
  /// their key-ups from its probes instead). A steel string's release after a short hold falls
  /// faster than after the second or so a strummed chord is held: the quickly fading partials of
  /// the pluck still ring in it (its T60 on 59 at 60 is 1.1 s after 0.35 s, 1.6 s after 0.93 s).
  double release_hold = 0.35;
  /// Velocity of a fourth release layer, "_dyn3_rel", which the engine plays for 50..70 (the
  /// middle release then serves 71..95 only); 0 for none, the middle release serving 50..95.
  int soft_middle_release_velocity = 0;
};

/// A note counts as sounding while it stays within this many dB of its own peak.
inline constexpr double kSoundingFloorDb = 60.0;


/// The velocity layers an instrument's notes are rendered in: kStringLayers for an instrument with
/// string folders, kLayers otherwise.
std::span<const VelocityLayer> velocity_layers(const InstrumentSpec& spec);

/// The release samples of an instrument's notes ("_dyn1_rel", "_dyn2_rel", "_dyn4_rel", and
/// "_dyn3_rel" where the instrument asks for it): the voice engine picks a note's release by the
/// velocity's layer, "_dyn1_rel" from velocity 96, "_dyn2_rel" for 71..95, "_dyn3_rel" for 50..70
/// ("_dyn2_rel" where there is none) and "_dyn4_rel" below 50, and matches it to the held note's
/// level, so what a release brings is its shape: how it falls and how long it rings, which in the
/// source follows the velocity. Each is rendered at the velocity of the held layer of its tag
/// (112, 83, 60, 35), the middle one at the instrument's `middle_release_velocity` and the fourth
/// at its `soft_middle_release_velocity`. The steel guitar's release rings as long at any velocity
/// up to 64 and then longer the harder the string is struck, in steps of about eight velocities
/// (on the low E after a 0.9 s hold: 2.7 s up to 64, 3.6 s to 73, 4.6 s to 80, 5.5 s to 88, 6.1 s
/// to 96, 7.3 s at 110, 8.6 s at 127); one release cannot follow it across 50..95, so it gets
/// four: the one rendered at 60 rings as the source does from 50 to 64, the one at 83 as it does
/// from 81 to 88.
std::vector<VelocityLayer> release_layers(const InstrumentSpec& spec);

/// The whole factory set, in folder order. Every instrument carries a release sample per note and
/// release layer (release_layers), its own rendered note-off, which the voice engine plays
/// level-matched to the held note.
const std::vector<InstrumentSpec>& factory_instruments();

/// The notes one sample folder of an instrument holds: for a flat instrument its whole range in
/// steps of `note_step` and its `extra_notes`, ascending; for string `string_index` (0 = lowest) of a stringed one, its open note and every
/// third fret up to the top fret, with the `extra_notes` the string reaches, ascending.
std::vector<int> instrument_notes(const InstrumentSpec& spec, int string_index = -1);

/// The sample folders of an instrument relative to its folder: "" for a flat instrument, the
/// string folders "1" (lowest string) to "6" for a stringed one.
std::vector<std::string> sample_folders(const InstrumentSpec& spec);

/// The shared piano-noise folder and the release-noise notes it holds.
inline constexpr std::string_view kPianoNoiseFolder = "chords/pianos/_acoustic-piano-noises";
std::vector<int> release_noise_notes();

}  // namespace factory
