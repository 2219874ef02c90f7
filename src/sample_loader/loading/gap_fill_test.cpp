/*
 * Exercises gap rendering by calling `handle_gap_request` directly on the test's own thread, and
 * only the last test starts the real one. `GapRig` holds a library with hand-written plans,
 * `tone_sample` fills its note table, and a fake or real shifter decides whether a render takes
 * the linear fallback. Results are read back from the note table, the plan's `requested` set and
 * the captured log lines. Tests that count log lines empty the capture first, so that only lines
 * of their own request are counted.
 */
#include "sample_loader/loading/gap_fill.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/thread.hpp"
#include "sample_loader/loading/loading_test_support.hpp"
#include "sample_loader/sample_metadata.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

// Fails every call, which forces the linear fallback, and counts the calls so that a test can tell
// whether a second request rendered again.
class FailingShifter final : public platform::pitch_shift::PitchShifter {
 public:
  std::string_view backend_name() const override { return "fake"; }
  bool process(std::span<const float>, std::span<float>, std::uint32_t, std::uint32_t, double) override {
    ++calls;
    return false;
  }
  int calls = 0;
};

// Builds a mono 220 Hz tone whose level blocks decide the time ratio. With `decaying`, each 50 ms
// block (2400 frames) falls by a factor of e^-0.8, about 7 dB, so only the first two blocks stay
// within 10 dB of the loudest. At 48000 frames that is 2 of 20 and counts as decaying; without the
// decay all 20 are level and the sound counts as sustained.
SampleHandle tone_sample(std::size_t frames, bool decaying, std::uint8_t root, std::string name) {
  auto s = std::make_shared<DecodedSample>();
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float env = decaying ? std::exp(-static_cast<float>(i) / 3000.0f) : 1.0f;
    v[i] = 0.5f * env * std::sin(2.0f * static_cast<float>(M_PI) * 220.0f * i / 48000.0f);
  }
  auto e = sample_metadata::rms_envelope(v, {}, 48000);
  s->rms_blocks = e.blocks;
  s->left = to_i16_samples(v);
  s->sample_rate = 48000;
  s->root_note = root;
  s->gain = 0.5f;
  s->name = std::move(name);
  return s;
}

struct GapRig {
  SampleLibrary lib;
  Tone tone = Tone::dynamic(300);
  // Writes a plan entry directly, bypassing the planner, so a test can pick any target and source;
  // the shift is derived from them, e.g. 60 from 63 gives -3.
  void plan(std::uint64_t layer, std::uint8_t target, std::uint8_t source) {
    lib.gap_plans[tone].layers[layer][target] =
        GapNote{layer, target, source, static_cast<std::int8_t>(target - source)};
  }
};

TEST(GapFillRender, TimeRatioRule) {
  EXPECT_DOUBLE_EQ(gap_time_ratio({1, 1, 1, 1}, 12), 1.0);                 // sustained
  // 0.1 lies 20 dB below the loudest block, so only one block of four is loud enough and the ratio
  // becomes 2^(-12/48), about 0.84.
  EXPECT_NEAR(gap_time_ratio({1, 0.1f, 0.1f, 0.1f}, 12), std::pow(2.0, -0.25), 1e-12);
  EXPECT_NEAR(gap_time_ratio({1, 1, 1}, -12), std::pow(2.0, 0.25), 1e-12);  // too short to judge
  // 2^(96/48) would be 4 and is held at 2; an empty envelope must not be taken for a sustained
  // sound.
  EXPECT_DOUBLE_EQ(gap_time_ratio({}, -96), 2.0);
}

