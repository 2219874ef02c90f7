#include "synth/offline_render.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

TEST(SynthOfflineRender, DeterministicAndReleased) {
  SynthParams p;
  p.analog = 0.5f;
  p.amp_release = 0.05f;
  const std::uint8_t notes[] = {48, 55};
  OfflineRenderOptions o;
  o.hold_seconds = 0.2f;
  o.tail_seconds = 0.2f;
  const auto a = render_synth_chord(p, notes, o);
  EXPECT_EQ(a, render_synth_chord(p, notes, o));
  ASSERT_EQ(a.size(), 2u * 19200u);
  float tail = 0.0f;
  o.with_chain = false;
  const auto dry = render_synth_chord(p, notes, o);
  for (std::size_t i = dry.size() - 2000; i < dry.size(); ++i) tail = std::max(tail, std::fabs(dry[i]));
  EXPECT_EQ(tail, 0.0f);  // the voices have ended after their release
}

TEST(SynthOfflineRender, UncheckedRecordsStaySafe) {
  // The loudness render takes records as received; non-finite values must not break it.
  SynthParams p;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p.osc1_detune = nan;
  p.filter_cutoff = nan;
  p.chorus_depth = nan;
  p.chorus_enabled = true;
  p.modfx_mode = ModFxMode::Flanger;
  p.noise_level = nan;
  const std::uint8_t notes[] = {60};
  OfflineRenderOptions o;
  o.hold_seconds = 0.05f;
  for (float s : render_synth_chord(p, notes, o)) ASSERT_TRUE(std::isfinite(s));
}

}  // namespace
}  // namespace velmora::synth
