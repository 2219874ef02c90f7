#pragma once
// The one wrapper of the audio decoding libraries: libsndfile for WAV, AIFF, FLAC and Ogg, and
// libmpg123 for MP3 (gapless trimming off, so the encoder delay and padding stay in the frames and
// positions count from the first decoded frame).
//
// Decoding reads through `core::ByteStream`, so a loose file and a pack member decode the same way.
// Every call owns its decoder; calls on different threads do not share state.
#include <cstdint>
#include <filesystem>
#include <optional>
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

/// How the samples are stored in the source, before the wrapper turns them into floats.
enum class SourceFormat : std::uint8_t {
  Unknown,
  PcmU8,   ///< unsigned 8-bit integers
  PcmS8,   ///< signed 8-bit integers
  Pcm16,   ///< signed 16-bit integers
  Pcm24,   ///< signed 24-bit integers
  Pcm32,   ///< signed 32-bit integers
  Float,   ///< 32-bit floats
  Double,  ///< 64-bit floats
  Companded,  ///< A-law / u-law, expanding to 16-bit integers
  Adpcm,      ///< an ADPCM or GSM-style codec decoding to 16-bit integers
  Mp3,
  Vorbis,
  Opus,
};

/// A short lower-case name of the format ("pcm16", "mp3", ...), for log lines and messages.
std::string_view source_format_name(SourceFormat format);

struct DecodeOptions {
  /// Channels kept, the first ones in file order; the rest are dropped. At least 1.
  std::uint32_t max_channels = 2;
  /// A file that yields more frames than this is an error ("too many sample frames ...").
  std::uint64_t max_frames = kDefaultMaxFrames;
  /// When not 0, decoding stops after this many frames: the result holds at most this many and
  /// `DecodedPcm::truncated` tells whether the stream went on. Frames beyond are never decoded.
  std::uint64_t stop_after_frames = 0;
  /// The same limit in seconds of the stream's own rate (known only once the stream is open);
  /// when both are set the smaller limit applies.
  std::uint32_t stop_after_seconds = 0;
};

/// Planar 32-bit float samples on the library's float scale (full-scale integers map to about
/// +-1.0). All planes have the same length.
struct DecodedPcm {
  std::vector<std::vector<float>> planes;
  /// Channel count of the file itself (planes holds min(file_channels, max_channels)).
  std::uint32_t file_channels = 0;
  std::uint32_t sample_rate = 0;
  SourceFormat source_format = SourceFormat::Unknown;
  /// True when a stop limit ended decoding before the end of the stream.
  bool truncated = false;

  std::uint64_t frames() const { return planes.empty() ? 0 : planes.front().size(); }
};

/// Decodes a whole stream. `extension_hint` is the file's extension without the dot (any letter
/// case; empty for none): "mp3" selects the MP3 decoder, anything else the container probe.
/// Errors: the library's message for an unknown or damaged container; "no audio track";
/// "no sample rate"; "no samples decoded"; "too many sample frames (more than N)".
core::Result<DecodedPcm> decode_stream(core::ByteStream& stream, std::string_view extension_hint,
                                       const DecodeOptions& options = {});

/// What the headers of a stream say, without decoding its audio.
struct StreamInfo {
  SourceFormat source_format = SourceFormat::Unknown;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  /// Frames per channel as the headers state them (an MP3 file only with a frame-count tag);
  /// nothing when the headers do not say.
  std::optional<std::uint64_t> frames;
  /// MP3: the frames and the bytes (header included) of the first audio frame, for an estimate
  /// of the length from the file size when no frame count is stated. 0 for other formats.
  std::uint64_t first_packet_frames = 0;
  std::uint64_t first_packet_bytes = 0;
};

/// Reads only the headers of a stream. The hint selects the reader as for `decode_stream`.
/// Errors: the library's message for an unknown or damaged container; "no audio track";
/// "no sample rate"; for MP3 "no MPEG audio frame found".
core::Result<StreamInfo> probe_stream(core::ByteStream& stream, std::string_view extension_hint);

/// What a chunked decode learns once the stream is open, before its first frames.
struct StreamFormat {
  SourceFormat source_format = SourceFormat::Unknown;
  std::uint32_t sample_rate = 0;
  /// Channel count of the file itself; chunks carry this many channels per frame.
  std::uint32_t file_channels = 0;
  /// Channels to keep: min(file_channels, max_channels).
  std::uint32_t channels = 0;
  /// Frames per channel as the headers state them, when they do (a damaged header may be wrong).
  std::optional<std::uint64_t> frames;
  /// The frame limit of this decode (the smaller stop limit, else max_frames).
  std::uint64_t frame_limit = 0;
};

/// Receives a chunked decode: the format once, then the frames in order, a chunk at a time.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  /// Called once before any chunk; an error ends the decode with that error.
  virtual core::Result<void> on_format(const StreamFormat& format) = 0;
  /// `frames` interleaved frames of `file_channels` channels, valid only during the call.
  virtual void on_chunk(const float* interleaved, std::size_t frames, std::uint32_t file_channels) = 0;
  /// Whether the sink takes 24-bit integer PCM as stored (`on_pcm24_chunk`) in place of floats.
  /// Asked once, after `on_format`; a source that is not plain little-endian 24-bit PCM, whose
  /// float conversion is exact, is always handed over as floats.
  virtual bool takes_pcm24() const { return false; }
  /// `frames` interleaved frames of `file_channels` channels, each sample three bytes of a signed
  /// little-endian integer x, standing for the float x / 2^23 that `on_chunk` would have been
  /// given (bit for bit). Valid only during the call.
  virtual void on_pcm24_chunk(const std::uint8_t* packed, std::size_t frames, std::uint32_t file_channels) {
    (void)packed, (void)frames, (void)file_channels;
  }
};

struct ChunkedDecode {
  std::uint64_t frames = 0;
  /// True when a stop limit ended decoding before the end of the stream.
  bool truncated = false;
};

/// Decodes a whole stream into `sink` without holding the signal itself: the same decoders,
/// options, limits and errors as `decode_stream`, whose result holds the same frames.
core::Result<ChunkedDecode> decode_stream_chunks(core::ByteStream& stream, std::string_view extension_hint,
                                                 const DecodeOptions& options, FrameSink& sink);

/// Opens a plain file and decodes it; the hint is the path's extension. An open failure returns the
/// operating system's message (for example "No such file or directory").
core::Result<DecodedPcm> decode_file(const std::filesystem::path& path, const DecodeOptions& options = {});

/// Opens a plain file and probes it, like `probe_stream`.
core::Result<StreamInfo> probe_file(const std::filesystem::path& path);

}  // namespace velmora::platform::decode
