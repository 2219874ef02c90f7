/*
 * Checks how noise clips are named, loaded, cached and put into a slot. The loading test writes
 * real audio files to a temporary folder and tells them apart by length and level. Its steps build
 * on each other: later ones reuse clips cached by earlier ones. The resampling and delay helpers
 * are tested on plain lists.
 */
#include "sample_loader/loading/noise_sample.hpp"

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

TEST(NoiseClipName, FromPresetKeys) {
  struct Case {
    NoiseSettings s;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{"  ", "white", false}, std::nullopt},
      {{"  ", "white", true}, "048_C3_white"},
      {{"", "pink", true}, "048_C3_pink"},
      {{" my noise ", "pink", false}, "my noise"},
  };
  for (const auto& c : cases) EXPECT_EQ(noise_clip_name(c.s), c.name);
  EXPECT_EQ(noise_root_note("048_C3_pink"), 48);
  EXPECT_EQ(noise_root_note("060_C4_air"), 60);
  // A name that ends after the note is accepted too.
  EXPECT_EQ(noise_root_note("061_Cs4"), 61);
  EXPECT_EQ(noise_root_note("060_D4_x"), 48);
  EXPECT_EQ(noise_root_note("wind"), 48);
}

TEST(NoiseClipLoad, RulesAndCache) {
  TempDir dir;
  // The cache outlives a single test, so it is emptied before anything is loaded.
  clear_noise_cache();
  const fs::path f = dir.path() / "_samples";
  auto l = sine(4800, 100.0, 48000), r = std::vector<float>(4800, 0.5f);
  ASSERT_TRUE(write_audio(f / "060_C4_air.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, interleave(l, r)));
  // Only ten samples long, so the length check below shows which of the two files was read.
  ASSERT_TRUE(write_audio(f / "060_C4_air.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, std::vector<float>(10, 0.0f)));
  ASSERT_TRUE(write_audio(f / "048_C3_pink.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 24000, std::vector<float>(100, 0.1f)));
  write_text(f / "broken.wav", "not audio");
  auto air = load_noise_clip(f, "060_C4_air", 48000.3f);
  ASSERT_TRUE(air);
  EXPECT_EQ(air->root_note, 60);
  ASSERT_EQ(air->samples->size(), 4800u);  // the wav wins; 48000.3 Hz is not resampled
  EXPECT_NEAR((*air->samples)[10], (l[10] + 0.5f) / 2, 1e-6);
  EXPECT_EQ(load_noise_clip(f, "060_C4_air", 48000.0f), air);  // cached
  auto pink = load_noise_clip(f, "048_C3_pink", 48000.0f);
  ASSERT_TRUE(pink);
  // Doubling the rate turns 100 samples into 200, and the default clip's gain lifts 0.1 to 0.4.
  EXPECT_EQ(pink->samples->size(), 200u);
  EXPECT_NEAR((*pink->samples)[50], 0.4f, 1e-6);
  // Discards earlier log lines, so the emptiness check covers only the refused and missing names.
  capture().take();
  for (const char* bad : {"../x", "a/b", "missing"}) EXPECT_FALSE(load_noise_clip(f, bad, 48000.0f));
  EXPECT_FALSE(load_noise_clip(f, std::string(129, 'a'), 48000.0f));
  EXPECT_TRUE(capture().take().empty());
  EXPECT_FALSE(load_noise_clip(f, "broken", 48000.0f));
  EXPECT_EQ(lines_with(capture().take(), "[noise] could not load clip 'broken': probe: ").size(), 1u);

  std::shared_mutex lock;
  NoiseHandle current;
  sync_noise_sample({&lock, &current}, f, {"060_C4_air", "white", false}, 48000.0f);
  // Pointer equality shows the slot received the cached clip, not a second decode.
  EXPECT_EQ(current, air);
  // With no custom name and no key tracking there is no clip to play.
  sync_noise_sample({&lock, &current}, f, {"", "white", false}, 48000.0f);
  EXPECT_FALSE(current);
}

TEST(NoiseClipLoad, ResampleAndMp3Delay) {
  EXPECT_EQ(resample_linear({0, 1, 2, 3}, 2, 1), (std::vector<float>{0, 2}));
  // The last position is 3.5, beyond the final sample, so 3 is repeated.
  EXPECT_EQ(resample_linear({0, 1, 2, 3}, 1, 2), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
  EXPECT_EQ(strip_mp3_delay(std::vector<float>(1000), true).size(), 1000u);
  EXPECT_EQ(strip_mp3_delay(std::vector<float>(2000), true).size(), 895u);
  EXPECT_TRUE(is_mp3_extension("MP3"));
  EXPECT_FALSE(is_mp3_extension("mp4"));
}

}  // namespace
}  // namespace velmora::sample_loader::loading
