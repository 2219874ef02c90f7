/*
 * Checks the loudness and timbre measurements on synthesised WAV files whose level, attack and
 * decay are known in advance. Each file-based test builds instrument folders in a TempDir, puts an
 * instrument.json beside the samples, runs the measurement and reads the JSON back. The remaining
 * tests feed numbers straight into the gain, band and score functions to pin limits and NaN
 * handling.
 */
#include "sample_loader/loading/loudness_timbre.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

nlohmann::json read_json(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

// env maps the time in seconds to an amplitude. Float WAV keeps the samples free of 16-bit
// rounding. A failed ASSERT leaves only this helper, not the calling test.
void write_tone(const fs::path& p, std::size_t frames, double hz, const std::function<double(double)>& env) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    v[i] = static_cast<float>(env(t) * std::sin(2.0 * M_PI * hz * t));
  }
  ASSERT_TRUE(write_audio(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, v));
}

TEST(AnalysisLoudness, GainForLevel) {
  // -60 and -100 would need gains of 42 and 82 and hit the upper limit of 30; 10 would need -28
  // and hits the lower limit of -20.
  const std::pair<double, float> cases[] = {{-24.0, 6.0f}, {-60.0, 30.0f}, {-1.0, -17.0f}, {-100.0, 30.0f}, {10.0, -20.0f}};
  for (const auto& [level, gain] : cases) EXPECT_FLOAT_EQ(loudness_gain_for_level(level), gain) << level;
  EXPECT_EQ(rms_dbfs({}), -100.0);
  EXPECT_EQ(rms_dbfs(std::vector<float>(10, 0.0f)), -100.0);
  EXPECT_NEAR(rms_dbfs(std::vector<float>(10, 0.5f)), 20 * std::log10(0.5), 1e-9);
}

TEST(AnalysisLoudness, MeasuresTheMiddleReferenceAndStoresTheGain) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = root / "keys" / "Soft";
  // A sine's RMS is its amplitude divided by the square root of 2, so the peak is raised by that
  // factor: about 0.0631 * 1.414 = 0.089.
  const double amp = std::pow(10.0, -24.0 / 20.0) * std::sqrt(2.0);
  for (int i = 0; i < 7; ++i) {
    const double a = i == 3 ? amp : 0.9;  // only the reference (index 3 of 7) sits at -24 dBFS RMS
    // 24000 frames are the full 500 ms that the loudness probe reads at 48000 Hz.
    write_tone(folder / fmt::format("{:03}_C_dyn1.wav", 40 + i), 24000, 1000.0, [a](double) { return a; });
  }
  // If this file were counted, the middle of 8 candidates would be index 4, a tone at 0.9, and the
  // gain would come out negative.
  write_tone(folder / "046_C_dyn2.wav", 24000, 1000.0, [](double) { return 0.9; });  // not the loudest layer
  write_text(folder / "instrument.json", R"({"behavior": {"gain": 0}, "type": "piano"})");
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  // The folder must equal the path relative to root, or the measured gain wouldn't reach this
  // entry.
  recs[tone::Tone::dynamic(5)].folder = "keys/Soft";
  table.replace_all(recs);
  auto g = measure_loudness_gain(root, folder, table);
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_NEAR(*g, 6.0f, 0.02f);
  const auto doc = read_json(folder / "instrument.json");
  EXPECT_EQ(doc["behavior"]["gainAnalyzed"], true);
  EXPECT_NEAR(doc["behavior"]["gain"].get<double>(), 6.0, 0.02);
  EXPECT_NEAR(tone::tone_main_gain_db(tone::Tone::dynamic(5), table), *g, 1e-6);
  EXPECT_EQ(collect_reference_candidates(folder).size(), 7u);
}

TEST(AnalysisLoudness, SilenceShortOrUnreadableWritesNoGain) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each case stops at a different check: level, excerpt length, decoding, and an empty candidate
  // list.
  const Case cases[] = {
      {"silent", [](const fs::path& f) { write_tone(f / "060_C_dyn1.wav", 24000, 100.0, [](double) { return 0.0; }); }},
      {"short", [](const fs::path& f) { write_tone(f / "060_C_dyn1.wav", 400, 100.0, [](double) { return 0.5; }); }},
      {"junk", [](const fs::path& f) { write_text(f / "060_C_dyn1.wav", "not audio at all"); }},
      {"empty", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    c.make(folder);
    // The behavior object is present, so a gain stored by mistake would show up as changed text.
    const std::string before = R"({"behavior": {}})";
    write_text(folder / "instrument.json", before);
    EXPECT_FALSE(measure_loudness_gain(dir.path(), folder).has_value()) << c.name;
    std::ifstream in(folder / "instrument.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << c.name;
  }
}

TEST(AnalysisTimbre, PluckedAndSustainedSounds) {
  TempDir dir;
  const fs::path organ = dir.path() / "Organ", pluck = dir.path() / "Pluck";
  // A ramp of 400 ms followed by a held level gives a slow attack, which keeps the pluckiness low.
  write_tone(organ / "060_C4_dyn1.wav", 120000, 261.63, [](double t) { return 0.5 * std::min(t / 0.4, 1.0); });
  // The peak comes after about 3 ms. Over the next 1200 ms exp(-4t) falls by about 42 dB, beyond
  // the 24 dB at which the decay term is full.
  write_tone(pluck / "095_B6_dyn1.wav", 120000, 1975.53,
             [](double t) { return 0.5 * std::min(t / 0.003, 1.0) * std::exp(-t * 4.0); });
  // The sidecar has to exist beforehand, because the analysis edits it and fails if it can't be
  // read.
  for (const auto& f : {organ, pluck}) write_text(f / "instrument.json", "{}");
  auto o = timbre_analysis(organ);
  auto p = timbre_analysis(pluck);
  ASSERT_TRUE(o && p);
  EXPECT_LT(o->pluckiness, 20.0f);
  EXPECT_NEAR(p->pluckiness, 91.0f, 6.0f);
  EXPECT_EQ(o->samples, 1u);
  const auto doc = read_json(pluck / "instrument.json");
  EXPECT_EQ(doc["timbre"]["version"], 2);
  EXPECT_EQ(doc["timbre"]["samples"], 1);
  EXPECT_TRUE(doc["timbre"].contains("hfRatio"));

  // A folder without usable samples still gets a timbre of zeros.
  const fs::path none = dir.path() / "None";
  write_text(none / "instrument.json", "{}");
  auto z = timbre_analysis(none);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(read_json(none / "instrument.json")["timbre"]["samples"], 0);
}

TEST(AnalysisTimbre, BandsAndCandidatePositions) {
  EXPECT_EQ(brightness_band(43.0f), 2);
  EXPECT_EQ(brightness_band(29.99f), 0);
  EXPECT_EQ(brightness_band(63.0f), 3);
  // A centroid at the fundamental and no high content give brightness 0. The 1 ms attack scores
  // fully and the missing decay scores 0, so pluckiness is half of 100.
  const auto flat = timbre_scores({1.0f, 0.0f, 1.0f, 0.0f}, 1);
  EXPECT_FLOAT_EQ(flat.brightness, 0.0f);
  EXPECT_FLOAT_EQ(flat.pluckiness, 50.0f);
  // Each NaN feature contributes 0 instead of spreading into the score.
  const auto nan = timbre_scores({NAN, NAN, NAN, NAN}, 0);
  EXPECT_FLOAT_EQ(nan.brightness, 0.0f);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
