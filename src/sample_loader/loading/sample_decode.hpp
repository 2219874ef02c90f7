#pragma once
// Sample file decoding: one instrument sample file into a DecodedSample, with the folder's trims,
// loop, crossfade, loop extension, release point, gain and tuning applied.
//
// Every file is read through the pack-aware layer (loose files and pack members alike, NCW files
// included). Stateless; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tone/tone_info.hpp"
#include "sample_loader/loading/sample_data.hpp"
#include "tl/expected.hpp"

namespace velmora::sample_loader::loading {

inline constexpr std::string_view kDecodeTarget = "velmora::sample_loader::decode";
inline constexpr std::string_view kAttachTarget = "velmora::sample_loader::attach";
inline constexpr std::uint64_t kMaxSampleFileBytes = 104857600;  // 100 MiB
inline constexpr std::uint32_t kMaxSampleSeconds = 60;

/// An error with its outermost message and an optional cause.
struct DecodeError {
  std::string message;
  std::string cause;
  /// "message: cause", or the message alone.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

template <typename T>
using DecodeResult = tl::expected<T, DecodeError>;

/// Where the sample's samples.json entry lives when it is not its own folder and stem.
struct MetaOverride {
  std::filesystem::path folder;
  std::string name;
  bool operator==(const MetaOverride&) const = default;
};

/// What decoding needs from outside: the audio library root (tone folders in the table may be
/// relative to it) and the per-tone table that gives layer gains and pans.
struct DecodeContext {
  std::filesystem::path audio_root;
  const tone::ToneInfoTable* tones = &tone::TONE_INFO_TABLE;
};

/// Sample formats a decoder can hand over.
enum class PcmFormat : std::uint8_t { U8, S8, U16, S16, U24, S24, U32, S32, F32, F64 };

/// One decoded buffer: planar channels of raw integer values (signed, in their own range) or
/// floats, by `format`.
struct PcmBuffer {
  PcmFormat format = PcmFormat::F32;
  std::vector<std::vector<double>> planes;
};

/// Appends a buffer to the left/right lists: S16 x 2^-15, S24 x 2^-23, S32 x 2^-31, F32 as it is
/// (non-finite values become 0). Channel 0 goes left, channel 1 right, further ones are ignored.
/// Other formats fail with "Unsupported audio buffer format".
DecodeResult<void> append_decoded_buffer(const PcmBuffer& buffer, std::vector<float>& left,
                                         std::vector<float>& right);

/// Shortens both channels to `n` frames with a 5 ms linear fade-out ending at frame n - 1.
void cut_with_fade(std::vector<float>& left, std::vector<float>& right, std::uint64_t n, std::uint32_t rate);
void cut_with_fade(FrameBuffer& left, FrameBuffer& right, std::uint64_t n, std::uint32_t rate);

/// A copy of the record whose (resolved) instrument folder contains `folder` most deeply.
std::optional<tone::ToneInfo> tone_info_for_folder(const std::filesystem::path& folder,
                                                        const DecodeContext& context = {});

/// Converts a frame position from the file rate to the stored rate, rounding halves up and
/// saturating at 2^32 - 1.
std::uint32_t scale_position(std::uint64_t position, std::uint32_t file_rate, std::uint32_t stored_rate);

DecodeResult<DecodedSample> decode_sample_file(const std::filesystem::path& path, std::uint8_t root_note,
                                               const std::optional<MetaOverride>& meta_override,
                                               const DecodeOptions& options, const DecodeContext& context = {});

/// While one lives on a thread, the float frames that 16-bit storage decodes into are kept from
/// file to file on that thread instead of being allocated for each file; they are released when
/// the thread's last scope ends. Without one, each 16-bit decode frees its frames before it returns.
class DecodeScratchScope {
 public:
  DecodeScratchScope();
  ~DecodeScratchScope();
  DecodeScratchScope(const DecodeScratchScope&) = delete;
  DecodeScratchScope& operator=(const DecodeScratchScope&) = delete;
};

/// Bytes of scratch frames the calling thread keeps now.
std::size_t decode_scratch_bytes();

/// The calling thread's decode options ({no target, false} until set) and a scoped setter.
const DecodeOptions& thread_decode_options();
class ScopedThreadDecodeOptions {
 public:
  explicit ScopedThreadDecodeOptions(const DecodeOptions& options);
  ~ScopedThreadDecodeOptions();
  ScopedThreadDecodeOptions(const ScopedThreadDecodeOptions&) = delete;
  ScopedThreadDecodeOptions& operator=(const ScopedThreadDecodeOptions&) = delete;

 private:
  DecodeOptions previous_;
};

/// `decode_sample_file` with the calling thread's decode options.
DecodeResult<DecodedSample> decode_sample_with_thread_options(const std::filesystem::path& path,
                                                              const std::optional<MetaOverride>& meta_override,
                                                              std::uint8_t root_note,
                                                              const DecodeContext& context = {});

}  // namespace velmora::sample_loader::loading
