#pragma once
// Planning of gap notes: missing notes inside each velocity layer and a few beyond its range, each
// to be rendered later by pitch-shifting the nearest real sample of the layer. Nothing is
// rendered here.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "sample_loader/loading/sample_store.hpp"

namespace velmora::sample_loader::loading {

/// The gap notes of one layer: interior notes (ascending), notes below (descending), notes above
/// (ascending).
std::vector<GapNote> plan_layer_gaps(std::vector<std::uint8_t> real_notes, std::uint64_t layer, bool interior);

/// Distinct renders over four layers of (real note, source identity) pairs, sorted.
std::vector<GapNote> plan_gap_fill(const std::array<std::vector<std::pair<std::uint8_t, std::size_t>>, 4>& layers,
                                   bool interior);

/// True when the folder has string (fret-position) folders: the library's numbered-folder test (a
/// direct sub-folder, not a link, named with ASCII digits that holds a numbered sample file or a
/// "filemap.json"); false also when the folder cannot be listed.
bool has_fret_layer_folders(const std::filesystem::path& folder);

/// Plans the tone from its note table and stores the plan (replacing an earlier one).
void plan_gap_notes(SampleLibrary& library, Tone tone, const std::filesystem::path& folder);

}  // namespace velmora::sample_loader::loading
