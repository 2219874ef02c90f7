#include "sample_loader/loading/level_envelope.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "sample_loader/sample_metadata.hpp"

namespace velmora::sample_loader::loading {
namespace {

// The envelope summed chunk by chunk while the planes grow must equal the one-pass envelope bit for
// bit, whatever the chunk sizes, rates, lengths and channel layout.
TEST(LevelEnvelope, MatchesTheOnePassEnvelopeBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    bool stereo;
    std::size_t chunk;
  };
  const Case cases[] = {
      {48000, 96000, true, 4096},    // whole groups and a tail of whole blocks
      {48000, 96000, false, 4096},   // mono
      {44100, 100003, true, 1000},   // 2205-frame blocks, short last block
      {44100, 19000, true, 100000},  // one chunk holding everything
      {8000, 3201, false, 7},        // tiny chunks, 400-frame blocks
      {96000, 4800 * 8 * 2 + 1, true, 4096},
      {48000, 1, true, 1},           // a single frame
      {10, 50, true, 3},             // 1-frame blocks (rate * 0.05 rounds to 1)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
    std::vector<float> l(c.frames), r(c.stereo ? c.frames : 0);
    for (auto& x : l) x = value(rng);
    for (auto& x : r) x = value(rng);
    const auto expected = sample_metadata::rms_envelope(l, r, c.rate).blocks;
    for (auto kernel : {LevelEnvelope::Kernel::Fastest, LevelEnvelope::Kernel::Portable}) {
      SCOPED_TRACE(kernel == LevelEnvelope::Kernel::Fastest ? "fastest kernel" : "portable kernel");
      LevelEnvelope env(c.rate, kernel);
      for (std::size_t at = 0; at < c.frames; at += c.chunk) {
        const std::size_t end = std::min(c.frames, at + c.chunk);
        env.advance(std::span<const float>(l.data(), end), c.stereo ? std::span<const float>(r.data(), end)
                                                                   : std::span<const float>());
      }
      const auto got = env.finish(l, r);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
  }
}

// Summed from windows of one group of blocks each (the frames from where the summed frames end),
// the envelope is the one of the whole planes.
TEST(LevelEnvelope, WindowsOfOneGroupGiveTheWholePlanesEnvelope) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const auto& [rate, frames, stereo] : {std::tuple{48000u, std::size_t{96000}, true},
                                             std::tuple{44100u, std::size_t{40001}, false},
                                             std::tuple{48000u, std::size_t{100}, true}}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(frames) + " frames");
    std::vector<float> l(frames), r(stereo ? frames : 0);
    for (auto& x : l) x = value(rng);
    for (auto& x : r) x = value(rng);
    const auto expected = sample_metadata::rms_envelope(l, r, rate).blocks;
    LevelEnvelope env(rate);
    const std::size_t group = env.group_frames();
    ASSERT_GT(group, 0u);
    std::size_t first = 0;
    for (; first + group <= frames; first += group) {
      env.advance(std::span<const float>(l.data() + first, group),
                  stereo ? std::span<const float>(r.data() + first, group) : std::span<const float>(), first);
    }
    const auto got = env.finish(std::span<const float>(l.data() + first, frames - first),
                                stereo ? std::span<const float>(r.data() + first, frames - first)
                                       : std::span<const float>(),
                                first);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
  }
}

// Equal channels give the same levels as the mono frames, so a sample found to be dual mono after
// its decode keeps the envelope summed as stereo.
TEST(LevelEnvelope, DualMonoGivesTheMonoLevelsAndNoFramesGiveNone) {
  std::vector<float> l(50000);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<float>(std::sin(i * 0.013)) * 0.7f;
  LevelEnvelope stereo(48000);
  const auto a = stereo.finish(l, l);
  const auto b = sample_metadata::rms_envelope(l, {}, 48000).blocks;
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  EXPECT_TRUE(LevelEnvelope(48000).finish({}, {}).empty());
  EXPECT_TRUE(LevelEnvelope(0).finish(l, {}).empty());
}

}  // namespace
}  // namespace velmora::sample_loader::loading
