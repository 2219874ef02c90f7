/*
 * Runs the trim merge on a temporary folder of generated WAV files and checks both what it prints
 * and what it leaves in samples.json. The single test takes that file through three states in
 * order: absent, cut off, and valid with entries of different kinds. The WAV files written at the
 * start serve the later runs too.
 */
#include "tools/tailprobe/trim_merge.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools::tailprobe {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::read_text;
using testing::TempFolder;
using testing::tone;
using testing::write_mono;
using testing::write_text;
constexpr int kRate = 48000;

TEST(TailprobeTrims, MergesIntoExistingSamplesJson) {
  TempFolder dir;
  std::vector<float> late(480, 0.0f);
  const auto body = tone(kRate, 0.5, 440.0, 0.5, [](double t) { return std::exp(-20.0 * t); });
  late.insert(late.end(), body.begin(), body.end());
  write_mono(dir / "060_a.wav", late, kRate);                              // start trim 480
  write_mono(dir / "062_a.wav", tone(kRate, 0.5, 440.0, 0.5), kRate);      // cut while loud
  write_mono(dir / "064_a.wav", tone(kRate, 0.5, 440.0, 0.5, [](double t) { return std::exp(-30.0 * t); }), kRate);
  // This has the same leading silence as 060_a, yet neither it nor 064_a is listed in
  // samples.json, and the final text holds no entry for either.
  write_mono(dir / "066_a_rel.wav", late, kRate);

  merge_trims(dir.path(), false);  // no samples.json: nothing written
  EXPECT_FALSE(fs::exists(dir / "samples.json"));

  // The outer object is never closed, so parsing fails. An rfind from position 0 that returns 0
  // means the message starts with the prefix, whatever parser text follows.
  write_text(dir / "samples.json", "{\"060_a\": {\"end_trim\": 7},");
  const auto bad = capture([&] { merge_trims(dir.path(), false); });
  EXPECT_EQ(bad.err.rfind(fmt::format("  [parse fail] {}: ", dir.path().string()), 0), 0u) << bad.err;

  // 062_a holds a number and 068_a null instead of an object: each becomes an object holding only
  // "calc" and is not counted as merged.
  write_mono(dir / "068_a.wav", tone(kRate, 0.5, 440.0, 0.5), kRate);  // cut while loud
  write_text(dir / "samples.json", R"({"060_a": {"end_trim": 7}, "062_a": 5, "068_a": null})");
  const auto c = capture([&] { merge_trims(dir.path(), false); });
  EXPECT_EQ(c.out, fmt::format("  {}: merged 1 start/end trim(s)\n", dir.path().string()));
  EXPECT_EQ(read_text(dir / "samples.json"),
            "{\n  \"060_a\": {\n    \"calc\": \"w\",\n    \"end_trim\": 7,\n    \"start_trim\": 480\n  },\n"
            "  \"062_a\": {\n    \"calc\": \"w\"\n  },\n  \"068_a\": {\n    \"calc\": \"w\"\n  },\n"
            "  \"calc\": \"w\"\n}");
}

}  // namespace
}  // namespace velmora::tools::tailprobe
