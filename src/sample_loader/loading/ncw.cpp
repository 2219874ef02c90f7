/*
 * Turns block-compressed PCM bytes into one float list per channel. decode_ncw reads the header
 * through read_ncw_header, checks its fields, then follows the block table to each block, where
 * the channel records stand back to back. ncw_unpack_block expands a record's packed body into
 * integers. Stereo and float handling wait until all records of a block are read, because they
 * need the combined flags and both channels. The result is cut to the header's frame count at the
 * end.
 */
#include "sample_loader/loading/ncw.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace velmora::sample_loader::loading {
namespace {

constexpr std::uint64_t kMagicA = 0x130D69EA801ull;
constexpr std::uint64_t kMagicB = 0x131D69EA801ull;
constexpr std::uint32_t kBlockMagic = 0x3E9A0C16u;
constexpr std::size_t kChannelHeaderBytes = 16;

// Bytes are put together one by one, so neither the host's byte order nor the alignment of p
// matters. The caller must have checked the length.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift; a top byte of 0x80 or more shifted by 24 as an int
  // would reach the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

}  // namespace

bool is_ncw_magic(std::uint64_t magic) { return magic == kMagicA || magic == kMagicB; }

std::optional<NcwHeader> read_ncw_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kNcwHeaderBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  NcwHeader h;
  h.magic = le64(p);
  h.channels = le16(p + 8);
  h.bits = le16(p + 10);
  h.sample_rate = le32(p + 12);
  h.frames = le32(p + 16);
  h.block_table_offset = le32(p + 20);
  h.data_offset = le32(p + 24);
  return h;
}

std::vector<std::int64_t> ncw_unpack_block(std::span<const std::uint8_t> body, unsigned width) {
  std::vector<std::int64_t> out;
  // An unusable width gives an empty list, which also keeps the shifts below in range.
  if (width < 1 || width > 64) return out;
  out.reserve(kNcwBlockFrames);
  // The accumulator needs room for up to 64 + 7 bits.
  unsigned __int128 acc = 0;
  unsigned bits = 0;
  std::size_t pos = 0;
  // The shift is done in 128 bits because width may be 64, and shifting a 64-bit value by 64 is
  // undefined.
  const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << width) - 1;
  for (std::size_t i = 0; i < kNcwBlockFrames; ++i) {
    while (bits < width) {
      // Leftover bits too few for a whole value are dropped.
      if (pos >= body.size()) return out;
      acc |= static_cast<unsigned __int128>(body[pos++]) << bits;
      bits += 8;
    }
    const auto raw = static_cast<std::uint64_t>(acc & mask);
    acc >>= width;
    bits -= width;
    std::int64_t v;
    if (width < 64) {
      const std::uint64_t sign = std::uint64_t{1} << (width - 1);
      // Flipping the sign bit and subtracting it extends the sign. At width 4, raw 0xF becomes 0xF
      // ^ 8 = 7, then 7 - 8 = -1.
      v = static_cast<std::int64_t>((raw ^ sign) - sign);
    } else {
      v = static_cast<std::int64_t>(raw);
    }
    out.push_back(v);
  }
  return out;
}

