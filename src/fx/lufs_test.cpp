/*
 * Checks both loudness meters. The short-term meter is compared with libebur128 on tones, noise
 * and a level step, then its fill count and reset are tested to the exact frame. The module meter
 * is driven block by block with a plain gain standing for the module, in the order a host has to
 * follow: arm, measure the input, alter the block, take a capture step.
 */
#include "fx/lufs.hpp"

#include <cmath>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// Returns the short-term loudness at the end of the signal, which covers its last 3 seconds.
double oracle_short_term(const std::vector<float>& x, unsigned rate) {
  ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_S);
  ebur128_add_frames_float(st, x.data(), x.size() / 2);
  double v = 0;
  ebur128_loudness_shortterm(st, &v);
  ebur128_destroy(&st);
  return v;
}

float ours(const std::vector<float>& x, float rate) {
  LufsMeter m(rate);
  // Odd-sized pieces so the block boundaries do not line up with anything.
  for (std::size_t i = 0; i < x.size(); i += 2 * 997) m.push(x.data() + i, std::min<std::size_t>(2 * 997, x.size() - i));
  // The fallback lies far from any expected level, so a window that never filled fails the
  // comparison.
  return m.short_term().value_or(-999.0f);
}

TEST(FxLufs, ShortTermMatchesReferenceMeter) {
  struct Case {
    const char* name;
    std::vector<float> signal;
    unsigned rate;
  };
  // Both lengths run a little past 3 seconds, so the ring has wrapped and begun to drop old frames
  // when it is read.
  const std::size_t n48 = 48000 * 3 + 4800, n44 = 44100 * 3 + 100;
  std::vector<float> stepped = testing::stereo_sine(1000, 48000, n48, 0.1);
  // The step comes at frame 74400 of 148800, so the final window holds 69600 quiet and 74400 loud
  // frames.
  for (std::size_t i = stepped.size() / 2; i < stepped.size(); ++i) stepped[i] *= 5.0f;  // +14 dB half way
  std::vector<Case> cases = {
      {"997 Hz full scale", testing::stereo_sine(997, 48000, n48, 1.0), 48000},
      {"1 kHz -20 dBFS", testing::stereo_sine(1000, 48000, n48, 0.1), 48000},
      {"100 Hz", testing::stereo_sine(100, 48000, n48, 0.5), 48000},
      {"8 kHz left only", testing::stereo_sine(8000, 48000, n48, 0.5, 0.0), 48000},
      {"1 kHz at 44.1 kHz", testing::stereo_sine(1000, 44100, n44, 0.3), 44100},
      {"pink noise", testing::pink_noise(n48, 0.5), 48000},
      {"stepped level", stepped, 48000},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ours(c.signal, float(c.rate)), oracle_short_term(c.signal, c.rate), 0.05) << c.name;
  }
  // An absolute check beside the relative ones: a full-scale 997 Hz sine on both channels reads 0
  // LUFS.
  EXPECT_NEAR(ours(cases[0].signal, 48000), 0.0, 0.1);
}

TEST(FxLufs, WindowFillAndReset) {
  LufsMeter m(48000);
  ASSERT_EQ(m.window_frames(), 144000u);
  std::vector<float> zeros(2 * 1000, 0.0f);
  // Brings the count to 143000 frames; the next push adds 999, leaving it one short of 144000.
  for (int i = 0; i < 143; ++i) m.push(zeros.data(), zeros.size());
  EXPECT_FALSE(m.short_term());
  m.push(zeros.data(), zeros.size() - 1);  // odd count: one frame short of the window
  std::vector<float> one(2, 0.0f);
  m.push(one.data(), 1);  // half a frame: ignored
  EXPECT_FALSE(m.short_term());
  m.push(one.data(), 2);
  ASSERT_TRUE(m.short_term());
  // Silence has zero mean power, which reads as the fixed floor instead of a logarithm of zero.
  EXPECT_EQ(*m.short_term(), -120.0f);
  m.reset();
  EXPECT_FALSE(m.short_term()) << "a reset window has no loudness until it is full again";
}

TEST(FxModuleMeter, CaptureMatchesLoudnessDifference) {
  struct Case {
    double gain;  // what the "module" does to the level
    double input_amp;
    CaptureStep::Kind kind;
    float db;
  };
  // The result is input minus output, so halving the level gives +6.02 dB. A gain of 100 would
  // give -40 dB and is held at -24.
  const Case cases[] = {
      {1.0, 0.3, CaptureStep::Kind::Done, 0.0f},
      {0.5, 0.3, CaptureStep::Kind::Done, 6.02f},
      {100.0, 0.01, CaptureStep::Kind::Done, -24.0f},
      {1.0, 0.0001, CaptureStep::Kind::Failed, 0.0f},  // below -70 LUFS
  };
  for (const auto& c : cases) {
    ModuleMeter m;
    m.arm();
    auto x = testing::stereo_sine(997, 48000, 48000, c.input_amp);
    CaptureStep st;
    std::size_t frames = 0;
    // The signal is 375 blocks of 256 samples exactly, so the slice below never runs past the end.
    for (std::size_t i = 0; i < x.size() && st.kind == CaptureStep::Kind::Pending; i += 256) {
      std::vector<float> blk(x.begin() + i, x.begin() + i + 256);
      // Must see the block before the gain is applied and before capture_step, which uses up its
      // verdict.
      m.measure_input(blk.data(), blk.size());
      for (auto& v : blk) v = static_cast<float>(v * c.gain);
      st = m.capture_step(blk.data(), blk.size());
      frames += 128;
    }
    EXPECT_EQ(st.kind, c.kind) << c.gain;
    if (c.kind == CaptureStep::Kind::Done) {
      EXPECT_NEAR(st.db, c.db, 0.05) << c.gain;
    }
    // The capture ends on a block boundary: 162 blocks of 128 frames make 20736, the first
    // multiple to reach 20640.
    EXPECT_GE(frames, 20640u);  // 430 ms at 48 kHz
    EXPECT_EQ(m.armed, 0);
  }
}

}  // namespace
}  // namespace velmora::fx
