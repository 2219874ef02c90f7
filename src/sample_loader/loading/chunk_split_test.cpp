/*
 * Runs the splitter over generated frames and compares its planes, bit for bit, with values worked
 * out one frame at a time in scalar code. One test feeds interleaved floats and the other packed
 * 24-bit integers, and both go through the two kernels with and without window copies. The planes
 * lie inside larger buffers filled with 7.0, a value no generated sample has, so the tests can
 * choose the alignment and notice stray writes.
 */
#include "sample_loader/loading/chunk_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velmora::sample_loader::loading {
namespace {

// Comparisons go through the bit pattern because float equality would call -0 and +0 equal and a
// NaN different from itself.
std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Results copied out of the padded buffers: `left` and `right` run eight floats past the frames so
// the marker can be checked there, while the windows are exactly as long as the frames.
struct Split {
  std::vector<float> left, right, window_left, window_right;
  bool equal = false;
};

// Splits `src` into planes that start `offset` floats past a 32-byte boundary (the right plane
// `skew` floats further), with or without the window copies.
Split run(const std::vector<float>& src, std::uint32_t channels, bool stereo, bool zero, std::size_t offset,
          std::size_t skew, bool window, SplitKernel kernel) {
  const std::size_t frames = src.size() / channels;
  // Over-allocated planes filled with a marker, so a write outside the frames shows.
  std::vector<float> lbuf(frames + 64, 7.0f), rbuf(frames + 64, 7.0f);
  auto at = [](std::vector<float>& b, std::size_t off) {
    auto p = reinterpret_cast<std::uintptr_t>(b.data());
    // Floats to skip to the next 32-byte boundary: an address 16 bytes past one gives (32 - 16) &
    // 31 = 16 bytes, or 4 floats. The outer mask turns 32 into 0 for an address already on a
    // boundary. With at most 7 floats of padding and 6 of offset, the 64 spare floats also cover
    // the 8 read after the frames.
    const std::size_t pad = ((32 - (p & 31)) & 31) / sizeof(float);
    return b.data() + pad + off;
  };
  Split s;
  s.window_left.assign(frames, 7.0f);
  s.window_right.assign(frames, 7.0f);
  SplitTarget t;
  t.left = at(lbuf, offset);
  if (stereo) t.right = at(rbuf, offset + skew);
  if (window) {
    t.window_left = s.window_left.data();
    if (stereo) t.window_right = s.window_right.data();
  }
  s.equal = split_chunk(src.data(), frames, channels, zero, t, kernel);
  s.left.assign(t.left, t.left + frames + 8);
  if (stereo) s.right.assign(t.right, t.right + frames + 8);
  return s;
}

// Both kernels give the same planes, copies and dual-mono answer as a frame-by-frame reference,
// whatever the alignment of the planes, the length, the channel count and the values (zeroed
// infinities and NaNs, -0 kept, NaNs kept bit for bit where not zeroed), and write nothing past
// the frames.
TEST(ChunkSplit, BothKernelsMatchTheFrameByFrameSplit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f,
                            std::numeric_limits<float>::denorm_min()};
  struct Case {
    std::size_t frames;
    std::uint32_t channels;
    bool stereo;
    std::size_t offset, skew;
  };
  // A 256-bit register holds eight floats, so 4095 frames leave a remainder of 7, and planes of 3
  // or 7 frames do not fill one register.
  const Case cases[] = {
      {4095, 2, true, 0, 0},  {4095, 2, true, 3, 0}, {37, 2, true, 5, 0}, {7, 2, true, 1, 0},
      {1000, 2, true, 2, 1},  // planes offset differently from a boundary
      {4095, 1, false, 0, 0}, {4095, 1, false, 6, 0}, {3, 1, false, 1, 0},
      {500, 3, true, 0, 0},  // further channels dropped
      {0, 2, true, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool zero : {false, true}) {
      for (bool dual : {false, true}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " ch, offset " +
                     std::to_string(c.offset) + (zero ? ", zeroing" : "") + (dual ? ", equal channels" : ""));
        std::vector<float> src(c.frames * c.channels);
        for (std::size_t i = 0; i < c.frames; ++i) {
          for (std::uint32_t k = 0; k < c.channels; ++k) {
            // Channel k gets specials at frames 5 + k, 102 + k and so on, so they fall in
            // different frames for different channels. Channel 0 has +infinity at frame 5, channel
            // 1 has -infinity at frame 6, and channel 0 meets the sixth special at frame 490.
            src[i * c.channels + k] = (i % 97 == 5 + k) ? specials[(i / 97 + k) % 6] : value(rng);
          }
          if (dual && c.channels >= 2) src[i * c.channels + 1] = src[i * c.channels];
        }
        auto fix = [&](float v) { return zero && !std::isfinite(v) ? 0.0f : v; };
        bool expect_equal = true;
        for (std::size_t i = 0; i < c.frames && c.stereo; ++i) {
          // Equality is judged after zeroing: an infinity beside a NaN counts as equal when both
          // become +0, while +0 beside -0 does not. Mono and empty inputs leave the answer true.
          if (bits(fix(src[i * c.channels])) != bits(fix(src[i * c.channels + 1]))) expect_equal = false;
        }
        for (auto kernel : {SplitKernel::Fastest, SplitKernel::Portable}) {
          for (bool window : {true, false}) {
            SCOPED_TRACE(kernel == SplitKernel::Fastest ? "fastest" : "portable");
            const Split s = run(src, c.channels, c.stereo, zero, c.offset, c.skew, window, kernel);
            EXPECT_EQ(s.equal, expect_equal);
            for (std::size_t i = 0; i < c.frames; ++i) {
              const std::uint32_t l = bits(fix(src[i * c.channels]));
              // ASSERT ends the test at the first wrong frame, so a broken kernel does not print
              // thousands of failures.
              ASSERT_EQ(bits(s.left[i]), l) << "left frame " << i;
              if (window) {
                ASSERT_EQ(bits(s.window_left[i]), l) << "window left frame " << i;
              }
              if (!c.stereo) continue;
              const std::uint32_t r = bits(fix(src[i * c.channels + 1]));
              ASSERT_EQ(bits(s.right[i]), r) << "right frame " << i;
              if (window) {
                ASSERT_EQ(bits(s.window_right[i]), r) << "window right frame " << i;
              }
            }
            // Eight floats make one full register, so a store that rounds the last frames up to a
            // whole register is caught here.
            for (std::size_t i = c.frames; i < c.frames + 8; ++i) {
              EXPECT_EQ(s.left[i], 7.0f);
              if (c.stereo) {
                EXPECT_EQ(s.right[i], 7.0f);
              }
            }
            // Without a window nothing is copied.
            if (!window && c.frames > 0) {
              EXPECT_EQ(s.window_left[0], 7.0f);
            }
          }
        }
      }
    }
  }
}

