#pragma once
// The records that carry audio from the decoder to the voices. A DecodedSample is built once,
// never changed, and shared by reference count between the sample store and sounding voices.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sample_loader/loading/sample_memory.hpp"

namespace velmora::sample_loader::loading {

/// One channel's frames: 32-bit floats (full scale -1..1) or 16-bit integers times `scale`.
/// An empty F32 channel stands for a missing channel (the right channel of a mono sample).
struct SampleData {
  enum class Kind : std::uint8_t { F32, I16 };
  Kind kind = Kind::F32;
  FrameBuffer f32;
  FrameBuffer16 i16;
  float scale = 1.0f;

  static SampleData from_f32(FrameBuffer frames) {
    SampleData d;
    d.f32 = std::move(frames);
    return d;
  }
  /// A copy of `frames` into sample memory.
  static SampleData from_f32(const std::vector<float>& frames) {
    SampleData d;
    d.f32.assign(frames.begin(), frames.end());
    return d;
  }
  std::size_t size() const { return kind == Kind::F32 ? f32.size() : i16.size(); }
  bool empty() const { return size() == 0; }
  float at(std::size_t i) const { return kind == Kind::F32 ? f32[i] : static_cast<float>(i16[i]) * scale; }
  /// Memory of the frames: 4 bytes per F32 frame, 2 per I16 frame.
  std::uint64_t bytes() const { return kind == Kind::F32 ? f32.size() * 4ull : i16.size() * 2ull; }
  /// All frames as floats (a copy for I16).
  std::vector<float> to_f32() const;
};

enum class CrossfadeShape : std::uint8_t { Linear, EqualPower };

/// How the voice engine lets a looped sample decay while it loops.
struct ExtendSettings {
  float loop_decay_db = 0.0f;  ///< dB per loop pass; finite and below 0
  float loop_lpf_hz = 0.0f;    ///< per-pass low-pass cut-off, or 0 for none
  std::array<std::pair<float, float>, 6> loop_dips{};  ///< (centre Hz, depth dB per pass)
  std::uint8_t dip_count = 0;
  bool operator==(const ExtendSettings&) const = default;
};

struct DecodedSample {
  std::string name;  ///< "<folder>/<file name>"
  SampleData left;
  SampleData right;
  std::uint32_t sample_rate = 0;
  std::uint32_t start_trim = 0;
  std::optional<std::uint32_t> loop_start;
  std::optional<std::uint32_t> loop_end;  ///< exclusive
  std::optional<std::uint32_t> loop_crossfade;
  CrossfadeShape loop_crossfade_shape = CrossfadeShape::Linear;
  std::optional<std::uint32_t> release_point;
  bool release_fade = false;
  float gain = 1.0f;
  float pan = 0.0f;
  std::int32_t tune_cents = 0;
  std::uint32_t hammer_start = 0;
  std::uint8_t root_note = 60;
  std::optional<ExtendSettings> extend;
  std::vector<float> rms_blocks;
  float first_block_rms = 0.0f;

  std::size_t length() const { return left.size(); }
  /// Bytes held by both channels.
  std::uint64_t bytes() const { return left.bytes() + right.bytes(); }
};

using SampleHandle = std::shared_ptr<const DecodedSample>;

/// How a tone's files are stored; decoding reads only the first two fields.
struct DecodeOptions {
  std::optional<std::uint32_t> downsample_to;
  bool store_i16 = false;
  std::uint64_t bytes_after = 0;
  bool needs_confirm = false;
  bool operator==(const DecodeOptions&) const = default;
};

/// Converts a float channel to 16-bit: louder-than-full-scale channels are normalised to their
/// peak and `scale` restores the level; non-finite frames become 0.
SampleData to_i16_samples(std::span<const float> frames);
inline SampleData to_i16_samples(const std::vector<float>& frames) { return to_i16_samples(std::span<const float>(frames)); }

/// Zero-crossing hammer start: the crossing of `left` nearest to `centre` (earlier first at equal
/// distance, searching at most `max_back` frames back), else `centre` held below the length.
/// Lengths below 2 give 0.
std::uint32_t zero_crossing_near(std::span<const float> left, std::uint64_t centre, std::uint64_t max_back);
inline std::uint32_t zero_crossing_near(const std::vector<float>& left, std::uint64_t centre, std::uint64_t max_back) {
  return zero_crossing_near(std::span<const float>(left), centre, max_back);
}

}  // namespace velmora::sample_loader::loading
