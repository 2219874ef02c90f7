#include "tools/cyclescout/loop_ladder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <cmath>

#include "tools/common/decode_audio.hpp"
#include "tools/common/fluid_fixtures.hpp"
#include "tools/cyclescout/pitch_estimate.hpp"
#include "tools/common/test_support.hpp"
#include "tools/cyclescout/seam_choice.hpp"
#include "tools/cyclescout/seamless_loop.hpp"

namespace velmora::tools::cyclescout {
namespace {

using testing::tone;
constexpr int kRate = 22050;

std::vector<float> chirp(double seconds, double f_start, double f_end) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> x(n);
  double phase = 0.3;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = f_start + (f_end - f_start) * static_cast<double>(i) / static_cast<double>(n);
    phase += 2.0 * M_PI * f / kRate;
    x[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return x;
}

TEST(CyclescoutLadder, SustainedToneLoopsOnWholePeriods) {
  const auto x = tone(kRate, 2.0, 441.0, 0.5, [](double) { return 1.0; }, {1.0, 0.3});
  const auto r = find_sustain_loop(x, kRate, 69, std::nullopt, std::nullopt, false);
  EXPECT_EQ(r.status, LoopStatus::Primary);
  ASSERT_TRUE(r.loop);
  const auto [s, e] = *r.loop;
  // A steady tone's seam is seamless as the ladder finds it, so its points stand exactly.
  const auto searched = search_loop(x, kRate, 69, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(searched.loop);
  EXPECT_EQ(*searched.loop, *r.loop);
  EXPECT_FALSE(r.crossfade);
  EXPECT_EQ((e - s) % 50, 0u);  // 441 Hz at 22050 Hz: a period of exactly 50 samples
  EXPECT_GE(e - s, static_cast<std::uint64_t>(0.25 * kRate));
  EXPECT_GT(s, x.size() * 15 / 100);
  EXPECT_GT(e, x.size() * 66 / 100);
  EXPECT_LE(e, x.size() * 95 / 100);

  // A release point bounds the end at 0.15 s before it.
  const std::uint64_t release = 38000;
  const auto bounded = find_sustain_loop(x, kRate, 69, release, std::nullopt, false);
  ASSERT_TRUE(bounded.loop);
  EXPECT_LT(bounded.loop->second, release - static_cast<std::uint64_t>(0.15 * kRate));
  // An early release point bounds it just the same, as does an end trim: loops stay in the sustain.
  for (const auto& [rp, trim] : {std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>{30000, std::nullopt},
                                 {std::nullopt, 30000}, {34000, 30000}}) {
    const auto early = find_sustain_loop(x, kRate, 69, rp, trim, false);
    ASSERT_TRUE(early.loop);
    EXPECT_LT(early.loop->second, 30000u - static_cast<std::uint64_t>(0.15 * kRate));
  }
}

// A held note, its release and the digital silence recorders leave after it.
std::vector<float> held_then_released(double hz, double held_s, double wobble_db, double silence_s) {
  auto x = tone(kRate, held_s + 0.5, hz, 0.4,
                [&](double t) {
                  const double wob = std::pow(10.0, wobble_db * std::sin(2.0 * M_PI * 0.7 * t) / 20.0);
                  return t < held_s ? wob : wob * std::pow(10.0, -120.0 * (t - held_s) / 20.0);
                },
                {1.0, 0.5, 0.25});
  x.resize(x.size() + static_cast<std::size_t>(silence_s * kRate), 0.0f);
  return x;
}

TEST(CyclescoutLadder, TrailingSilenceAndReleaseStayOutOfTheLoop) {
  const double hz = testing::midi_hz(60);
  const auto x = held_then_released(hz, 3.0, 0.3, 2.5);
  const auto r = find_sustain_loop(x, kRate, 60, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r.loop) << status_text(r.status);
  // Without a release point the level bound keeps the end at most a few dB into the release
  // (120 dB/s here); the silence never counts against the sustain.
  EXPECT_LT(r.loop->second, static_cast<std::uint64_t>(3.04 * kRate));
  const auto region = sustain_region_end(x, std::nullopt, std::nullopt);
  EXPECT_LT(region, static_cast<std::uint64_t>(3.5 * kRate));
  EXPECT_GT(region, static_cast<std::uint64_t>(3.0 * kRate));
  EXPECT_EQ(sustain_region_end(x, 20000, 30000), 20000u);
}

TEST(CyclescoutLadder, DecayGivesNoLoopWithALargeLevelStep) {
  // A slow decay that still passes the sustain check in places: whatever is chosen steps at most
  // the bound in level; a hard cut into near-silence is refused.
  const auto x = tone(kRate, 3.0, 220.0, 0.6, [](double t) { return std::pow(10.0, -12.0 * t / 20.0); }, {1.0, 0.4});
  const auto r = find_sustain_loop(x, kRate, 57, std::nullopt, std::nullopt, false);
  if (r.loop) {
    const double a = r.loop->first / static_cast<double>(kRate), b = r.loop->second / static_cast<double>(kRate);
    EXPECT_LE(12.0 * (b - a), kMaxLoopLevelStepDb + 1.0) << status_text(r.status);
  }
  EXPECT_EQ(level_step_db(0.0f, 0.5f), std::numeric_limits<float>::infinity());
  EXPECT_NEAR(level_step_db(0.5f, 0.25f), 6.02f, 0.01f);
}

TEST(CyclescoutLadder, LoopsSpanWholePeriodsWhereCrossingsDoNot) {
  // 440 Hz at 22050 Hz: a period of 50.11 samples, so crossings drift off whole periods; the loop
  // found is still seamless.
  const auto x = tone(kRate, 2.0, 440.0, 0.5, [](double) { return 1.0; }, {1.0, 0.3});
  const double period = kRate / 440.0;
  const auto r = find_sustain_loop(x, kRate, 69, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r.loop);
  const double periods = (r.loop->second - r.loop->first) / period;
  EXPECT_LT(std::fabs(periods - std::round(periods)) * period, 0.6);
  EXPECT_TRUE(is_seamless(seam_quality({x}, kRate, r.loop->first, r.loop->second, seam_half_window(kRate, 50))));
}

TEST(CyclescoutLadder, OddRateStereoFile) {
  // 11025 Hz stereo: decoded, mixed and looped on whole 25-sample periods of 441 Hz.
  testing::TempFolder dir;
  const auto x = tone(11025, 2.0, 441.0, 0.5);
  std::vector<float> frames;
  for (float v : x) frames.insert(frames.end(), {v, 0.5f * v});
  ASSERT_TRUE(testing::write_audio(dir / "069.wav", frames, 2, 11025, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  auto audio = didod_decode_audio(dir / "069.wav");
  ASSERT_TRUE(audio) << audio.error();
  std::vector<float> mono(audio->left.size());
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (audio->left[i] + audio->right[i]) * 0.5f;
  const auto r = find_sustain_loop(mono, audio->sample_rate, 69, std::nullopt, std::nullopt, false);
  EXPECT_EQ(r.status, LoopStatus::Primary);
  ASSERT_TRUE(r.loop);
  EXPECT_EQ((r.loop->second - r.loop->first) % 25, 0u);
}

TEST(CyclescoutLadder, StatusTable) {
  struct Case {
    const char* name;
    std::vector<float> x;
    bool strings;
    LoopStatus expected;
    std::uint8_t note = 69;
  };
  std::vector<float> offset(2 * kRate);
  for (std::size_t i = 0; i < offset.size(); ++i) offset[i] = 0.5f + 0.1f * std::sin(0.1f * static_cast<float>(i));
  const Case cases[] = {
      {"0.9 s", tone(kRate, 0.9, 441.0, 0.5), false, LoopStatus::NaturalDecay},
      {"silence", std::vector<float>(2 * kRate, 0.0f), false, LoopStatus::NaturalDecay},
      {"decay", tone(kRate, 2.0, 441.0, 0.8, [](double t) { return std::exp(-3.0 * t); }), false,
       LoopStatus::NaturalDecay},
      {"no crossings", offset, false, LoopStatus::Fail},
      // Without a hint (notes below 12) the pitch follows the glide, so no pair agrees and the cut
      // between the 25 % and 75 % points is the loop; the strings ladder pairs without pitches.
      // Nothing near either joins the same waveform, so both loop with a crossfade, at a nearby
      // seam whose level matches.
      {"gliding pitch", chirp(2.0, 300.0, 600.0), false, LoopStatus::HardCut, 5},
      {"gliding pitch, strings", chirp(2.0, 300.0, 600.0), true, LoopStatus::Primary, 5},
  };
  for (const auto& c : cases) {
    const auto r = find_sustain_loop(c.x, kRate, c.note, std::nullopt, std::nullopt, c.strings);
    EXPECT_EQ(status_text(r.status), status_text(c.expected)) << c.name;
    const bool looped = c.expected == LoopStatus::HardCut || c.expected == LoopStatus::Primary;
    EXPECT_EQ(r.loop.has_value(), looped) << c.name;
    if (!looped) continue;
    ASSERT_TRUE(r.crossfade) << c.name;
    // One of the judge's lengths, at most a quarter of the loop.
    EXPECT_LE(*r.crossfade, (r.loop->second - r.loop->first) / 4) << c.name;
    EXPECT_TRUE(std::any_of(std::begin(kSeamCrossfadeChoices), std::end(kSeamCrossfadeChoices),
                            [&](double sec) { return std::llabs(static_cast<long long>(*r.crossfade) - std::llround(sec * kRate)) <= 22; }))
        << c.name << ": " << *r.crossfade;
    // The search's cut between the 25 % and 75 % points moves at most to a nearby seam.
    const auto searched = search_loop(c.x, kRate, c.note, std::nullopt, std::nullopt, c.strings);
    ASSERT_TRUE(searched.loop) << c.name;
    if (c.expected == LoopStatus::HardCut) {
      EXPECT_NEAR(static_cast<double>(searched.loop->first), 0.25 * c.x.size(), 0.01 * kRate);
      EXPECT_NEAR(static_cast<double>(searched.loop->second), 0.75 * c.x.size(), 0.01 * kRate);
    }
    EXPECT_NEAR(static_cast<double>(r.loop->first), static_cast<double>(searched.loop->first), kSeamSearchSeconds * kRate);
    EXPECT_NEAR(static_cast<double>(r.loop->second), static_cast<double>(searched.loop->second), kSeamSearchSeconds * kRate);
  }
}

TEST(CyclescoutLadder, SteadyDecaysGetOneAnswerAtEitherRate) {
  // The same recording at 44.1 and 48 kHz: notes fading steadily by 3 to 4 dB/s (a held organ or
  // string note, with or without a tremolo, short or long) sustain at both rates; ones falling
  // 9 dB/s decay at both. The answer follows the rate of the fall, not the ripple of single levels.
  struct Case {
    double db_per_s, seconds, tremolo, hz;
    bool sustains;
  };
  const Case cases[] = {
      {3.0, 2.5, 0.0, 261.6, true},  {3.5, 4.0, 0.15, 130.8, true}, {4.0, 3.0, 0.3, 523.3, true},
      {3.5, 1.6, 0.3, 98.0, true},   {4.0, 2.0, 0.0, 261.6, true},  {3.8, 2.2, 0.1, 196.0, true},
      {9.0, 3.0, 0.0, 261.6, false}, {9.0, 4.0, 0.3, 130.8, false},
  };
  for (const auto& c : cases) {
    for (const int rate : {44100, 48000}) {
      SCOPED_TRACE(fmt::format("{} dB/s, {} s, tremolo {}, {} Hz at {} Hz", c.db_per_s, c.seconds, c.tremolo, c.hz, rate));
      const auto x = tone(rate, c.seconds, c.hz, 0.5, [&](double t) {
        return std::min(1.0, t / 0.05) * std::pow(10.0, -c.db_per_s * t / 20.0) * (1.0 + c.tremolo * std::sin(2.0 * M_PI * 5.3 * t));
      }, {1.0, 0.3});
      const std::uint64_t end = sustain_region_end(x, std::nullopt, std::nullopt, static_cast<std::uint32_t>(rate));
      EXPECT_EQ(sample_sustains(std::span<const float>(x).subspan(0, end), static_cast<std::uint32_t>(rate)), c.sustains);
    }
  }
}

TEST(CyclescoutLadder, SustainCourseStartsAfterTheAttack) {
  // 0.3 s rise to a held level: the course starts once the level is within 1.5 dB of it and runs
  // to the end.
  const auto rise = tone(kRate, 3.0, 220.0, 0.5, [](double t) { return std::min(1.0, t / 0.3); });
  const std::uint64_t earliest = rise.size() * 15 / 100;
  const auto [from, to] = sustain_course(rise, kRate, earliest);
  EXPECT_NEAR(from / static_cast<double>(kRate), 0.3 * std::pow(10.0, -1.5 / 20.0), 0.03);
  EXPECT_EQ(to, rise.size());
  // A level still off just before the earliest point leaves the earliest point; a release ends the
  // course where the level has fallen 6 dB.
  const auto late = tone(kRate, 3.0, 220.0, 0.5, [](double t) { return t < 0.44 ? 0.5 : t < 2.5 ? 1.0 : std::exp(-(t - 2.5) * 10.0); });
  const auto [late_from, late_to] = sustain_course(late, kRate, earliest);
  EXPECT_EQ(late_from, earliest);
  EXPECT_NEAR(late_to / static_cast<double>(kRate), 2.5 + std::log(2.0) / 10.0, 0.03);
}

TEST(CyclescoutLadder, SlowReleasesWithoutAReleasePointEndTheSustainAtTheNoteOff) {
  // Strings, choir and a pad of both General MIDI SoundFonts, held 2.5 s at a soft and a loud
  // velocity, with no release point known: their releases take a second and more to fall 6 dB
  // below the held level, and the sustain still ends at the note-off, so the loop ends before it.
  if (!testing::fluidsynth_available()) GTEST_SKIP() << "fluidsynth or the General MIDI SoundFont is missing";
  std::vector<std::string> fonts = {testing::kGeneralMidiFont};
  if (std::filesystem::exists("/usr/share/sounds/sf2/TimGM6mb.sf2")) fonts.push_back("/usr/share/sounds/sf2/TimGM6mb.sf2");
  constexpr int kFluidRate = 44100;
  constexpr double kHeld = 2.5;
  const auto note_off = static_cast<std::uint64_t>(kHeld * kFluidRate);
  for (const auto& font : fonts) {
    for (const int program : {48, 52, 89}) {
      for (const int velocity : {40, 120}) {
        SCOPED_TRACE(fmt::format("{} program {} velocity {}", std::filesystem::path(font).stem().string(), program, velocity));
        const auto wav = testing::rendered_note(TOOLS_FIXTURE_CACHE, program, 60, kHeld, 7.0, kFluidRate, velocity, font);
        ASSERT_TRUE(wav);
        auto audio = didod_decode_audio(*wav);
        ASSERT_TRUE(audio) << audio.error();
        std::vector<float> mono(audio->left.size());
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (audio->left[i] + audio->right[i]);
        const std::uint64_t end = sustain_region_end(mono, std::nullopt, std::nullopt, kFluidRate);
        EXPECT_LE(end, note_off + static_cast<std::uint64_t>(0.05 * kFluidRate));
        EXPECT_GE(end, note_off - static_cast<std::uint64_t>(0.3 * kFluidRate));
        const auto r = find_sustain_loop(mono, kFluidRate, 60, std::nullopt, std::nullopt, false);
        if (r.loop) EXPECT_LT(r.loop->second, note_off);
      }
    }
  }
}

TEST(CyclescoutLadder, RenderedSustainedNotesAllLoopInsideTheirSustain) {
  // Organ and string notes across the range from the General MIDI SoundFont at 44.1 kHz, held
  // 4.5 or 5 s, released, then the digital silence a recorder leaves; the release point is the
  // note-off, as the release finder places it. Every one sustains, so every one loops: inside the
  // sustain, with no level step over 3 dB where the loop end joins the loop start (after its
  // crossfade).
  if (!testing::fluidsynth_available()) GTEST_SKIP() << "fluidsynth or the General MIDI SoundFont is missing";
  constexpr int kFluidRate = 44100;
  for (const int program : {16, 48}) {
    for (const int note : {36, 48, 60, 72, 84, 96}) {
      const double held = note % 24 == 0 ? 4.5 : 5.0;
      SCOPED_TRACE(fmt::format("program {} note {} held {} s", program, note, held));
      const auto wav = testing::rendered_note(TOOLS_FIXTURE_CACHE, program, note, held, held + 1.0, kFluidRate);
      ASSERT_TRUE(wav);
      auto audio = didod_decode_audio(*wav);
      ASSERT_TRUE(audio) << audio.error();
      ASSERT_EQ(audio->sample_rate, static_cast<std::uint32_t>(kFluidRate));
      std::vector<float> left = audio->left, right = audio->right;
      left.resize(left.size() + static_cast<std::size_t>(1.5 * kFluidRate), 0.0f);
      right.resize(left.size(), 0.0f);
      std::vector<float> mono(left.size());
      for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (left[i] + right[i]);
      const std::uint64_t note_off = static_cast<std::uint64_t>(held * kFluidRate);
      const auto r = find_sustain_loop(mono, kFluidRate, static_cast<std::uint8_t>(note), note_off, std::nullopt,
                                       false, {}, {std::span<const float>(left), std::span<const float>(right)});
      ASSERT_TRUE(r.loop) << status_text(r.status);
      const auto [s, e] = *r.loop;
      EXPECT_GT(s, static_cast<std::uint64_t>(0.1 * kFluidRate));
      EXPECT_LT(e, note_off);
      EXPECT_GE(e - s, static_cast<std::uint64_t>(0.25 * kFluidRate));
      // Levels over 150 ms, as the seam measure takes them beside a seam: shorter windows follow
      // the tremolo and beating of these sounds rather than their level.
      const std::uint64_t w = static_cast<std::uint64_t>(0.15 * kFluidRate);
      auto rms = [&](std::uint64_t from) {  // both channels, as the stereo sample plays
        double sq = 0.0;
        for (std::uint64_t i = from; i < from + w; ++i) sq += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
        return static_cast<float>(std::sqrt(sq / static_cast<double>(2 * w)));
      };
      // What plays after the loop end: the loop start, once its crossfade is over. At most 3 dB,
      // or 1.5 dB more than the note's own level moves between two such stretches inside the
      // loop (the 90th percentile, every 20 ms): an ensemble's beating moves it further.
      const std::uint64_t xf = r.crossfade.value_or(0);
      std::vector<float> own;
      for (std::uint64_t t = s + w; t + xf + w <= e; t += kFluidRate / 50) own.push_back(level_step_db(rms(t - w), rms(t + xf)));
      std::sort(own.begin(), own.end());
      const float own_step = own.empty() ? 0.0f : own[static_cast<std::size_t>(0.9 * static_cast<double>(own.size() - 1) + 0.5)];
      EXPECT_LE(level_step_db(rms(e - w), rms(s + xf)), std::max(3.0f, own_step + 1.5f)) << "own " << own_step << " dB";
    }
  }
}

}  // namespace
}  // namespace velmora::tools::cyclescout