core::Result<NcwAudio> decode_ncw(std::span<const std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  if (len < kNcwHeaderBytes) return core::err(fmt::format("file is too small to be an NCW file ({} bytes)", len));
  // The length check above guarantees a value, so the optional can be dereferenced.
  const NcwHeader h = *read_ncw_header(bytes);
  if (!is_ncw_magic(h.magic)) {
    std::uint64_t be = 0;
    // Read high byte first, so the message shows the bytes in file order.
    for (int i = 0; i < 8; ++i) be = (be << 8) | bytes[i];
    return core::err(fmt::format(
        "not a loose NCW file (magic 0x{:016x}); encrypted NCW containers are not supported and never "
        "will be",
        be));
  }
  if (h.channels < 1 || h.channels > 6) return core::err(fmt::format("unsupported NCW channel count: {}", h.channels));
  if (h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32) {
    return core::err(fmt::format("unsupported NCW bits per sample: {}", h.bits));
  }
  if (h.sample_rate == 0) return core::err("NCW header declares a zero sample rate");
  if (h.frames == 0) return core::err("NCW header declares zero samples");
  if (h.frames > kNcwMaxFrames) {
    return core::err(fmt::format("NCW file is too long: {} frames (cap {})", h.frames, kNcwMaxFrames));
  }
  const std::uint64_t bto = h.block_table_offset, dof = h.data_offset;
  // Offsets are widened to 64 bits so the sums cannot wrap. At least 8 table bytes are required,
  // which keeps the block count below from going under 1.
  if (bto < kNcwHeaderBytes || dof > len || dof < bto + 8) {
    return core::err(fmt::format("truncated or inconsistent NCW block table (offsets {}/{})", bto, dof));
  }
  // The table has one entry more than there are blocks. Offsets 120 and 128 give 8 / 4 - 1 = 1
  // block.
  const std::uint64_t blocks = (dof - bto) / 4 - 1;
  // Rounds up: 513 frames need (513 + 511) / 512 = 2 blocks. Matching this count also ties the
  // reserve below to the frame cap.
  const std::uint64_t want = (std::uint64_t{h.frames} + kNcwBlockFrames - 1) / kNcwBlockFrames;
  if (blocks != want) {
    return core::err(
        fmt::format("NCW block table describes {} blocks but the header declares {} samples", blocks, h.frames));
  }

  // Full scale for signed samples: 16 bits give 32768, so 1000 becomes 1000 / 32768.
  const float divisor = static_cast<float>(std::uint64_t{1} << (h.bits - 1));
  NcwAudio out;
  out.sample_rate = h.sample_rate;
  out.channels.assign(h.channels, {});
  for (auto& c : out.channels) c.reserve(blocks * kNcwBlockFrames);
  std::vector<std::vector<std::int64_t>> values(h.channels);
  const std::uint8_t* base = bytes.data();

  for (std::uint64_t b = 0; b < blocks; ++b) {
    if (bto + 4 * b + 4 > len) return core::err("truncated NCW file");
    std::uint64_t at = dof + le32(base + bto + 4 * b);
    // Flags are gathered over all records of the block, so a flag set on one channel applies to
    // every channel.
    std::uint8_t flags_or = 0;
    for (std::uint16_t c = 0; c < h.channels; ++c) {
      // Testing at > len first keeps the unsigned subtraction from wrapping.
      if (at > len || len - at < 4) return core::err("truncated NCW file");
      const std::uint32_t magic = le32(base + at);
      if (magic != kBlockMagic) {
        const std::uint32_t be = (std::uint32_t{base[at]} << 24) | (std::uint32_t{base[at + 1]} << 16) |
                                 (std::uint32_t{base[at + 2]} << 8) | base[at + 3];
        return core::err(fmt::format("bad NCW block magic 0x{:08x} at byte {}", be, at));
      }
      if (len - at < 12) return core::err("truncated NCW file");
      const auto block_base = static_cast<std::int32_t>(le32(base + at + 4));
      const auto width = static_cast<std::int16_t>(le16(base + at + 8));
      flags_or |= base[at + 10];
      // Widened before negation, since -32768 has no positive counterpart in 16 bits.
      const std::uint64_t abs_width = width < 0 ? static_cast<std::uint64_t>(-static_cast<std::int32_t>(width))
                                                : static_cast<std::uint64_t>(width);
      // 512 values of w bits take 512 * w / 8 = 64 * w bytes, so a width of -16 has a 1024-byte
      // body.
      const std::uint64_t body_len = abs_width * 64;
      const std::uint64_t body_at = at + kChannelHeaderBytes;
      if (body_at > len || len - body_at < body_len) return core::err("truncated NCW sample data");
      auto& v = values[c];
      // This alone completes a width 0 block, and it replaces the values left from the previous
      // block.
      v.assign(kNcwBlockFrames, block_base);
      // A positive width holds differences and a negative one holds the sample values themselves.
      // The body length was checked above, so 512 values come back and the indexing below stays in
      // range.
      if (width != 0) {
        // Widths above 64 bits carry no meaningful values; such a block is refused.
        if (abs_width > 64) return core::err(fmt::format("unsupported NCW value width: {}", width));
        auto unpacked = ncw_unpack_block(bytes.subspan(body_at, body_len), static_cast<unsigned>(abs_width));
        if (width > 0) {
          v[0] = block_base;
          for (std::size_t i = 1; i < kNcwBlockFrames; ++i) {
            // Running sum: base 100 with differences 1, 1, -1 gives 100, 101, 102, 101. The 512th
            // difference is not used. Adding as unsigned lets damaged data wrap instead of causing
            // signed overflow.
            v[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(v[i - 1]) +
                                             static_cast<std::uint64_t>(unpacked[i - 1]));
          }
        } else {
          v = std::move(unpacked);
        }
      }
      at = body_at + body_len;
    }
    const bool is_float = (flags_or & 2) != 0;
    if (is_float && h.bits != 32) return core::err(fmt::format("NCW float flag on a {}-bit file", h.bits));
    // The pair holds middle and side: 10 and 4 become 14 and 6. With any other channel count the
    // flag has no effect.
    if ((flags_or & 1) != 0 && h.channels == 2) {
      for (std::size_t i = 0; i < kNcwBlockFrames; ++i) {
        // Both values are copied first because the next two lines overwrite them.
        const auto m = static_cast<std::uint64_t>(values[0][i]), s = static_cast<std::uint64_t>(values[1][i]);
        values[0][i] = static_cast<std::int64_t>(m + s);
        values[1][i] = static_cast<std::int64_t>(m - s);
      }
    }
    for (std::uint16_t c = 0; c < h.channels; ++c) {
      auto& dst = out.channels[c];
      for (std::int64_t x : values[c]) {
        if (is_float) {
          // The low 32 bits are the float's bit pattern, not a number to scale.
          const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x));
          float f;
          std::memcpy(&f, &bits, sizeof f);
          dst.push_back(f);
        } else {
          dst.push_back(static_cast<float>(x) / divisor);
        }
      }
    }
  }
  // Blocks always yield 512 frames, so the padding of the last one is cut here: 1024 decoded
  // frames become 513.
  std::size_t n = h.frames;
  for (const auto& c : out.channels) n = std::min(n, c.size());
  for (auto& c : out.channels) c.resize(n);
  if (n == 0) return core::err("NCW file decoded to no audio");
  return out;
}

}  // namespace velmora::sample_loader::loading
