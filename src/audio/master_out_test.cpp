/*
 * Drives the output stage block by block through a small harness that keeps filter and fade state
 * between runs, as a stream would, and checks the volume glide, the soft clip and the quit-fade
 * wait directly. The quit-fade flags are process-wide and outlive a test, so tests that depend on
 * them set them first and lower the request afterwards.
 */
#include "audio/master_out.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fx/biquad.hpp"

namespace velmora::audio {
namespace {

// A signal at half the rate: the 15 Hz high-pass passes it at unity once its first frame is in.
std::vector<float> nyquist(std::size_t frames, float a) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = (i & 1) ? -a : a;
  return v;
}

struct Stage {
  fx::StereoBiquad hp = fx::stereo_highpass_new(15.0);
  OutputFade fade = OutputFade::for_rate(48000);
  Stage() { fx::stereo_biquad_set_sample_rate(hp, 48000.0f); }
  std::vector<float> run(std::vector<float> mix, std::size_t channels = 2, StemSender* stem = nullptr) {
    const std::size_t frames = mix.size() / 2;
    // The -9 filler lies outside the clipped range, so a device sample the stage failed to write
    // would show up.
    std::vector<float> out(frames * channels, -9.0f);
    output_stage(mix.data(), frames, hp, fade, stem, out.data(), channels);
    return out;
  }
};

TEST(MasterOut, StartFadeInRampsOverTenMilliseconds) {
  quit_fade_request().store(false);
  Stage s;
  EXPECT_EQ(s.fade.fade_in_length, 480u);
  EXPECT_FLOAT_EQ(s.fade.quit_fade_step, 1.0f / 240.0f);
  auto out = s.run(nyquist(600, 0.5f));
  EXPECT_EQ(out[0], 0.0f);
  // Frame 240 of 480 has gain 0.5, so the 0.5 input comes out near 0.25.
  EXPECT_NEAR(std::fabs(out[2 * 240]), 0.25f, 2e-3f);
  EXPECT_NEAR(std::fabs(out[2 * 500]), 0.5f, 2e-3f);
  EXPECT_EQ(s.fade.fade_gain, 1.0f);
}

TEST(MasterOut, QuitFadeSilencesWithinABlockAndAcknowledgesTheNext) {
  quit_fade_request().store(false);
  quit_fade_ack().store(false);
  Stage s;
  // 1024 frames outlast the 480-frame fade-in, so the quit fade below starts from full gain.
  s.run(nyquist(1024, 0.5f));
  quit_fade_request().store(true);
  auto out = s.run(nyquist(256, 0.5f));
  EXPECT_GT(std::fabs(out[0]), 0.4f);
  // The gain drops before each multiply, so frame 239 gets the 240th step and may keep a rounding
  // residue; from frame 240 on it is clamped to zero.
  for (std::size_t f = 240; f < 256; ++f) EXPECT_EQ(out[2 * f], 0.0f);
  EXPECT_FALSE(quit_fade_ack().load()) << "the block that reaches silence is not acknowledged";
  out = s.run(nyquist(256, 0.5f));
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(quit_fade_ack().load());
  // A stream opened afterwards stays silent and acknowledges at once.
  Stage fresh;
  quit_fade_ack().store(false);
  out = fresh.run(nyquist(64, 0.5f));
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(quit_fade_ack().load());
  quit_fade_request().store(false);
}

TEST(MasterOut, SoftClipShapesOnlyAbovePointEightNine) {
  const std::pair<float, float> cases[] = {{0.89f, 0.89f}, {1.0f, 0.9700f}, {2.0f, 0.99f}, {10.0f, 0.99f},
                                           {-2.0f, -0.99f}, {0.3f, 0.3f}};
  for (auto [in, want] : cases) EXPECT_NEAR(soft_clip(in), want, 1e-3f) << in;
  EXPECT_EQ(soft_clip(std::nanf("")), 0.0f);
  EXPECT_EQ(soft_clip(INFINITY), 0.0f);
}

TEST(MasterOut, DeviceLayoutsAndTheMasterStemSeeTheSameFrames) {
  quit_fade_request().store(false);
  Stage s;
  s.fade.fade_gain = 1.0f;  // past the fade-in
  std::vector<float> mix = {0.2f, 0.6f, std::nanf(""), 0.1f};
  auto [tx, rx] = make_stem_channel(16);
  auto mono = s.run(mix, 1, &tx);
  EXPECT_NEAR(mono[0], 0.4f, 1e-3f);
  // The NaN must be zeroed before the high-pass, whose state would otherwise carry it into later
  // frames.
  EXPECT_TRUE(std::isfinite(mono[1]));
  StemMessage m;
  ASSERT_EQ(rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Message);
  // The stem is fed after the soft clip, so its mean equals the mono sample.
  EXPECT_NEAR((m.left + m.right) / 2, mono[0], 1e-6f);
  auto six = s.run({0.2f, 0.6f}, 6);
  EXPECT_EQ(six.size(), 6u);
  for (std::size_t c = 2; c < 6; ++c) EXPECT_EQ(six[c], 0.0f);
}

TEST(MasterOut, VolumeGlideLandsExactlyOnTheTarget) {
  MasterVolume v;
  v.coeff = master_volume_coeff(48000.0f);
  v.target = 0.5f;
  std::vector<float> curve(4800);
  master_volume_curve(v, curve.data(), 240);
  // 240 frames are 5 ms at 48000, which leaves 1/e of the distance: about 0.684.
  EXPECT_NEAR(curve[239], 0.5f + 0.5f * std::exp(-1.0f), 2e-3f);  // one time constant
  master_volume_curve(v, curve.data(), 4800);
  // Exact equality holds because of the final snap, not the exponential approach.
  EXPECT_EQ(v.current, 0.5f);
}

TEST(MasterOut, QuitFadeWaitReturnsAfterEightyMillisecondsOrOnAcknowledgement) {
  core::ManualClock clock;
  int sleeps = 0;
  auto r = quit_fade_wait(clock, [&] {
    ++sleeps;
    clock.advance(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(r.acknowledged);
  EXPECT_EQ(r.waited_ns, 80000000u);
  // The deadline is tested before each sleep, so the poll at 80 ms returns without an 81st sleep.
  EXPECT_EQ(sleeps, 80);
  EXPECT_TRUE(quit_fade_request().load());

  sleeps = 0;
  r = quit_fade_wait(clock, [&] {
    // The fifth sleep acknowledges and then advances the clock, so the next poll sees 5 ms.
    if (++sleeps == 5) quit_fade_ack().store(true);
    clock.advance(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(r.acknowledged);
  EXPECT_EQ(r.waited_ns, 5000000u);
  quit_fade_request().store(false);
  quit_fade_ack().store(false);
}

}  // namespace
}  // namespace velmora::audio
