#pragma once
// How much memory a sample file will take once decoded, without decoding it.
#include <cstdint>
#include <filesystem>

namespace velmora::sample_loader::loading {

struct SampleFileInfo {
  std::uint64_t frames = 0;       ///< per channel after decoding, at most rate x 60
  std::uint64_t float_bytes = 0;  ///< frames x stored_channels x 4
  std::uint32_t sample_rate = 0;
  std::uint16_t stored_channels = 0;
  bool measured = false;  ///< from the headers; false for the estimate from the length
  bool operator==(const SampleFileInfo&) const = default;
};

/// The figures of one file: from the NCW header (read through the pack-aware layer), from the
/// headers of other audio files (an MP3 file without a frame count: its size over the first audio
/// frame's size), else the estimate from the length (16-bit stereo at 44.1 kHz, at most 60 s).
/// Never fails.
SampleFileInfo sample_file_kind(const std::filesystem::path& path);

/// The length-based estimate for `size` bytes.
SampleFileInfo estimate_from_length(std::uint64_t size);

}  // namespace velmora::sample_loader::loading
