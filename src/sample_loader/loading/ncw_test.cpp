/*
 * Builds small NCW files in memory and checks what the decoder makes of them. build lays out
 * header, block table and channel records, using pack for the bodies, so each test states only
 * widths, flags and values. The decoding tests compare samples with hand-worked results. The
 * rejection test damages one valid file in a different way per case and compares the whole error
 * text. ncw_unpack_block is also tested directly, without a file around it.
 */
#include "sample_loader/loading/ncw.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace velmora::sample_loader::loading {
namespace {

/// One channel record of a block: base, width, flags and the packed values (for width != 0).
struct ChannelRec {
  std::int32_t base = 0;
  std::int16_t width = 0;
  std::uint8_t flags = 0;
  // May stay empty for width 0, where no body is written.
  std::vector<std::int64_t> values;  // 512 values packed at |width| bits
};

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// Writes the low w bits of each value, lowest bit first, the inverse of ncw_unpack_block. Negative
// values keep their two's complement bits, so -1 at width 4 is stored as 1111. Missing values
// count as zero.
std::vector<std::uint8_t> pack(const std::vector<std::int64_t>& values, unsigned w) {
  std::vector<std::uint8_t> body(w * 64, 0);
  std::size_t bit = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    const std::uint64_t v = i < values.size() ? static_cast<std::uint64_t>(values[i]) : 0;
    for (unsigned k = 0; k < w; ++k, ++bit) {
      // The bit counter runs on across values: at width 4 the second value starts at bit 4, so a 1
      // there sets 0x10 in byte 0.
      if ((v >> k) & 1) body[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return body;
}

/// A whole file: header, block table, then blocks[b][channel].
std::vector<std::uint8_t> build(std::uint16_t channels, std::uint16_t bits, std::uint32_t frames,
                                const std::vector<std::vector<ChannelRec>>& blocks) {
  std::vector<std::uint8_t> f(120, 0);
  // One of the two accepted magic values, low byte first.
  const std::uint8_t magic[8] = {0x01, 0xA8, 0x9E, 0xD6, 0x30, 0x01, 0x00, 0x00};
  std::memcpy(f.data(), magic, 8);
  put16(f, 8, channels);
  put16(f, 10, bits);
  put32(f, 12, 48000);
  put32(f, 16, frames);
  // Room for one entry more than there are blocks, because the decoder subtracts one when it
  // counts them. One block gives a data offset of 120 + 8 = 128.
  const std::uint32_t bto = 120, dof = bto + 4 * static_cast<std::uint32_t>(blocks.size() + 1);
  put32(f, 20, bto);
  put32(f, 24, dof);
  f.resize(dof, 0);
  std::vector<std::uint8_t> data;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // Entries count from the start of the data area, not from the start of the file.
    put32(f, bto + 4 * b, static_cast<std::uint32_t>(data.size()));
    for (const auto& ch : blocks[b]) {
      std::vector<std::uint8_t> h(16, 0);
      put32(h, 0, 0x3E9A0C16u);
      put32(h, 4, static_cast<std::uint32_t>(ch.base));
      put16(h, 8, static_cast<std::uint16_t>(ch.width));
      h[10] = ch.flags;
      data.insert(data.end(), h.begin(), h.end());
      if (ch.width != 0) {
        auto body = pack(ch.values, static_cast<unsigned>(ch.width < 0 ? -ch.width : ch.width));
        data.insert(data.end(), body.begin(), body.end());
      }
    }
  }
  // The extra last entry holds the total data size; the decoder counts it but does not read it.
  put32(f, bto + 4 * blocks.size(), static_cast<std::uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A record without a body, whose 512 values all equal the base.
ChannelRec flat(std::int32_t base) { return ChannelRec{base, 0, 0, {}}; }

TEST(NcwDecode, DecodesWidthKinds) {
  // Width 0: all values the base.
  auto a = decode_ncw(build(1, 16, 512, {{flat(1000)}}));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_EQ(a->channels.size(), 1u);
  ASSERT_EQ(a->channels[0].size(), 512u);
  for (float v : a->channels[0]) ASSERT_FLOAT_EQ(v, 1000.0f / 32768.0f);
  EXPECT_EQ(a->sample_rate, 48000u);

  // Width 4 deltas 1, 1, -1, ...: base, base+1, base+2, base+1.
  std::vector<std::int64_t> deltas(512, 0);
  deltas[0] = 1, deltas[1] = 1, deltas[2] = -1;
  auto d = decode_ncw(build(1, 16, 512, {{ChannelRec{100, 4, 0, deltas}}}));
  ASSERT_TRUE(d.has_value()) << d.error();
  const float s = 1.0f / 32768.0f;
  EXPECT_FLOAT_EQ(d->channels[0][0], 100 * s);
  EXPECT_FLOAT_EQ(d->channels[0][1], 101 * s);
  EXPECT_FLOAT_EQ(d->channels[0][2], 102 * s);
  EXPECT_FLOAT_EQ(d->channels[0][3], 101 * s);
  // The remaining differences are zero, so the value reached at index 3 holds to the end.
  EXPECT_FLOAT_EQ(d->channels[0][511], 101 * s);

  // Width -16: absolute signed values, the base ignored.
  std::vector<std::int64_t> abs(512);
  // The largest product is 511 * 37 = 18907, so each value fits in 16 signed bits.
  for (int i = 0; i < 512; ++i) abs[i] = (i % 2 ? -1 : 1) * (i * 37 % 32767);
  auto n = decode_ncw(build(1, 16, 512, {{ChannelRec{9999, -16, 0, abs}}}));
  ASSERT_TRUE(n.has_value()) << n.error();
  for (int i = 0; i < 512; ++i) ASSERT_FLOAT_EQ(n->channels[0][i], abs[i] * s) << i;
}

TEST(NcwDecode, MidSideAndFloatAndMultiBlock) {
  // Only the first record carries the flag, which shows that one is enough for the block. Sum and
  // difference of 10 and 4 are 14 and 6, scaled by 128 for 8 bits.
  auto ms = decode_ncw(build(2, 8, 512, {{ChannelRec{10, 0, 1, {}}, flat(4)}}));
  ASSERT_TRUE(ms.has_value()) << ms.error();
  EXPECT_FLOAT_EQ(ms->channels[0][0], 14.0f / 128.0f);
  EXPECT_FLOAT_EQ(ms->channels[1][0], 6.0f / 128.0f);

  float f = -0.25f;
  std::int32_t bitsv;
  // The float's bits serve as the base of a width 0 record, so every frame carries the same
  // pattern.
  std::memcpy(&bitsv, &f, 4);
  auto fl = decode_ncw(build(1, 32, 512, {{ChannelRec{bitsv, 0, 2, {}}}}));
  ASSERT_TRUE(fl.has_value()) << fl.error();
  EXPECT_FLOAT_EQ(fl->channels[0][7], -0.25f);

  // 513 frames need two blocks; the output is cut to 513. Six channels decode.
  std::vector<ChannelRec> six(6, flat(1));
  auto m = decode_ncw(build(6, 24, 513, {six, six}));
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->channels.size(), 6u);
  EXPECT_EQ(m->channels[5].size(), 513u);
}

TEST(NcwDecode, Rejections) {
  // 144 bytes in all: 120 of header, 8 of table and one 16-byte record starting at byte 128. The
  // cases below rely on these positions.
  auto good = build(1, 16, 512, {{flat(0)}});
  // Each change works on its own copy, so the cases do not affect one another.
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // Each case passes the checks that come before the one it aims at. For example, 513 frames need
  // two blocks but the table describes one, and width 40 asks for 40 * 64 = 2560 body bytes that
  // are not there. The entry 0xFFFFFFF0 tests that adding the data offset does not wrap back into
  // the file.
  const Case cases[] = {
      {"short", std::vector<std::uint8_t>(119, 0), "file is too small to be an NCW file (119 bytes)"},
      {"magic", with([](auto& b) { b[0] = 0xAB; }),
       "not a loose NCW file (magic 0xaba89ed630010000); encrypted NCW containers are not supported "
       "and never will be"},
      {"channels", with([](auto& b) { put16(b, 8, 7); }), "unsupported NCW channel count: 7"},
      {"bits", with([](auto& b) { put16(b, 10, 12); }), "unsupported NCW bits per sample: 12"},
      {"rate", with([](auto& b) { put32(b, 12, 0); }), "NCW header declares a zero sample rate"},
      {"frames0", with([](auto& b) { put32(b, 16, 0); }), "NCW header declares zero samples"},
      {"long", with([](auto& b) { put32(b, 16, 16000001); }), "NCW file is too long: 16000001 frames (cap 16000000)"},
      {"table", with([](auto& b) { put32(b, 20, 100); }), "truncated or inconsistent NCW block table (offsets 100/128)"},
      {"count", with([](auto& b) { put32(b, 16, 513); }),
       "NCW block table describes 1 blocks but the header declares 513 samples"},
      {"bad block magic", with([](auto& b) { b[128] = 0; }), "bad NCW block magic 0x000c9a3e at byte 128"},
      {"entry past end", with([](auto& b) { put32(b, 120, 0xFFFFFFF0u); }), "truncated NCW file"},
      {"body past end", with([](auto& b) { put16(b, 128 + 8, 40); }), "truncated NCW sample data"},
      {"float on 24", build(1, 24, 512, {{ChannelRec{0, 0, 2, {}}}}), "NCW float flag on a 24-bit file"},
  };
  for (const auto& c : cases) {
    auto r = decode_ncw(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The exact text is compared, so rewording a decoder message means changing this table too.
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

TEST(NcwUnpack, SignExtendsAndStopsAtBodyEnd) {
  std::vector<std::uint8_t> body{0xFF, 0x0F};  // 4-bit values: -1, -1, -1, 0
  auto v = ncw_unpack_block(body, 4);
  EXPECT_EQ(v, (std::vector<std::int64_t>{-1, -1, -1, 0}));
  // 4096 bytes are exactly 512 values of 64 bits, the width that skips the sign-extension step.
  std::vector<std::uint8_t> big(64 * 64, 0xFF);
  auto w = ncw_unpack_block(big, 64);
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w[0], -1);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
