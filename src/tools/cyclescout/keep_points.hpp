#pragma once
// Keep-points mode: measures the loops a folder's samples.json already holds and writes their
// per-pass decay, low-pass and dips, leaving the loop points themselves as they are.
#include <filesystem>
#include <string_view>

namespace velmora::tools::cyclescout {

void measure_kept_points(const std::filesystem::path& folder, std::string_view label, bool dry_run);

}  // namespace velmora::tools::cyclescout
