/*
 * Builds sample file stems from MIDI note numbers, which must not be negative.
 */
#include "factory/note_names.hpp"

#include <cstdio>

namespace factory {

std::string note_name(int midi_note) {
  static const char* const kNames[12] = {"C", "Cs", "D", "Ds", "E", "F", "Fs", "G", "Gs", "A", "As", "B"};
  const int octave = midi_note / 12 - 1;
  return std::string(kNames[midi_note % 12]) + std::to_string(octave);
}

std::string sample_stem(int midi_note) {
  char digits[8];
  // Zero padding makes names sort by pitch: 021_A0 comes before 108_C8.
  std::snprintf(digits, sizeof digits, "%03d", midi_note);
  return std::string(digits) + "_" + note_name(midi_note);
}

}  // namespace factory
