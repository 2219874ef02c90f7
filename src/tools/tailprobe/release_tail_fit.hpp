#pragma once
// Brings the release points of one folder into line across notes: for each velocity layer of the
// folder (the "_dyn1".."_dyn4" tag of the stem; untagged stems form one group), a robust straight
// line tail = a + b * note is fitted over the tails (seconds from the release point to the end of
// the sound, so that trailing silence and differing sample rates do not count), and a tail longer
// than the line (floor 2200 frames) has its release point moved later, onto the line. A corrected
// point always stays before the end of the sound and the end trim, and a point found where the
// sustain ends moves no further than its record's held_until.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tailprobe/release_analysis.hpp"

namespace velmora::tools::tailprobe {

struct TailLine {
  double a = 0.0;  // seconds
  double b = 0.0;  // seconds per note
  std::size_t fit_n = 0;
};

/// The velocity layer 0..3 a stem names ("_dyn1".."_dyn4", also before a round-robin tag), or none.
std::optional<std::uint8_t> velocity_layer_of(std::string_view stem);

/// Corrects release points in place, layer by layer; prints a "[FIT]" line for each layer in which it
/// corrected any, and returns the number corrected.
std::size_t fit_release_tails(std::map<std::string, ReleaseAnalysis>& records, std::string_view label);

}  // namespace velmora::tools::tailprobe
