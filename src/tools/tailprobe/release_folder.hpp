#pragma once
// The whole work of tailprobe on one folder: analyse every sample, line the release points up
// across notes, write samples.json and the folder gain, report on the console.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::tools::tailprobe {

void process_release_folder(const std::filesystem::path& folder, bool force, bool dry_run);

/// The folder's audio files (one per stem, sorted); false with the error text when it cannot be read.
bool list_audio_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files,
                      std::string& error);

}  // namespace velmora::tools::tailprobe
