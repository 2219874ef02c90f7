#pragma once
// The per-folder work of cyclescout in its normal and extend modes: list, skip what is decided,
// decode, search, even out the folder, and print or rewrite samples.json.
#include <filesystem>
#include <string_view>

namespace velmora::tools::cyclescout {

void process_loop_folder(const std::filesystem::path& folder, std::string_view label, bool force, bool dry_run,
                         bool strings_ladder, bool extend);

}  // namespace velmora::tools::cyclescout