TEST(GapFillRender, LinearFallbackLengthsAndValues) {
  const std::vector<float> x{0, 1, 2, 3};
  // The step is 2, so round(4 / 2) = 2 frames are read, at positions 0 and 2.
  EXPECT_EQ(linear_pitch_shift(x, 12), (std::vector<float>{0, 2}));
  const auto down = linear_pitch_shift(x, -12);
  // With a step of 0.5 the eighth frame reads position 3.5, past the last input frame, and repeats
  // that frame's value.
  EXPECT_EQ(down, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
  // round(1 / 4) is 0, which the minimum length raises to 1.
  EXPECT_EQ(linear_pitch_shift({5}, 24).size(), 1u);
}

TEST(GapFillRender, FallbackRenderServesSharingLayers) {
  GapRig rig;
  auto src = tone_sample(4800, true, 63, "Piano/063_D#4.wav");
  auto other = tone_sample(4800, true, 63, "Piano/other.wav");
  // Layers 0 to 2 hold the very same handle while layer 3 holds a different sample at the same
  // note: sharing goes by sample identity, not by note number.
  for (std::uint64_t l = 0; l < 3; ++l) rig.lib.tone_tables[rig.tone].layers[l][63] = src;
  rig.lib.tone_tables[rig.tone].layers[3][63] = other;
  for (std::uint64_t l = 0; l < 4; ++l) rig.plan(l, 60, 63);
  FailingShifter shifter;
  capture().take();
  handle_gap_request(rig.lib, {1, rig.tone, 60}, shifter);
  const auto& t = rig.lib.tone_tables[rig.tone].layers;
  ASSERT_TRUE(t[1].count(60));
  const auto made = t[1].at(60);
  EXPECT_EQ(made->name, "Piano/063_D#4.wav_gen-3");
  // The fallback resamples by 2^(-3/12) without the time ratio.
  EXPECT_EQ(made->length(), static_cast<std::size_t>(std::llround(4800 / std::pow(2.0, -0.25))));
  // Comparing handles shows that the layers share one render rather than holding equal copies.
  for (std::uint64_t l : {0u, 2u}) EXPECT_EQ(t[l].at(60), made);
  EXPECT_FALSE(t[3].count(60));
  // Only the layers served along with the request are marked here; the requesting layer 1 is not
  // in the set.
  EXPECT_EQ(rig.lib.gap_plans[rig.tone].requested, (std::set<std::pair<std::uint64_t, std::uint8_t>>{{0, 60}, {2, 60}}));
  EXPECT_EQ(made->left.kind, SampleData::Kind::I16);
  EXPECT_FLOAT_EQ(made->gain, 0.5f);
  EXPECT_EQ(made->root_note, 60);
  EXPECT_FALSE(made->loop_start.has_value());
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "layers=[1, 0, 2] (no voice started)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "generated note 60 (-3 st from 63) for 3 layer(s) via linear in").size(), 1u);
  // Present already: nothing renders again.
  handle_gap_request(rig.lib, {0, rig.tone, 60}, shifter);
  // Layer 0 received its note through sharing, so its own request must find it in the table and
  // leave the shifter alone.
  EXPECT_EQ(shifter.calls, 1);
}

TEST(GapFillRender, ShiftedRenderLengthAndNames) {
  GapRig rig;
  auto piano = tone_sample(48000, true, 60, "Piano/060_C4.wav");
  auto organ = tone_sample(48000, false, 60, "Organ/060_C4.wav");
  rig.lib.tone_tables[rig.tone].layers[0][60] = piano;
  rig.lib.tone_tables[rig.tone].layers[1][60] = organ;
  rig.plan(0, 72, 60);
  rig.plan(1, 63, 60);
  auto shifter = platform::pitch_shift::make_offline_shifter();
  handle_gap_request(rig.lib, {0, rig.tone, 72}, *shifter);
  handle_gap_request(rig.lib, {1, rig.tone, 63}, *shifter);
  const auto up = rig.lib.tone_tables[rig.tone].layers[0].at(72);
  EXPECT_EQ(up->name, "Piano/060_C4.wav_gen+12");
  // The piano decays, so an octave up is shortened by 2^(-12/48): 48000 frames become 40363.
  EXPECT_EQ(up->length(), static_cast<std::size_t>(std::llround(48000 * std::pow(2.0, -0.25))));
  const auto kept = rig.lib.tone_tables[rig.tone].layers[1].at(63);
  // The organ is sustained, so its ratio is 1 and the length stays the same despite the shift of
  // 3.
  EXPECT_EQ(kept->length(), 48000u);
  EXPECT_LT(kept->hammer_start, 48000u);
}

TEST(GapFillRender, DiscardsWhenTheToneChangedMeanwhile) {
  // A shifter that unloads the tone while it renders stands in for the loader thread.
  struct UnloadingShifter final : platform::pitch_shift::PitchShifter {
    SampleLibrary* lib = nullptr;
    Tone tone;
    std::string_view backend_name() const override { return "fake"; }
    bool process(std::span<const float>, std::span<float>, std::uint32_t, std::uint32_t, double) override {
      // Taking the library lock exclusively in the middle of a render also proves that the caller
      // does not hold it; otherwise this would deadlock.
      std::unique_lock g(lib->lock);
      std::vector<SampleHandle> released;
      unload_tone(*lib, tone, released);
      // Failing here sends the request on to the linear fallback, so a finished render exists and
      // has to be dropped because the tone is gone.
      return false;
    }
  };
  GapRig rig;
  rig.lib.tone_tables[rig.tone].layers[0][60] = tone_sample(4800, true, 60, "P/060.wav");
  rig.plan(0, 63, 60);
  UnloadingShifter shifter;
  shifter.lib = &rig.lib;
  shifter.tone = rig.tone;
  capture().take();
  handle_gap_request(rig.lib, {0, rig.tone, 63}, shifter);
  EXPECT_EQ(lines_with(capture().take(), "gap-fill render DISCARDED tone=Dynamic(300) target=63").size(), 1u);
  // Inserting must not bring the unloaded tone's table back; `count` is used because `operator[]`
  // would create the entry itself.
  EXPECT_FALSE(rig.lib.tone_tables.count(rig.tone));
}

TEST(GapFillRender, ThreadServesUntilChannelCloses) {
  auto lib = std::make_shared<SampleLibrary>();
  capture().take();
  auto sys = start_gap_fill(lib, std::make_unique<FailingShifter>());
  ASSERT_TRUE(sys.has_value());
  (void)sys->requests.send({9, Tone::dynamic(1), 60});  // out of range: dropped silently
  // Replacing the only sender closes the channel, which ends the thread's loop. This has to come
  // before `join`, which would otherwise wait forever.
  sys->requests = core::Sender<GapFillRequest>{};
  sys->thread.join();
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[gap-fill] worker thread started (backend: fake, lazy)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[gap-fill] worker thread shutting down").size(), 1u);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
