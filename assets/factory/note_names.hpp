#pragma once
// Sample file names of the factory instruments: "NNN_<note><octave>" with MIDI note 60 = C4,
// sharps written with "s" (061_Cs4), followed by the instrument's tags.
#include <cstdint>
#include <string>

namespace factory {

/// "C4" for 60, "Cs4" for 61, "A0" for 21, "C-1" for 0.
std::string note_name(int midi_note);

/// "060_C4" for 60.
std::string sample_stem(int midi_note);

}  // namespace factory
