#pragma once
// Reader of the plain (unencrypted) NCW block-compressed PCM format. Every read position is
// checked against the buffer length first, so damaged or hostile files fail with a message and
// never read outside the bytes given.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace velmora::sample_loader::loading {

inline constexpr std::size_t kNcwHeaderBytes = 120;
inline constexpr std::uint32_t kNcwMaxFrames = 16000000;
inline constexpr std::size_t kNcwBlockFrames = 512;

struct NcwHeader {
  std::uint64_t magic = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
  std::uint32_t block_table_offset = 0;
  std::uint32_t data_offset = 0;
};

struct NcwAudio {
  std::vector<std::vector<float>> channels;  ///< one list per header channel, equal lengths
  std::uint32_t sample_rate = 0;
};

/// True for the two magic values of the plain form.
bool is_ncw_magic(std::uint64_t magic);

/// Reads the header fields (no checks); none when fewer than 120 bytes are given.
std::optional<NcwHeader> read_ncw_header(std::span<const std::uint8_t> bytes);

/// Unpacks up to 512 values of `width` bits (1..64), least significant bit first, sign-extended
/// for widths below 64. Fewer values come back when the body runs out.
std::vector<std::int64_t> ncw_unpack_block(std::span<const std::uint8_t> body, unsigned width);

core::Result<NcwAudio> decode_ncw(std::span<const std::uint8_t> bytes);

}  // namespace velmora::sample_loader::loading
