/*
 * Checks the model slot and its loading helpers with fake models whose output is easy to predict.
 * The slot tests drive whole blocks through process and then read the public fields for fade
 * position, gains and the clip flag. The last test covers the name tables, the test phrase and
 * calibration with and without a cabinet.
 */
#include "fx/nam.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/fake_nam.hpp"
#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// Sized so that the 512-frame blocks used below go through in one piece.
NamSlot make_slot() {
  NamSlot s;
  s.prepare(512);
  return s;
}

TEST(FxNamSlot, PassThroughWithoutModel) {
  NamSlot s = make_slot();
  auto x = testing::stereo_sine(300, 48000, 256, 0.5, 0.2);
  auto y = x;
  s.process(y.data(), y.size());
  EXPECT_EQ(y, x);
}

TEST(FxNamSlot, FirstModelFadesInOverTenBlocks) {
  NamSlot s = make_slot();
  s.set_model(std::make_unique<testing::FakeNam>(1.0f), 0.0f, 1.0f);
  EXPECT_EQ(s.xfade_len, 4800u);
  int blocks = 0;
  while (s.xfade_pos < s.xfade_len) {
    std::vector<float> blk(2 * 512, 0.1f);
    s.process(blk.data(), blk.size());
    ++blocks;
  }
  // 4800 / 512 is 9.375, so the fade ends inside the tenth block.
  EXPECT_EQ(blocks, 10);
}

TEST(FxNamSlot, DcBlockerAndClipFlag) {
  NamSlot s = make_slot();
  s.set_model(std::make_unique<testing::FakeNam>(0.0f, 0.5f), 0.0f, 1.0f);
  // Skips the fade so that the model is heard at full weight from the first frame.
  s.xfade_pos = s.xfade_len;
  std::vector<float> blk(2 * 512, 0.0f);
  s.process(blk.data(), blk.size());
  // Index 2 is the left sample of the second frame, where a constant 0.5 has decayed by one step.
  EXPECT_NEAR(blk[2], 0.5f * s.dc_coeff, 1e-6);
  for (int i = 0; i < 40; ++i) {
    std::fill(blk.begin(), blk.end(), 0.0f);
    s.process(blk.data(), blk.size());
  }
  EXPECT_LT(std::fabs(blk.back()), 0.01f);
  EXPECT_FALSE(s.clip);
  std::fill(blk.begin(), blk.end(), 1.5f);
  s.process(blk.data(), blk.size());
  EXPECT_TRUE(s.clip);
}

TEST(FxNamSlot, SetModelGainsAndRateChange) {
  NamSlot s = make_slot();
  // Both values lie outside the limits: -80 dB is held at -60, and 5000 at 1000.
  s.set_model(std::make_unique<testing::FakeNam>(), -80.0f, 5000.0f);
  EXPECT_NEAR(s.input_trim, std::pow(10.0f, -3.0f), 1e-7);
  EXPECT_EQ(s.output_gain, 1000.0f);
  // An unusable trim and a negative gain both fall back to 1.
  s.set_model(std::make_unique<testing::FakeNam>(), NAN, -1.0f);
  EXPECT_EQ(s.prev_output_gain, 1000.0f);
  EXPECT_EQ(s.output_gain, 1.0f);
  EXPECT_EQ(s.input_trim, 1.0f);
  s.set_sample_rate(96000);
  EXPECT_EQ(s.xfade_pos, s.xfade_len);
  EXPECT_NEAR(s.dc_coeff, 1.0f - 50.265484f / 96000.0f, 1e-7);
  // Two loads filled both places, so both pointers come back non-null.
  auto [a, b] = s.unload();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(s.output_gain_db(), 0.0f);
}

TEST(FxNamLoading, TablesAndCalibration) {
  EXPECT_NEAR(*nam_builtin_output_gain_db("09_Metal_80s.nam"), -9.49f, 1e-5);
  EXPECT_NEAR(*nam_builtin_output_gain_db("01_Clean.nam"), 8.57f, 1e-5);
  // The table lookup is case-sensitive, unlike the trim rule below.
  EXPECT_FALSE(nam_builtin_output_gain_db("09_metal_80s.nam"));
  EXPECT_EQ(nam_default_input_trim_db("My BASS amp.nam"), 0.0f);
  EXPECT_EQ(nam_default_input_trim_db("lead.nam"), -24.0f);

  const auto& sig = nam_test_signal();
  ASSERT_EQ(sig.size(), 211200u);
  EXPECT_NEAR(testing::peak_of(sig), 0.456f, 1e-3);
  double sum = 0;
  for (float v : sig) sum += double(v) * v;
  EXPECT_NEAR(10.0 * std::log10(sum / double(sig.size())), -22.4, 0.05) << "RMS level of the phrase";

  testing::FakeNam half(0.5f), silent(0.0f);
  auto d = nam_calibrate(half, sig, 0.0f, {});
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 6.02f, 0.02f);
  EXPECT_FALSE(nam_calibrate(silent, sig, 0.0f, {}));
  // A single sample of 1 convolves to the same signal, leaving only the fixed 10 dB drop to make
  // up.
  std::vector<float> cab = {1.0f};
  auto with_cab = nam_calibrate(half, sig, 0.0f, cab);
  EXPECT_NEAR(*with_cab, 16.02f, 0.02f) << "the cabinet's -10 dB is part of the calibration";
}

}  // namespace
}  // namespace velmora::fx