// Packed 24-bit frames give x / 2^23 in both kernels, with the same copies and dual-mono answer,
// over the whole range, for any plane alignment and length; the source is read only within its
// own bytes (the buffer is exactly that long, so a read past it shows under the address sanitizer)
// and nothing is written past the frames.
TEST(ChunkSplit, Pcm24KernelsGiveTheScaledIntegers) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> value(-8388608, 8388607);
  const std::int32_t specials[] = {-8388608, 8388607, 0, -1, 1};
  struct Case {
    std::size_t frames;
    std::uint32_t channels;
    bool stereo;
    std::size_t offset;
  };
  // The short lengths bring the end of the source near: 10 stereo frames are 60 bytes, less than
  // two 32-byte loads, so a vector read that ignored the end would leave the buffer.
  const Case cases[] = {{4096, 2, true, 0}, {4095, 2, true, 3}, {17, 2, true, 0}, {10, 2, true, 0}, {9, 2, true, 0},
                        {4096, 1, false, 0}, {4093, 1, false, 5}, {11, 1, false, 0}, {10, 1, false, 0},
                        {300, 3, true, 1}, {0, 2, true, 0}};
  for (const auto& c : cases) {
    for (bool dual : {false, true}) {
      SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " ch, offset " +
                   std::to_string(c.offset) + (dual ? ", equal channels" : ""));
      std::vector<std::int32_t> ints(c.frames * c.channels);
      // As 53 is odd, the run of five specials starts in the left channel at index 0 and in the
      // right at index 53, so in the longer stereo cases both channels meet each special.
      for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = i % 53 < 5 ? specials[i % 53] : value(rng);
      if (dual && c.channels >= 2) {
        for (std::size_t f = 0; f < c.frames; ++f) ints[f * c.channels + 1] = ints[f * c.channels];
      }
      std::vector<std::uint8_t> packed(ints.size() * 3);
      for (std::size_t i = 0; i < ints.size(); ++i) {
        // The unsigned conversion keeps the two's complement bits, and the low three bytes go out
        // lowest first: -1 becomes FF FF FF and -8388608 becomes 00 00 80. The dropped top byte
        // only repeats the sign.
        const auto u = static_cast<std::uint32_t>(ints[i]);
        packed[3 * i] = static_cast<std::uint8_t>(u), packed[3 * i + 1] = static_cast<std::uint8_t>(u >> 8),
                   packed[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
      }
      bool expect_equal = true;
      for (std::size_t f = 0; f < c.frames && c.stereo; ++f) {
        // Comparing integers is enough, since each 24-bit value has its own exact float.
        if (ints[f * c.channels] != ints[f * c.channels + 1]) expect_equal = false;
      }
      for (auto kernel : {SplitKernel::Fastest, SplitKernel::Portable}) {
        for (bool window : {true, false}) {
          SCOPED_TRACE(kernel == SplitKernel::Fastest ? "fastest" : "portable");
          std::vector<float> lbuf(c.frames + 64, 7.0f), rbuf(c.frames + 64, 7.0f);
          std::vector<float> wl(c.frames, 7.0f), wr(c.frames, 7.0f);
          auto at = [&](std::vector<float>& b) {
            const auto p = reinterpret_cast<std::uintptr_t>(b.data());
            return b.data() + ((32 - (p & 31)) & 31) / sizeof(float) + c.offset;
          };
          SplitTarget t;
          t.left = at(lbuf);
          if (c.stereo) t.right = at(rbuf);
          if (window) {
            t.window_left = wl.data();
            if (c.stereo) t.window_right = wr.data();
          }
          // A plain array has exactly the packed size, whereas a vector may have spare capacity.
          // Empty input still gets one byte, and the copy is skipped because an empty vector's
          // `data()` may be null.
          const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[packed.size() + (packed.empty() ? 1 : 0)]);
          if (!packed.empty()) std::memcpy(exact.get(), packed.data(), packed.size());
          EXPECT_EQ(split_pcm24_chunk(exact.get(), c.frames, c.channels, t, kernel), expect_equal);
          for (std::size_t f = 0; f < c.frames; ++f) {
            // Both steps are exact: a float has 24 significant bits, enough for each value here,
            // and dividing by 2^23 only changes the exponent. Each sample therefore has one right
            // bit pattern.
            const float l = static_cast<float>(ints[f * c.channels]) / 8388608.0f;
            ASSERT_EQ(bits(t.left[f]), bits(l)) << "left frame " << f;
            if (window) ASSERT_EQ(bits(wl[f]), bits(l)) << "window left frame " << f;
            if (!c.stereo) continue;
            const float r = static_cast<float>(ints[f * c.channels + 1]) / 8388608.0f;
            ASSERT_EQ(bits(t.right[f]), bits(r)) << "right frame " << f;
            if (window) ASSERT_EQ(bits(wr[f]), bits(r)) << "window right frame " << f;
          }
          for (std::size_t f = c.frames; f < c.frames + 8; ++f) {
            EXPECT_EQ(t.left[f], 7.0f);
            if (c.stereo) EXPECT_EQ(t.right[f], 7.0f);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::sample_loader::loading
