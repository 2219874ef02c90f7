#pragma once
// The samples of an instrument folder: the scan by note, dynamic layer and role, the sample
// folders of an instrument, the primary (sustained) samples and tag summary of one folder, the
// shared piano-noise folder of a piano tone, and the stored sample count with its heal. Listings
// are pack-aware and external-sample-map-aware. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tone/tone_info.hpp"
#include "vfs/sample_listing.hpp"

namespace velmora::sample_loader::instrument_samples {

namespace fs = std::filesystem;

struct PackLocation {
  fs::path pack;
  std::string member;
  bool operator==(const PackLocation&) const = default;
};

struct ScannedSample {
  std::uint8_t note = 0;
  std::optional<std::uint8_t> layer;
  fs::path path;
  std::optional<PackLocation> pack;
  /// Where the sample's samples.json entry lives when it came from an external sample map.
  std::optional<vfs::SampleOrigin> origin;
  bool is_stab = false;
  bool is_round_robin = false;
  bool has_letter_suffix = false;
  bool is_release = false;
  bool is_numbered_release = false;
  bool is_pedal_down = false;
  bool operator==(const ScannedSample&) const = default;
};

/// The extra folder (when it exists), the instrument folder, then its numbered sample folders;
/// a note supplied by one folder is not taken from a later one.
std::vector<ScannedSample> scan_instrument_samples(const fs::path& instrument,
                                                   const std::optional<fs::path>& extra_folder = std::nullopt);

/// The folder itself, then its (pack-aware) sub-folders named only with ASCII digits.
std::vector<fs::path> list_numbered_sample_folders(const fs::path& instrument);

/// Appends (note, path) of the folder's sustained samples, and of those whose tail names "dyn2".
void list_primary_samples(const fs::path& folder, std::vector<std::pair<std::uint8_t, fs::path>>& sustained,
                          std::vector<std::pair<std::uint8_t, fs::path>>& dyn2);

struct SampleTags {
  bool dyn1 = false, dyn3 = false, dyn4 = false, rel = false, muted_strings = false;
  bool operator==(const SampleTags&) const = default;
};
/// Sets (never clears) the tags found among the folder's files.
void scan_sample_tags(const fs::path& folder, SampleTags& tags);

/// The folder, its numbered sample folders (path order), then "har", "ghost", "stac", "x" that exist.
std::vector<fs::path> list_sample_folders(const fs::path& instrument);

/// The shared "_acoustic-piano-noises" folder of a "pianos" tone; falls back from a second-location
/// piano to the same place under the main root.
std::optional<fs::path> piano_noise_folder(tone::Tone tone, const fs::path& root,
                                           const std::optional<fs::path>& second_location = std::nullopt,
                                           const tone::ToneInfoTable& table = tone::TONE_INFO_TABLE);

struct SampleReport {
  std::string name;
  std::uint32_t expected = 0;
  std::uint32_t resolved = 0;
  bool external = false;
  bool operator==(const SampleReport&) const = default;
};
/// Compares the samples found with behavior.sampleCount: a shortfall is reported; a larger or
/// absent count is stored (under InstrumentJsonLock) and nothing is reported. An instrument on external
/// sample maps is always reported: expected = found + missing map entries (invalid ones are not
/// counted), and its stored count is left alone.
std::optional<SampleReport> sync_sample_count(const fs::path& instrument);

}  // namespace velmora::sample_loader::instrument_samples
