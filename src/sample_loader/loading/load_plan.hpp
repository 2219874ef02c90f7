#pragma once
// Which of a tone's sample files a load brings in, and in which order: one sample near every C,
// then near every G-sharp, then ever finer pitch classes (each note followed by its releases when
// interleaving), then the other layers, the variants and stabs, late releases and pedal files.
// Pure: no locks, no logging.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/loading/sample_decode.hpp"

namespace velmora::sample_loader::loading {

enum class LoadDepth : std::uint8_t { Full = 0, CAndGs = 1, COnly = 2 };

/// "Full", "CAndGs", "COnly".
std::string_view load_depth_name(LoadDepth depth);
/// 0 Full, 1 CAndGs, any other value COnly.
LoadDepth load_depth_from_int(std::int64_t value);

struct SampleFileEntry {
  std::optional<std::uint64_t> layer;  ///< 0..3 for "_dyn1".."_dyn4"
  std::filesystem::path path;
  std::optional<MetaOverride> meta_override;
  bool stab = false;
  bool round_robin = false;
  bool letter_variant = false;
  bool release = false;
  bool numbered_release = false;
  bool pedal = false;
  std::uint8_t note = 0;
  bool operator==(const SampleFileEntry&) const = default;
};

/// A scan record of the library as a load entry.
SampleFileEntry entry_from_scan(const instrument_samples::ScannedSample& scanned);

/// MIDI notes of one pitch class (0 = C .. 11 = B), outwards from 60 + p (p <= 6) or 48 + p.
std::vector<std::uint8_t> pitch_class_targets(unsigned pitch_class);

/// The pitch-class order of a full load: C, G#, E, A#, D, F#, A, B, C#, D#, F, G.
std::vector<unsigned> pitch_class_order();

std::vector<SampleFileEntry> plan_load_groups(const std::vector<SampleFileEntry>& files, LoadDepth depth,
                                              bool interleave_releases);

}  // namespace velmora::sample_loader::loading
