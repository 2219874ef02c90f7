#include "synth/fx_units.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

std::vector<std::size_t> lengths(const Freeverb& r) {
  std::vector<std::size_t> out;
  for (const auto& c : r.combs) out.push_back(c.buffer.size());
  for (const auto& a : r.allpasses) out.push_back(a.buffer.size());
  return out;
}

TEST(SynthFreeverb, LengthsByRateAndSpread) {
  struct Case {
    float rate;
    int spread;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {44100, 23, {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640, 579, 464, 364, 248}},
      {48000, 0, {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760, 605, 480, 371, 244}},
      {48000, 23, {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785, 630, 505, 396, 269}},
  };
  for (const auto& c : cases) EXPECT_EQ(lengths(freeverb_new(c.rate, c.spread)), c.expected) << c.rate;
}

TEST(SynthFreeverb, ImpulseAndClear) {
  Freeverb r = freeverb_new(44100.0f, 0);
  std::vector<float> out;
  for (int i = 0; i <= 1116; ++i) out.push_back(freeverb_tick(r, i == 0 ? 1.0f : 0.0f));
  for (int i = 0; i < 1116; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[1116], 0.125f);
  r.clear();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(freeverb_tick(r, 0.0f), 0.0f);
  r.set_decay(1e9f);
  for (const auto& c : r.combs) EXPECT_EQ(c.feedback, 0.98f);
}

}  // namespace
}  // namespace velmora::synth
