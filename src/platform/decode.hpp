#pragma once
// The one wrapper of the audio decoding libraries: libsndfile for WAV, AIFF, FLAC and Ogg, and
// libmpg123 for MP3 (gapless trimming off, so the encoder delay and padding stay in the frames and
// positions count from the first decoded frame).
//
// Decoding reads through `core::ByteStream`, so a loose file and a pack member decode the same way.
// Every call owns its decoder; calls on different threads do not share state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_stream.hpp"
#include "core/result.hpp"

namespace velmora::platform::decode {

/// The largest number of frames a decode accepts by default (about 23 minutes at 48 kHz). Frame
/// positions of the analysis files are stored as 32-bit values, and the whole signal is held in
/// memory, so a longer file is refused as a decode failure.
inline constexpr std::uint64_t kDefaultMaxFrames = std::uint64_t{1} << 26;

struct DecodeOptions {
  /// Channels kept, the first ones in file order; the rest are dropped. At least 1.
  std::uint32_t max_channels = 2;
  /// A file that yields more frames than this is an error ("too many sample frames ...").
  std::uint64_t max_frames = kDefaultMaxFrames;
};

/// Planar 32-bit float samples on the library's float scale (full-scale integers map to about
/// +-1.0). All planes have the same length.
struct DecodedPcm {
  std::vector<std::vector<float>> planes;
  /// Channel count of the file itself (planes holds min(file_channels, max_channels)).
  std::uint32_t file_channels = 0;
  std::uint32_t sample_rate = 0;

  std::uint64_t frames() const { return planes.empty() ? 0 : planes.front().size(); }
};

/// Decodes a whole stream. `extension_hint` is the file's extension without the dot (any letter
/// case; empty for none): "mp3" selects the MP3 decoder, anything else the container probe.
/// Errors: the library's message for an unknown or damaged container; "no audio track";
/// "no sample rate"; "no samples decoded"; "too many sample frames (more than N)".
core::Result<DecodedPcm> decode_stream(core::ByteStream& stream, std::string_view extension_hint,
                                       const DecodeOptions& options = {});

/// Opens a plain file and decodes it; the hint is the path's extension. An open failure returns the
/// operating system's message (for example "No such file or directory").
core::Result<DecodedPcm> decode_file(const std::filesystem::path& path, const DecodeOptions& options = {});

}  // namespace velmora::platform::decode
