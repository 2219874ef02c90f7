#pragma once
// Trim merge mode: adds start trims and abrupt-end trims to the entries of a folder's existing
// samples.json and touches nothing else.
#include <filesystem>

namespace velmora::tools::tailprobe {

void merge_trims(const std::filesystem::path& folder, bool dry_run);

}  // namespace velmora::tools::tailprobe
