// Renders the start-up preset "pluck 1" as a C major chord for 3 s into a WAV file and checks
// the file's peak and short-term loudness.
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "fx/lufs.hpp"
#include "presets/synth_presets.hpp"
#include "synth/offline_render.hpp"

namespace velmora::presets {
namespace {
namespace fs = std::filesystem;

// Takes one buffer through render, file and meter: the preset is read under a per-process
// temporary folder, rendered offline, written as WAV and read back, and peak and loudness are
// measured on the copy read back. Later steps need the earlier ones, so those use ASSERT, which
// leaves the test at once and skips the final folder removal.
TEST(PresetsPluckRender, CMajorChordIntoAWavFile) {
  const fs::path dir = fs::temp_directory_path() / ("velmora_pluck_render_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto pluck = read_synth_preset(dir / "synth_presets", "pluck 1", 0);
  ASSERT_TRUE(pluck) << pluck.error();

  const std::uint8_t chord[] = {60, 64, 67};
  synth::OfflineRenderOptions options;
  options.hold_seconds = 3.0f;
  const std::vector<float> samples = synth::render_synth_chord(*pluck, chord, options);
  // 3 s at 48000 Hz is 144000 frames, and two interleaved channels make 288000 floats.
  ASSERT_EQ(samples.size(), 2u * 144000u);

  const fs::path wav = dir / "pluck 1 C major.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  // Float samples survive the round trip unchanged, which the exact comparison with the render
  // below relies on; an integer format would round them.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* out = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  // The count is in frames, not single floats.
  EXPECT_EQ(sf_writef_float(out, samples.data(), 144000), 144000);
  // Closing completes the file before it is opened again for reading.
  sf_close(out);

  SF_INFO read_info{};
  SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &read_info);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(read_info.frames, 144000);
  std::vector<float> back(2 * 144000);
  EXPECT_EQ(sf_readf_float(in, back.data(), 144000), 144000);
  sf_close(in);
  EXPECT_EQ(back, samples);

  float peak = 0.0f;
  for (float s : back) peak = std::max(peak, std::fabs(s));
  // Short-term loudness covers a 3 s window, which this render just fills.
  fx::LufsMeter meter(48000.0f);
  meter.push(back.data(), back.size());
  const auto lufs = meter.short_term();
  ASSERT_TRUE(lufs.has_value());
  RecordProperty("peak", std::to_string(peak));
  RecordProperty("lufs", std::to_string(*lufs));
  EXPECT_GT(peak, 0.1f);
  // A float WAV can hold values beyond full scale, so an overshoot would show here rather than be
  // clipped.
  EXPECT_LT(peak, 1.0f);
  EXPECT_GT(*lufs, -23.0f);
  EXPECT_LT(*lufs, -14.0f);
  std::printf("pluck 1 C major: peak %.4f, short-term loudness %.2f LUFS\n", peak, *lufs);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::presets
