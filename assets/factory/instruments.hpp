#pragma once
// The factory instruments: which General MIDI programme of the SoundFont renders each one, where
// its folder lies in the library, which notes, layers and extra samples it gets, and the tone code
// and id its instrument.json carries.
//
// Tone codes: instruments that stand for a built-in tone carry that tone's code; the others take
// codes from 200 to 255, which map to library instruments but are never handed out by the
// library's own sidecar generation (it counts from 256), so a factory instrument never shares a
// code with an instrument the user added.
#include <string>
#include <string_view>
#include <vector>

namespace factory {

/// One velocity layer of the rendered notes: its file tag and the MIDI velocity it is played at.
struct VelocityLayer {
  std::string_view tag;
  int velocity;
};

/// Three layers: "_dyn1" (played at velocities 96 and up), "_dyn2" (71..95), "_dyn3" (50..70).
inline constexpr VelocityLayer kLayers[] = {{"dyn1", 112}, {"dyn2", 84}, {"dyn3", 58}};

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
  double seconds = 2.0;   ///< length of each note sample (key held throughout)
  bool releases = false;  ///< release samples ("_rel") per note
};

/// Notes are rendered every minor third; the gap fill supplies the notes between.
inline constexpr int kNoteStep = 3;

/// The whole factory set, in folder order.
const std::vector<InstrumentSpec>& factory_instruments();

/// The notes one sample folder of an instrument holds: for a flat instrument its whole range in
/// minor thirds; for string `string_index` (0 = lowest) of a stringed one, its open note and every
/// third fret up to the top fret.
std::vector<int> instrument_notes(const InstrumentSpec& spec, int string_index = -1);

/// The sample folders of an instrument relative to its folder: "" for a flat instrument, the
/// string folders "1" (lowest string) to "6" for a stringed one.
std::vector<std::string> sample_folders(const InstrumentSpec& spec);

/// The shared piano-noise folder and the release-noise notes it holds.
inline constexpr std::string_view kPianoNoiseFolder = "chords/pianos/_acoustic-piano-noises";
std::vector<int> release_noise_notes();

}  // namespace factory
