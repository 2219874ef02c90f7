#include "fx/chorus.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// The ensemble's output for a fixed input and settings, recorded from the unit before its lines
// were spaced apart in memory and its per-block constants were hoisted out of the tick: the first
// 1024 frames (lines shortening from 8192 cells) and frames 10240..12287 (lines at their resting
// 256). Every change since is meant to keep the same arithmetic, so the tolerance only allows for
// the last bits of the 64-bit network.
TEST(FxChorus, MatchesTheRecordedOutput) {
  const auto recorded = testing::read_f32(std::string(VELMORA_TESTDATA_DIR) + "/chorus_reference.f32");
  ASSERT_EQ(recorded.size(), 2u * 3072u);
  Chorus ch(48000.0f);
  ch.speed = 0.4;
  ch.depth = 0.6;
  ch.dry_wet = 0.5;
  ch.regen = 0.3;
  auto buf = testing::reference_stimulus(12288);
  for (std::size_t f = 0; f < 12288; f += 128) ch.process(buf.data() + 2 * f, 256);
  std::vector<float> got = testing::frames_of(buf, 0, 1024);
  const auto tail = testing::frames_of(buf, 10240, 12288);
  got.insert(got.end(), tail.begin(), tail.end());
  EXPECT_LE(testing::max_abs_diff(got, recorded), 1e-6);
}

// A reset clears every line and state: silence after it comes out as exact silence.
TEST(FxChorus, ResetClearsEveryLine) {
  Chorus ch(48000.0f);
  ch.speed = 0.3;
  auto buf = testing::reference_stimulus(4096);
  ch.process(buf.data(), buf.size());
  ch.reset(48000.0f);
  std::vector<float> silence(2 * 4096, 0.0f);
  ch.process(silence.data(), silence.size());
  for (float s : silence) ASSERT_EQ(s, 0.0f);
}

}  // namespace
}  // namespace velmora::fx
