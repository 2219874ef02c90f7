// Note-offs of the factory instruments through the voice engine, against the same presses
// rendered by fluidsynth from the SoundFont: the release starts at the held note's level and falls
// from there (no 5 ms block in the first 80 ms after the note-off more than 1 dB louder than the
// held note), and the hand-over from the held note to its release sample leaves no corner in the
// waveform sharper than the source's.
// Every rendered note of each instrument is released once, the velocities taking turns across
// the notes so every layer is heard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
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

}  // namespace
}  // namespace factory
