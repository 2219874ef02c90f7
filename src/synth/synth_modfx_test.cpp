/*
 * Checks the modulation nodes at two levels: the control functions at chosen depths and phases,
 * and whole nodes run sample by sample. Nodes share phase and depth through pointers, so a test
 * steers them by writing the pointed-to floats. Running nodes are prepared and then reset before
 * their output counts.
 */
#include "synth/synth_modfx.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

TEST(SynthModFxNodes, ControlValuesAtDepthAndPhase) {
  auto phase = std::make_shared<float>(0.0f);
  auto depth = std::make_shared<float>(0.0f);
  FlangerNode fl = flanger_node_new(0.0f, phase, depth);
  PhaserNode ph = phaser_node_new(0.0f, phase, depth);
  ChorusNode ch = chorus_node_new(0, phase, depth);
  EXPECT_FLOAT_EQ(flanger_control(fl), 0.001f);
  // With depth 0, m is 0.05, and 0.95 x 2 + 0.05 x 20 = 2.9.
  EXPECT_FLOAT_EQ(phaser_control(ph), 2.9f);
  for (float p : {0.0f, 0.3f, 5.7f}) {
    *phase = p;
    const auto d = chorus_control(ch);
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(d[k], 0.012f * (k + 1));
      // At depth 0 the noise can add at most 2 ms to each voice's base delay.
      EXPECT_LE(d[k], 0.012f * (k + 1) + 0.002f);
    }
  }
  *depth = 1.0f;
  *phase = 0.25f;
  EXPECT_FLOAT_EQ(flanger_control(fl), 0.01f);
  EXPECT_FLOAT_EQ(phaser_control(ph), 19.1f);
  // The right node sits a quarter cycle ahead.
  *phase = 0.0f;
  FlangerNode right = flanger_node_new(0.25f, phase, depth);
  EXPECT_FLOAT_EQ(flanger_control(right), 0.01f);
  // Phase 0 puts the sine at its midpoint: 1 + 9 x 0.5 = 5.5 ms.
  EXPECT_FLOAT_EQ(flanger_control(fl), 0.0055f);
}

TEST(SynthModFxNodes, BuffersByRateAndRepeatableResets) {
  auto phase = std::make_shared<float>(0.1f);
  auto depth = std::make_shared<float>(0.7f);
  struct Case {
    double rate;
    std::size_t flanger, chorus;
  };
  // The flanger needs about 490 samples at 48 kHz and 970 at 96 kHz, hence 512 and 1024.
  for (const Case c : {Case{48000, 512, 4096}, Case{96000, 1024, 8192}}) {
    ModFxNode f = flanger_node_new(0.0f, phase, depth);
    ModFxNode k = chorus_node_new(1, phase, depth);
    node_prepare(f, c.rate);
    node_prepare(k, c.rate);
    EXPECT_EQ(std::get<FlangerNode>(f).line.buffer.size(), c.flanger);
    EXPECT_EQ(std::get<ChorusNode>(k).line.buffer.size(), c.chorus);
  }
  for (ModFxNode node : {ModFxNode(chorus_node_new(0, phase, depth)), ModFxNode(flanger_node_new(0, phase, depth)),
                         ModFxNode(phaser_node_new(0, phase, depth))}) {
    node_prepare(node, 48000.0);
    std::vector<float> a, b;
    for (auto* out : {&a, &b}) {
      node_reset(node);
      for (int i = 0; i < 3000; ++i) out->push_back(node_tick(node, std::sin(0.01f * i)));
    }
    // Exact equality requires the reset to restore the delay line, feedback, stages and jitter
    // state alike.
    EXPECT_EQ(a, b);
  }
  // Segment lengths stay within [0.75, 1.25) of the base length.
  ModFxNode node = flanger_node_new(0, phase, depth);
  node_prepare(node, 48000.0);
  node_reset(node);
  float last_end = 0.0f;
  for (int i = 0; i < 20000; ++i) {
    node_tick(node, 0.0f);
    const auto& c = std::get<FlangerNode>(node).control;
    if (c.segment_end != last_end) {
      const float len = c.segment_end - c.segment_start;
      // The small tolerance absorbs float rounding, as the length is recovered by subtracting two
      // growing times.
      EXPECT_GE(len, 0.75f * 0.002f * 0.9999f);
      EXPECT_LT(len, 1.25f * 0.002f * 1.0001f);
      last_end = c.segment_end;
    }
  }
}

}  // namespace
}  // namespace velmora::synth
