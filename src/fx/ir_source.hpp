#pragma once
// Impulse files for the cabinet and the impulse reverb: decoding at the edge, and the preparation
// (split, clean, resample, cut) that turns a decoded source into channels for one chain rate.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace velmora::fx {

/// A decoded impulse as read from its file: interleaved stereo frames at the file's rate. The
/// chain keeps it so that a rate change can prepare the impulse again for the new rate.
struct IrSource {
  std::vector<float> frames;  ///< interleaved stereo
  std::uint32_t sample_rate = 0;
  std::string name;           ///< file name, for messages
};

struct IrChannels {
  std::vector<float> left, right;
};

/// Opens a loose file or a pack member (pack-aware opener) and decodes its first audio track into
/// interleaved stereo (a mono file gives each sample on both channels) with the file's rate.
/// Errors: the opener's or the decoder's text.
core::Result<IrSource> load_ir_file(const std::filesystem::path& path);

/// Splits into left and right (non-finite samples become 0), resamples linearly from `source_rate`
/// to `target_rate` when both are non-zero and differ (scaling by source / target), and cuts both
/// to min(left, right, max_frames). Never fails.
IrChannels prepare_ir_channels(const std::vector<float>& frames, std::uint32_t source_rate, std::uint32_t target_rate,
                               std::size_t max_frames);

/// The file name of a path text: the text after the last "/" or "\".
std::string file_name_of(const std::string& path);

/// Frame caps: the cabinet keeps at most rate x 4096 / 48000 frames, the reverb 3 seconds.
inline std::size_t cab_max_frames(std::uint32_t rate) { return static_cast<std::size_t>(rate) * 4096 / 48000; }
inline std::size_t reverb_max_frames(std::uint32_t rate) { return static_cast<std::size_t>(rate) * 3; }

}  // namespace velmora::fx
