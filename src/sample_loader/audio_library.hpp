#pragma once
// The audio library root: the first usable folder of a fixed candidate list (the user's library,
// the factory library of the resource root, the library in the program's resources folder, the
// development folder), the kind of the
// winner, and the marker that records that the user's library was found. The app's paths are
// passed in by the caller (this module sits below the application). Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tone/tone_info.hpp"
#include "core/result.hpp"

namespace velmora::sample_loader::audio_library {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader::attach";
inline constexpr std::uint8_t kRootKindUnresolved = 255;
inline constexpr std::string_view kSeenMarker = "audio_library_seen";

struct AudioDirCandidates {
  std::optional<fs::path> user_audio_dir;  ///< kind 0
  std::optional<fs::path> resource_root;   ///< its "audio": kind 1
  std::optional<fs::path> app_data_root;   ///< holds the library-seen marker
  std::optional<fs::path> executable_dir;  ///< its "../Resources/audio": kind 1
  /// Folder the development candidate "../public/audio" is taken relative to; none: the
  /// process's working folder.
  std::optional<fs::path> working_dir;
};

/// The library root, searched anew on every call; the error lists every candidate tried.
core::Result<fs::path> find_audio_dir(const AudioDirCandidates& candidates);
/// Kind of the latest successful resolution: 0 user, 1 app data or resources, 2 other; 255 before.
std::uint8_t audio_root_kind();

/// The absolute folder of a tone code's instrument, or none.
std::optional<fs::path> tone_code_folder_path(std::uint16_t code, const AudioDirCandidates& candidates,
                                              const tone::ToneInfoTable& table = tone::TONE_INFO_TABLE);

}  // namespace velmora::sample_loader::audio_library
