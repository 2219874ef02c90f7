#include "factory/instruments.hpp"

#include <algorithm>

namespace factory {

const std::vector<InstrumentSpec>& factory_instruments() {
  static const std::vector<InstrumentSpec> kSet = [] {
    std::vector<InstrumentSpec> v;
    const std::vector<int> guitar_strings = {40, 45, 50, 55, 59, 64};
    // Caps: long enough that a held unlooped note decays into silence (pianos and plucked strings
    // ring for many seconds); sustained instruments loop, so their notes need a steady stretch long
    // enough that a loop of it repeats slowly and spans the slow swells of chorus and ensemble
    // sounds (8 s: loops of about 6 s).
    // The bass and the nylon guitar's low strings take 16 to 23 s to fall 60 dB under their attack.
    //            folder                               id                 tone  kind               prog low high strings fret hold  rel  sustained noises step
    // The bass's recordings change every one to five keys, from 28/29 up to 47/48; the keys on the far
    // side of a change from their nearest stepped note are rendered too.
    v.push_back({"bass/bass_gtr/electric_bass", "electric_bass", 203, "bassguitar", 33, 28, 67, {}, 12, 22.0, 2.0, false, false,
                 kNoteStep, {29, 35, 38, 42}});
    // The electric piano's recordings change every six keys, between 33/34 and 93/94; the last key of
    // each recording lies nearer the next one's first stepped note, so it is rendered too.
    v.push_back({"chords/e-piano/electric_piano", "electric_piano", 14, "epiano", 4, 28, 100, {}, 12, 8.0, 2.0, false, false,
                 kNoteStep, {33, 39, 45, 51, 57, 63, 69, 75, 81, 87, 93}});
    // The nylon guitar's recordings change between 53 and 54: 54 rings out far faster than 53. The
    // low E string's top fret (52) would play 54 and 55 and the D string's 53 would play 54, so 54
    // is rendered on those strings too.
    v.push_back({"chords/guitars/nylon_guitar", "nylon_guitar", 31, "guitar", 24, 0, 0, guitar_strings, 12, 24.0, 3.0, false, false,
                 kNoteStep, {54}});
    v.push_back({"chords/guitars/steel_guitar", "steel_guitar", 3, "guitar", 25, 0, 0, guitar_strings, 12, 8.0, 6.0, false, false,
                 kNoteStep, {}, 83, 0.7, 60});
    // The brass section's recordings change at 48/49, 54/55, 58/59, 60/61, 69/70 and 72/73, off the
    // minor-third steps; the keys on the far side of each change from their nearest stepped note are
    // rendered too, so no note of a chord plays another recording transposed.
    v.push_back({"chords/orch/brass_section", "brass_section", 201, "wind_section", 61, 40, 82, {}, 12, 8.0, 1.5, true, false,
                 kNoteStep, {48, 54, 59, 69, 72}});
    // The string ensemble's recordings change every two to five keys, from 37/38 up to 81/82, and
    // from 47/48 on off the minor-third steps; the keys on the far side of a change from their
    // nearest stepped note are rendered too.
    v.push_back({"chords/orch/string_ensemble", "string_ensemble", 200, "strings_section", 48, 36, 96, {}, 12, 8.0, 3.0, true, false,
                 kNoteStep, {47, 52, 55, 59, 62, 65, 68, 71, 74, 77, 82}});
    // The organ's low notes swell and ebb over 10 to 15 s: held 8 s, C2's loud layer only falls, and
    // any loop of it ends some 2 dB under its start. Held 12 s, its notes reach the trough of their
    // first ebb, where a loop can end at the level it starts.
    v.push_back({"chords/organs/tonewheel_organ", "tonewheel", 47, "organ", 16, 36, 96, {}, 12, 12.0, 1.0, true, false});
    v.push_back({"chords/pianos/upright_piano", "upright2", 26, "piano", 0, 21, 108, {}, 12, 10.0, 2.5, false, true, 1});
    // The flute's recordings change every few keys, off the minor-third steps; its zones' edge keys
    // are rendered too (one of its recordings swells at 3.8 Hz, the one below it hardly at all).
    v.push_back({"melody/wind/flute", "flute", 202, "wind", 73, 60, 96, {}, 12, 8.0, 1.5, true, false, kNoteStep,
                 {62, 65, 68, 71, 76, 79, 82, 85}});
    return v;
  }();
  return kSet;
}

std::vector<int> instrument_notes(const InstrumentSpec& spec, int string_index) {
  std::vector<int> notes;
  if (spec.open_strings.empty()) {
    for (int n = spec.low; n <= spec.high; n += std::max(spec.note_step, 1)) notes.push_back(n);
    for (int n : spec.extra_notes)
      if (n >= spec.low && n <= spec.high) notes.push_back(n);
    std::sort(notes.begin(), notes.end());
    notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
    return notes;
  }
  if (string_index < 0 || string_index >= static_cast<int>(spec.open_strings.size())) return notes;
  const int open = spec.open_strings[static_cast<std::size_t>(string_index)];
  for (int fret = 0; fret <= spec.top_fret; fret += kNoteStep) notes.push_back(open + fret);
  for (int n : spec.extra_notes)
    if (n >= open && n <= open + spec.top_fret + kNoteStep) notes.push_back(n);
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  return notes;
}

std::vector<std::string> sample_folders(const InstrumentSpec& spec) {
  if (spec.open_strings.empty()) return {""};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < spec.open_strings.size(); ++i) out.push_back(std::to_string(i + 1));
  return out;
}

std::span<const VelocityLayer> velocity_layers(const InstrumentSpec& spec) {
  if (spec.open_strings.empty()) return kLayers;
  return kStringLayers;
}

std::vector<VelocityLayer> release_layers(const InstrumentSpec& spec) {
  std::vector<VelocityLayer> out = {{"dyn1", kLayers[0].velocity}, {"dyn2", spec.middle_release_velocity}};
  if (spec.soft_middle_release_velocity > 0) out.push_back({"dyn3", spec.soft_middle_release_velocity});
  out.push_back({"dyn4", kLayers[3].velocity});
  return out;
}

std::vector<int> release_noise_notes() { return {36, 48, 60, 72, 84}; }

}  // namespace factory
