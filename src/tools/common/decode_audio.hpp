#pragma once
// Sample decoding for the analysis tools: a whole file as 32-bit float left and right channels
// (a mono file gives two identical channels; only the first two of more are kept), or mixed to one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace velmora::tools {

struct DecodedAudio {
  std::vector<float> left;
  std::vector<float> right;
  std::uint32_t sample_rate = 0;
  /// Set when the file decoded but is damaged (a WAV file cut off inside its audio data): what
  /// is wrong, for a warning; the samples are those the file holds.
  std::optional<std::string> damage;
};

struct DecodedMono {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::optional<std::string> damage;
};

/// For a RIFF WAVE file whose data chunk declares more bytes than the file holds: "the file ends
/// inside its audio data (N of M bytes)". None for any other file.
std::optional<std::string> wav_truncation(const std::filesystem::path& path);

/// Errors: the system's message when the file cannot be opened, the decoding library's message,
/// "no audio track", "no sample rate", "no samples decoded", or "too many sample frames (more
/// than N)" for a file beyond the decoder's frame cap, "non-finite sample value (NaN or infinity)
/// at frame N" for a file holding one.
core::Result<DecodedAudio> didod_decode_audio(const std::filesystem::path& path);

/// didod_decode_audio followed by (left + right) * 0.5 (its damage note kept).
core::Result<DecodedMono> releases_decode_audio(const std::filesystem::path& path);

}  // namespace velmora::tools
