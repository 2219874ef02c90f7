// Note-offs of the factory instruments through the voice engine, against the same presses
// rendered by fluidsynth from the SoundFont: the release starts at the held note's level and falls
// from there (no 5 ms block in the first 80 ms after the note-off more than 1 dB louder than the
// held note), and the hand-over from the held note to its release sample leaves no corner in the
// waveform sharper than the source's.
// Every rendered note of each instrument is released once, the velocities taking turns across
// the notes so every layer is heard. The shapes of the releases follow: high strings fall at once
// wherever the key-up meets their swell, low organ notes do not thump, the steel guitar's release
// rings as long as the source's from a soft to a hard velocity, and a chord change crosses from the
// old chord to the new one without a hole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "factory_measure.hpp"

namespace factory {
namespace {

namespace fs = std::filesystem;
using measure::Press;

const fs::path kLibrary = fs::path(FACTORY_CONTENT_DIR) / "audio";
constexpr double kRate = 48000.0;
constexpr std::size_t kLevelBlock = 240;  // 5 ms
// The key goes up at a frame that is both a block boundary of the engine (256 frames) and a tick
// of the MIDI file (50 frames), so both renders release at the same frame.
constexpr std::size_t kOffFrame = 44800;
constexpr double kHold = static_cast<double>(kOffFrame) / kRate;
constexpr std::size_t kAfterFrames = 3840;  // 80 ms after the note-off
constexpr std::size_t kHeldFrames = 2400;   // the held level: the last 50 ms before it
constexpr int kVelocities[] = {112, 84, 58};

/// Loudest 5 ms block (dB, both channels' power) of the `count` frames from `first`.
double loudest_block_db(const AudioBuffer& b, std::size_t first, std::size_t count) {
  double loudest = -200.0;
  for (std::size_t at = first; at + kLevelBlock <= first + count; at += kLevelBlock) {
    loudest = std::max(loudest, measure::level_db(b, at / kRate, (at + kLevelBlock) / kRate));
  }
  return loudest;
}

/// The sharpest corner of the frames from `first` to `last`: the largest change of slope
/// |x[i+1] - 2 x[i] + x[i-1]| of either channel, over that channel's mean slope |x[j+1] - x[j]|
/// in the held note's last 50 ms before the note-off. A joint where a sound comes in or stops
/// with a jump in slope reads as a large value; the smooth bends of the note itself stay small
/// (a sine gives 2 pi f / rate times pi / 2), and so do bends far under the note's level.
double sharpest_corner(const AudioBuffer& b, std::size_t first, std::size_t last) {
  const std::size_t ch = static_cast<std::size_t>(b.channels);
  last = std::min(last, b.frames() - 1);
  double sharpest = 0.0;
  for (std::size_t c = 0; c < ch; ++c) {
    const auto x = [&](std::size_t i) { return static_cast<double>(b.samples[i * ch + c]); };
    double slope = 0.0;
    for (std::size_t i = kOffFrame - kHeldFrames; i < kOffFrame; ++i) slope += std::fabs(x(i + 1) - x(i));
    slope /= static_cast<double>(kHeldFrames);
    if (!(slope > 0.0)) continue;
    for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i) {
      sharpest = std::max(sharpest, std::fabs(x(i + 1) - 2.0 * x(i) + x(i - 1)) / slope);
    }
  }
  return sharpest;
}

struct Instrument {
  const char* id;
};

class FactoryRelease : public ::testing::TestWithParam<Instrument> {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("factory-release-" + std::string(GetParam().id) + "-" + std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

// The held level is the loudest 5 ms block of the last 50 ms before the note-off (a low note's
// blocks differ by several dB within one period). The engine's samples are stored in 16 bits and
// bend a little more than the source everywhere, held notes included, so the corners after the
// note-off are held to the sharper of the source's own there and the held note's own before it,
// within a factor of 2. A release that came in with a 2 ms ramp at its full level made corners
// of up to 44 times those.
TEST_P(FactoryRelease, EveryNoteOffFallsFromTheHeldLevelWithoutACorner) {
  const InstrumentSpec& spec = measure::instrument(GetParam().id);
  const double total = kHold + 0.2;
  std::vector<Press> presses;
  for (const std::string& folder : sample_folders(spec)) {
    const int string_index = folder.empty() ? -1 : std::stoi(folder) - 1;
    for (int note : instrument_notes(spec, string_index)) {
      const int velocity = kVelocities[presses.size() % std::size(kVelocities)];
      presses.push_back({note, velocity, kHold, total, folder});
    }
  }
  ASSERT_FALSE(presses.empty());
  const auto source = measure::render_sources(spec, presses, work_);
  measure::EnginePlayer player(kLibrary, spec);
  double worst_rise = -200.0, worst_corner = 0.0;
  for (std::size_t i = 0; i < presses.size(); ++i) {
    const Press& p = presses[i];
    SCOPED_TRACE("note " + std::to_string(p.note) + " velocity " + std::to_string(p.velocity) +
                 (p.string_folder.empty() ? std::string() : " string " + p.string_folder));
    ASSERT_FALSE(source[i].samples.empty());
    const AudioBuffer heard = player.play(p);
    ASSERT_FALSE(heard.samples.empty());
    const double held = loudest_block_db(heard, kOffFrame - kHeldFrames, kHeldFrames);
    const double after = loudest_block_db(heard, kOffFrame, kAfterFrames);
    EXPECT_LE(after, held + 1.0) << "the release rises above the held note";
    const double corner = sharpest_corner(heard, kOffFrame, kOffFrame + kAfterFrames);
    const double own = sharpest_corner(heard, kOffFrame - kAfterFrames, kOffFrame);
    const double source_corner = sharpest_corner(source[i], kOffFrame, kOffFrame + kAfterFrames);
    const double allowed = std::max(source_corner, own);
    EXPECT_LE(corner, 2.0 * allowed) << "a corner after the note-off; the source's there " << source_corner
                                     << ", the held note's own " << own;
    worst_rise = std::max(worst_rise, after - held);
    worst_corner = std::max(worst_corner, corner / std::max(allowed, 1e-12));
  }
  std::printf("%s: %zu note-offs, largest rise over the held level %.2f dB, sharpest corner %.2f x the larger of "
              "the source's and the held note's\n",
              GetParam().id, presses.size(), worst_rise, worst_corner);
}

INSTANTIATE_TEST_SUITE_P(Instruments, FactoryRelease,
                         ::testing::Values(Instrument{"tonewheel"}, Instrument{"flute"}, Instrument{"brass_section"},
                                           Instrument{"nylon_guitar"}, Instrument{"electric_bass"},
                                           Instrument{"electric_piano"}),
                         [](const ::testing::TestParamInfo<Instrument>& info) { return std::string(info.param.id); });


// Holds that end on a block boundary of the engine and a tick of the MIDI file (6400 frames).
constexpr std::size_t kAlignedFrames = 6400;

/// Loudest 5 ms block from `from` s for `seconds`, in dB.
double loudest_after(const AudioBuffer& b, double from, double seconds) {
  return loudest_block_db(b, static_cast<std::size_t>(from * kRate), static_cast<std::size_t>(seconds * kRate));
}

class FactoryReleaseShape : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("factory-release-shape-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

// The string ensemble's sound swells and ebbs by several dB while it is held; after the key-up the
// source falls at once. Through the engine the release never rises more than 1 dB over the held
// note's loudest 5 ms block of its last 50 ms, for the 400 ms after the key-up, held at three
// lengths (so the key-up meets the held sound at different points of its swell).
TEST_F(FactoryReleaseShape, HighStringsFallAtOnceAfterTheKeyUp) {
  const InstrumentSpec& spec = measure::instrument("string_ensemble");
  const double holds[] = {7.0 * kAlignedFrames / kRate, 12.0 * kAlignedFrames / kRate, 17.0 * kAlignedFrames / kRate};
  std::vector<Press> presses;
  for (int note : {84, 87, 90}) {
    for (int velocity : {60, 100}) {
      for (double hold : holds) presses.push_back({note, velocity, hold, hold + 0.45});
    }
  }
  const auto source = measure::render_sources(spec, presses, work_);
  measure::EnginePlayer player(kLibrary, spec);
  double worst = -200.0;
  for (std::size_t i = 0; i < presses.size(); ++i) {
    const Press& p = presses[i];
    SCOPED_TRACE("note " + std::to_string(p.note) + " velocity " + std::to_string(p.velocity) + " held " +
                 std::to_string(p.hold) + " s");
    ASSERT_FALSE(source[i].samples.empty());
    const AudioBuffer heard = player.play(p);
    ASSERT_FALSE(heard.samples.empty());
    const double held = loudest_after(heard, p.hold - 0.05, 0.05);
    const double rise = loudest_after(heard, p.hold, 0.4) - held;
    const double source_rise = loudest_after(source[i], p.hold, 0.4) - loudest_after(source[i], p.hold - 0.05, 0.05);
    EXPECT_LE(rise, 1.0) << "the release swells over the held note; the source's rises " << source_rise << " dB";
    worst = std::max(worst, rise);
  }
  std::printf("strings 84/87/90: largest rise after the key-up %.2f dB over %zu note-offs\n", worst, presses.size());
}

// Every low organ note, sampled or gap-filled, at a soft, a middle and a loud velocity: the release
// starts at the held level (no 5 ms block of the first 80 ms more than 1 dB over the held note) and
// comes in without a corner sharper than the source's or the held note's own (as above).
TEST_F(FactoryReleaseShape, LowOrganNoteOffsDoNotThump) {
  const InstrumentSpec& spec = measure::instrument("tonewheel");
  std::vector<Press> presses;
  for (int note = 36; note <= 52; ++note) {
    for (int velocity : {60, 84, 100}) presses.push_back({note, velocity, kHold, kHold + 0.2});
  }
  const auto source = measure::render_sources(spec, presses, work_);
  measure::EnginePlayer player(kLibrary, spec);
  double worst_rise = -200.0, worst_corner = 0.0;
  for (std::size_t i = 0; i < presses.size(); ++i) {
    const Press& p = presses[i];
    SCOPED_TRACE("note " + std::to_string(p.note) + " velocity " + std::to_string(p.velocity));
    ASSERT_FALSE(source[i].samples.empty());
    const AudioBuffer heard = player.play(p);
    ASSERT_FALSE(heard.samples.empty());
    const double held = loudest_block_db(heard, kOffFrame - kHeldFrames, kHeldFrames);
    const double rise = loudest_block_db(heard, kOffFrame, kAfterFrames) - held;
    EXPECT_LE(rise, 1.0) << "the release thumps over the held note";
    const double corner = sharpest_corner(heard, kOffFrame, kOffFrame + kAfterFrames);
    const double allowed = std::max(sharpest_corner(source[i], kOffFrame, kOffFrame + kAfterFrames),
                                    sharpest_corner(heard, kOffFrame - kAfterFrames, kOffFrame));
    EXPECT_LE(corner, 2.0 * allowed) << "a corner after the note-off";
    worst_rise = std::max(worst_rise, rise);
    worst_corner = std::max(worst_corner, corner / std::max(allowed, 1e-12));
  }
  std::printf("organ 36-52: %zu note-offs, largest rise %.2f dB, sharpest corner %.2f x allowed\n", presses.size(),
              worst_rise, worst_corner);
}

/// The deepest 5 ms block of the first 30 ms after a key-up at `off` s, in dB under the level of
/// the 50 ms before it.
double key_up_dip_db(const AudioBuffer& b, double off) {
  double deepest = 200.0;
  const auto first = static_cast<std::size_t>(off * kRate);
  for (std::size_t at = first; at + kLevelBlock <= first + 1440; at += kLevelBlock) {
    deepest = std::min(deepest, measure::level_db(b, at / kRate, (at + kLevelBlock) / kRate));
  }
  return deepest - measure::level_db(b, off - 0.05, off);
}

// The steel guitar's release rings as long at any velocity up to 64 and then longer the harder
// the string was struck (2.5 to 3 times as long at 110 as at 60). On every rendered note of every
// string up to 70, at a soft, a middle, a medium-hard and a hard velocity (40, 60, 84 and 110, one
// in each of the engine's release layers), the release's T60 through the engine is the source's
// within 30 %. Above 70 the source's own release falls some 25 dB within 0.2 s and then lingers
// near 30 dB down, so its T60 jumps (0.3 to 1.5 s on 73) with a hold a few milliseconds longer or
// shorter; no recorded release can follow that. The table printed gives each string's T60 ratios
// (engine over source, the farthest from 1 of its notes) at each velocity.
// On the same notes the release takes over from the held string without a hole: the deepest 5 ms
// block of the first 30 ms after the key-up is no more than 3 dB deeper than the source's (a
// linear crossing of the held note and a release in another phase dipped up to 12 dB there).
TEST_F(FactoryReleaseShape, SteelReleaseFollowsVelocity) {
  const InstrumentSpec& spec = measure::instrument("steel_guitar");
  constexpr int kSteelVelocities[] = {40, 60, 84, 110};
  const double total = kHold + 5.0;
  std::vector<Press> presses;
  for (const std::string& folder : sample_folders(spec)) {
    for (int note : instrument_notes(spec, std::stoi(folder) - 1)) {
      if (note > 70) continue;
      for (int velocity : kSteelVelocities) presses.push_back({note, velocity, kHold, total, folder});
    }
  }
  const auto source = measure::render_sources(spec, presses, work_);
  measure::EnginePlayer player(kLibrary, spec);
  // Per string and velocity, the T60 ratio farthest from 1.
  std::map<std::pair<std::string, int>, double> table;
  double worst_dip = 0.0, worst_dip_source = 0.0, worst_dip_excess = 200.0;
  for (std::size_t i = 0; i < presses.size(); ++i) {
    const Press& p = presses[i];
    SCOPED_TRACE("note " + std::to_string(p.note) + " velocity " + std::to_string(p.velocity) + " string " +
                 p.string_folder);
    ASSERT_FALSE(source[i].samples.empty());
    const AudioBuffer heard = player.play(p);
    ASSERT_FALSE(heard.samples.empty());
    const double dip = key_up_dip_db(heard, kHold);
    const double source_dip = key_up_dip_db(source[i], kHold);
    EXPECT_GE(dip, source_dip - 3.0) << "a hole after the key-up; the source's deepest block " << source_dip << " dB";
    if (dip - source_dip < worst_dip_excess) {
      worst_dip_excess = dip - source_dip;
      worst_dip = dip;
      worst_dip_source = source_dip;
    }
    const auto source_t60 = measure::release_t60(source[i], kHold);
    const auto heard_t60 = measure::release_t60(heard, kHold);
    ASSERT_TRUE(source_t60.has_value());
    ASSERT_TRUE(heard_t60.has_value()) << "the engine's release never fell 30 dB";
    EXPECT_NEAR(*heard_t60, *source_t60, 0.3 * *source_t60) << "T60 " << *heard_t60 << " s against " << *source_t60 << " s";
    const double ratio = *heard_t60 / *source_t60;
    auto [it, fresh] = table.try_emplace({p.string_folder, p.velocity}, ratio);
    if (!fresh && std::fabs(std::log(ratio)) > std::fabs(std::log(it->second))) it->second = ratio;
  }
  std::printf("steel guitar release T60, engine over source (farthest of each string's notes up to 70):\n  string");
  for (int velocity : kSteelVelocities) std::printf("   v%-4d", velocity);
  std::printf("\n");
  for (const std::string& folder : sample_folders(spec)) {
    std::printf("  %-6s", folder.c_str());
    for (int velocity : kSteelVelocities) std::printf("   %5.2f", table[{folder, velocity}]);
    std::printf("\n");
  }
  std::printf("steel guitar: deepest block after the key-up at most %.1f dB under the source's (%+.1f dB against %+.1f dB)\n",
              -worst_dip_excess, worst_dip, worst_dip_source);
}

// A chord held 4 s changes to another: the old chord's releases and the new chord's onsets cross
// without a hole. The depth of a change is its deepest 5 ms block of the 300 ms after the change,
// under the lower of both chords' levels (the old one's in the 100 ms before the change, the new
// one's 300 to 400 ms after). The organ's is no deeper than 6 dB. The brass section's own onset
// swells and dips within its first 100 ms, and its source dips up to 4 dB there, so on a low, two
// middle and a high change at velocity 60 and 100 its depth is held to the source's within 3 dB
// (a chord with notes played from a neighbouring key of another recording dipped up to 4.1 dB
// deeper than the source).
TEST_F(FactoryReleaseShape, ChordChangesCrossWithoutAHole) {
  struct Case {
    const char* id;
    std::vector<int> from, to;
  };
  const Case cases[] = {
      {"tonewheel", {36, 40, 43}, {38, 41, 45}},
      {"tonewheel", {48, 52, 55}, {50, 53, 57}},
      {"tonewheel", {60, 64, 67}, {65, 69, 72}},
      {"brass_section", {48, 52, 55}, {50, 54, 57}},
      {"brass_section", {55, 59, 62}, {57, 61, 64}},
      {"brass_section", {60, 64, 67}, {65, 69, 72}},
      {"brass_section", {67, 71, 74}, {69, 73, 76}},
  };
  double brass_excess = -200.0;  // how much deeper than the source's the brass changes dip, at most
  for (const Case& c : cases) {
    const InstrumentSpec& spec = measure::instrument(c.id);
    std::vector<measure::ChordChange> changes;
    for (int velocity : {60, 100}) {
      changes.push_back({c.from, c.to, velocity, 30.0 * kAlignedFrames / kRate, 30.0 * kAlignedFrames / kRate + 0.45});
    }
    const auto source = measure::render_sources(spec, changes, work_);
    measure::EnginePlayer player(kLibrary, spec);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const measure::ChordChange& ch = changes[i];
      SCOPED_TRACE(std::string(c.id) + " chord " + std::to_string(c.from.front()) + " to " + std::to_string(c.to.front()) +
                   " velocity " + std::to_string(ch.velocity));
      ASSERT_FALSE(source[i].samples.empty());
      const AudioBuffer heard = player.play(ch);
      ASSERT_FALSE(heard.samples.empty());
      // A chord's level in 5 ms blocks: its quietest block over 100 ms of steady sound (a low
      // chord's blocks differ by several dB within one period of its waveform).
      const auto quietest = [&](const AudioBuffer& b, double from, double seconds) {
        double lowest = 200.0;
        const auto first = static_cast<std::size_t>(from * kRate);
        for (std::size_t at = first; at + kLevelBlock <= first + static_cast<std::size_t>(seconds * kRate); at += kLevelBlock) {
          lowest = std::min(lowest, measure::level_db(b, at / kRate, (at + kLevelBlock) / kRate));
        }
        return lowest;
      };
      const auto deepest = [&](const AudioBuffer& b) {
        const double floor = std::min(quietest(b, ch.change - 0.1, 0.1), quietest(b, ch.change + 0.3, 0.1));
        return quietest(b, ch.change, 0.3) - floor;
      };
      const double hole = deepest(heard);
      const double source_hole = deepest(source[i]);
      const double allowed = std::string(c.id) == "tonewheel" ? -6.0 : source_hole - 3.0;
      EXPECT_GE(hole, allowed) << "a hole at the chord change; the source's deepest block " << source_hole << " dB";
      if (std::string(c.id) == "brass_section") brass_excess = std::max(brass_excess, source_hole - hole);
      std::printf("%s %d->%d at %d: deepest block %+.1f dB against the chords (source %+.1f)\n", c.id, c.from.front(),
                  c.to.front(), ch.velocity, hole, source_hole);
    }
  }
  std::printf("brass chord changes: at most %.1f dB deeper than the source's\n", brass_excess);
}

// At a chord change the brass section's old chord hands over to its release samples (the organ's
// chord change above has none). With the new chord left out, so the hand-over is heard alone: on a
// low, two middle and a high chord at velocity 60 and 100, the deepest 5 ms block of the first
// 30 ms after the change is no more than 3 dB deeper than the source's.
TEST_F(FactoryReleaseShape, BrassChordChangesHandOverWithoutAHole) {
  const InstrumentSpec& spec = measure::instrument("brass_section");
  const double change = 30.0 * kAlignedFrames / kRate;
  std::vector<measure::ChordChange> changes;
  for (const std::vector<int>& chord : {std::vector<int>{48, 52, 55}, {55, 59, 62}, {60, 64, 67}, {67, 71, 74}}) {
    for (int velocity : {60, 100}) changes.push_back({chord, {}, velocity, change, change + 0.2});
  }
  const auto source = measure::render_sources(spec, changes, work_);
  measure::EnginePlayer player(kLibrary, spec);
  double worst_excess = 200.0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const measure::ChordChange& ch = changes[i];
    SCOPED_TRACE("chord " + std::to_string(ch.from.front()) + " velocity " + std::to_string(ch.velocity));
    ASSERT_FALSE(source[i].samples.empty());
    const AudioBuffer heard = player.play(ch);
    ASSERT_FALSE(heard.samples.empty());
    const double dip = key_up_dip_db(heard, change);
    const double source_dip = key_up_dip_db(source[i], change);
    EXPECT_GE(dip, source_dip - 3.0) << "a hole where the old chord hands over; the source's deepest block " << source_dip
                                     << " dB";
    std::printf("brass chord %d at %d: deepest block after the change %+.1f dB (source %+.1f)\n", ch.from.front(),
                ch.velocity, dip, source_dip);
    worst_excess = std::min(worst_excess, dip - source_dip);
  }
  std::printf("brass chord hand-overs: at most %.1f dB deeper than the source's\n", -worst_excess);
}

// The organ played as a player changes chords quickly: a chord held 1 s, then two chords in turn
// (A, B, A, B, ...) at a steady pace of 100, 150, 250 and 400 ms, each chord a press of all its keys
// with the keys it shares with the one before offered as common tones, as a chord pad plays them
// (the source holds a common key down through the change). A note struck again meets its own
// release of the change before. The depth of a change is its
// deepest 5 ms block of the 60 ms after it (or up to the next change) under the level of the 30 ms
// before it; on a low, two middle (with a shared key and without) and a high pair of chords at
// velocity 80 and 110, the deepest of a take's six changes through the engine is no more than 3 dB
// deeper than the deepest of the same six changes of the source.
TEST_F(FactoryReleaseShape, OrganFastChordChangesDipNoDeeperThanTheSource) {
  const InstrumentSpec& spec = measure::instrument("tonewheel");
  struct Pair {
    std::vector<int> a, b;
  };
  const Pair pairs[] = {
      {{36, 40, 43}, {38, 41, 45}},
      {{48, 52, 55}, {47, 50, 55}},
      {{60, 64, 67}, {60, 65, 69}},
      {{60, 64, 67}, {62, 65, 69}},
      {{72, 76, 79}, {74, 77, 81}},
  };
  constexpr double kPaces[] = {0.10, 0.15, 0.25, 0.40};
  constexpr int kChanges = 6;
  // Each change on an engine block boundary, so both renders change at the same frame (to the
  // MIDI file's tick).
  const auto on_block = [](double t) { return std::ceil(t * kRate / 256.0) * 256.0 / kRate; };
  struct Take {
    const Pair* pair;
    double pace;
  };
  std::vector<Take> takes;
  std::vector<measure::ChordSequence> sequences;
  for (const Pair& p : pairs) {
    for (double pace : kPaces) {
      for (int velocity : {80, 110}) {
        measure::ChordSequence q;
        q.velocity = velocity;
        q.chords.push_back(p.a);
        q.starts.push_back(0.0);
        for (int i = 1; i <= kChanges; ++i) {
          q.chords.push_back(i % 2 ? p.b : p.a);
          q.starts.push_back(on_block(1.0 + (i - 1) * pace));
        }
        q.total = q.starts.back() + 0.3;
        sequences.push_back(std::move(q));
        takes.push_back({&p, pace});
      }
    }
  }
  const auto source = measure::render_sources(spec, sequences, work_);
  measure::LoadedInstrument organ(kLibrary, spec);
  ASSERT_TRUE(organ.ok());
  const auto depth = [](const AudioBuffer& b, double change, double window) {
    const double before = measure::level_db(b, change - 0.03, change);
    double deepest = 200.0;
    const auto first = static_cast<std::size_t>(std::llround(change * kRate));
    const auto count = static_cast<std::size_t>(window * kRate);
    for (std::size_t at = first; at + kLevelBlock <= first + count; at += kLevelBlock) {
      deepest = std::min(deepest, measure::level_db(b, at / kRate, (at + kLevelBlock) / kRate));
    }
    return deepest - before;
  };
  // A chord's 5 ms blocks swing by many dB with its own waveform (the tonewheel's notes beat
  // against each other), so one change's depth depends on where in that swing it falls, in the
  // source as in the engine: the same change of both differs by as much as 11 dB while the
  // deepest change of a take differs by under 2. Each take is judged by its deepest change, and its
  // held first chord (no change at all) gives the chord's own swing for the printout.
  double worst_excess = -200.0;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    const measure::ChordSequence& q = sequences[i];
    SCOPED_TRACE("chords " + std::to_string(takes[i].pair->a.front()) + "/" + std::to_string(takes[i].pair->b.front()) +
                 " every " + std::to_string(static_cast<int>(takes[i].pace * 1000)) + " ms at velocity " +
                 std::to_string(q.velocity));
    ASSERT_FALSE(source[i].samples.empty());
    const AudioBuffer heard = organ.play(q);
    ASSERT_FALSE(heard.samples.empty());
    const double window = std::min(0.06, takes[i].pace);
    double deepest = 200.0, source_deepest = 200.0;
    for (std::size_t c = 1; c < q.starts.size(); ++c) {
      deepest = std::min(deepest, depth(heard, q.starts[c], window));
      source_deepest = std::min(source_deepest, depth(source[i], q.starts[c], window));
    }
    double own = 200.0, source_own = 200.0;
    for (double t = 0.5; t + 0.06 < q.starts[1] - 0.05; t += 0.06) {
      own = std::min(own, depth(heard, t, 0.06));
      source_own = std::min(source_own, depth(source[i], t, 0.06));
    }
    EXPECT_GE(deepest, source_deepest - 3.0) << "a notch at a chord change; the source's deepest " << source_deepest << " dB";
    worst_excess = std::max(worst_excess, source_deepest - deepest);
    std::printf("organ %d/%d every %3.0f ms at %3d: deepest change %+5.1f dB, source %+5.1f dB (held chord alone %+5.1f, "
                "source %+5.1f)\n",
                takes[i].pair->a.front(), takes[i].pair->b.front(), takes[i].pace * 1000, q.velocity, deepest,
                source_deepest, own, source_own);
  }
  std::printf("organ fast chord changes: at most %.1f dB deeper than the source's\n", worst_excess);
}
}  // namespace
}  // namespace factory
