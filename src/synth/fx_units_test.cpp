/*
 * Checks the reverb's line lengths, its impulse response and clearing, and that processing in runs
 * matches ticking exactly. The last test drives two identical reverbs with the same signal, one by
 * each method, and then compares both output and internal state.
 */
#include "synth/fx_units.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

// Combs first, then all-passes, the order in which the expected lists are written.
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
  // The shortest comb returns the impulse after 1116 samples, divided by 8. Each all-pass still
  // reads zero and so flips the sign; four flips cancel, leaving +0.125.
  EXPECT_FLOAT_EQ(out[1116], 0.125f);
  r.clear();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(freeverb_tick(r, 0.0f), 0.0f);
  // So long a decay puts the unclamped feedback almost at 1, so the cap decides the value.
  r.set_decay(1e9f);
  for (const auto& c : r.combs) EXPECT_EQ(c.feedback, 0.98f);
}

// The run form gives the tick form's samples bit for bit: runs shorter and longer than the
// shortest all-pass and comb, in place and not, with the release tails' damping, a decay change
// and silence that the flush-to-zero rule turns into exact zeros.
TEST(SynthFreeverb, RunsEqualTicks) {
  for (float rate : {44100.0f, 48000.0f}) {
    for (int spread : {0, 23}) {
      Freeverb a = freeverb_new(rate, spread), b = freeverb_new(rate, spread);
      for (Freeverb* r : {&a, &b}) {
        r->set_decay(3.5f);
        for (auto& c : r->combs) {
          c.damp1 = 0.58f;
          c.damp2 = 0.42f;
        }
      }
      std::vector<float> in(30000);
      std::uint64_t s = 0x9E3779B97F4A7C15ULL;
      for (std::size_t i = 0; i < in.size(); ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The shift leaves 53 bits, and dividing by 2^53 and subtracting 0.5 gives noise between
        // about -0.5 and 0.5. The input is silent from sample 12000 on.
        in[i] = i < 12000 ? static_cast<float>(static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) : 0.0f;
      }
      std::vector<float> ticked(in.size()), run(in.size());
      const std::size_t lengths[] = {1, 7, 128, 243, 300, 1500, 4000};
      std::size_t done = 0;
      for (std::size_t k = 0; done < in.size(); ++k) {
        const std::size_t m = std::min(lengths[k % 7], in.size() - done);
        for (std::size_t i = done; i < done + m; ++i) ticked[i] = freeverb_tick(a, in[i]);
        // There are seven sizes, an odd number, so a size that was run in place in one cycle is
        // run out of place in the next.
        if (k % 2 == 0) {
          freeverb_process(b, in.data() + done, run.data() + done, m);
        } else {
          std::copy(in.begin() + done, in.begin() + done + m, run.begin() + done);
          freeverb_process(b, run.data() + done, run.data() + done, m);
        }
        done += m;
        // By now 21 blocks, 18537 samples, are done, so the decay changes inside the silent tail.
        if (k == 20) {
          a.set_decay(0.5f);
          b.set_decay(0.5f);
        }
      }
      ASSERT_EQ(run, ticked) << rate << " " << spread;
      // State is compared as well, since a difference could still be waiting in a buffer without
      // having reached the output.
      for (std::size_t c = 0; c < 8; ++c) {
        EXPECT_EQ(a.combs[c].position, b.combs[c].position);
        EXPECT_EQ(a.combs[c].filter_store, b.combs[c].filter_store);
        EXPECT_EQ(a.combs[c].buffer, b.combs[c].buffer);
      }
      for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(a.allpasses[c].buffer, b.allpasses[c].buffer);
    }
  }
}

}  // namespace
}  // namespace velmora::synth
