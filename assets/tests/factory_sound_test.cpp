// The factory instruments as a player hears them through the voice engine, against the same
// presses rendered by fluidsynth from the SoundFont they are made from: held notes decay as the
// source does instead of stopping, releases last as long, and neighbouring notes keep the source's
// level steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "factory_measure.hpp"

namespace factory {
namespace {

namespace fs = std::filesystem;
using measure::Press;

const fs::path kLibrary = fs::path(FACTORY_CONTENT_DIR) / "audio";
constexpr double kNoteOffFadeSeconds = 0.05;

class FactorySound : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("factory-sound-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

// The measures themselves on synthetic signals: channels count by power even when they cancel in
// a mono sum, and a release falling 60 dB per second reads as a T60 of one second.
TEST(FactoryMeasures, LevelsAndReleaseTimesOfKnownSignals) {
  AudioBuffer b;
  b.channels = 2;
  b.rate = 1000;
  for (int i = 0; i < 3000; ++i) {
    const double t = i / 1000.0;
    const double env = t < 1.0 ? 1.0 : std::pow(10.0, -60.0 * (t - 1.0) / 20.0);
    const float v = static_cast<float>(0.5 * env * (i % 2 ? 1.0 : -1.0));
    b.samples.push_back(v);
    b.samples.push_back(-v);
  }
  EXPECT_NEAR(measure::level_db(b, 0.0, 1.0), 10.0 * std::log10(0.5), 1e-6);  // 0.25 + 0.25
  EXPECT_EQ(measure::level_db(b, 2.0, 1.0), -200.0);
  const auto t60 = measure::release_t60(b, 1.0);
  ASSERT_TRUE(t60.has_value());
  EXPECT_NEAR(*t60, 1.0, 0.05);
  EXPECT_FALSE(measure::release_t60(b, 2.9).has_value()) << "the buffer ends before a 30 dB fall";
  EXPECT_EQ(measure::side_to_mid_db(b, 0.0, 1.0), 200.0);  // right = -left: all side
  for (std::size_t i = 0; i < b.samples.size(); i += 2) b.samples[i + 1] = b.samples[i];
  EXPECT_EQ(measure::side_to_mid_db(b, 0.0, 1.0), -200.0);
}

// A key held down: the engine's note has fallen by no more than a few dB beyond what the source
// has fallen since its attack (a sample that ran out would read as silence).
TEST_F(FactorySound, HeldUnloopedNotesDecayLikeTheSource) {
  struct Case {
    const char* id;
    const char* string_folder;
    int note;
    int velocity;
    double at;  ///< seconds after the note-on
  };
  const Case cases[] = {
      {"upright2", "", 48, 84, 6.0},      {"upright2", "", 60, 84, 6.0},      {"upright2", "", 72, 112, 6.0},
      {"electric_piano", "", 60, 84, 4.0}, {"nylon_guitar", "3", 53, 84, 4.0}, {"steel_guitar", "3", 53, 84, 4.0},
      {"steel_guitar", "5", 62, 112, 4.0}, {"electric_bass", "", 40, 84, 4.0},
      // Gap notes pitched up from the rendered note below play their sample faster.
      {"nylon_guitar", "3", 51, 84, 4.0}, {"electric_piano", "", 62, 84, 4.0}, {"electric_bass", "", 41, 84, 4.0},
      // The nylon guitar's recording changes between 53 and 54 (54 has fallen some 20 dB at 2 s, 53
      // some 10): 54 and 55 keep their early decay on every string that plays them.
      {"nylon_guitar", "1", 54, 84, 2.0}, {"nylon_guitar", "1", 55, 84, 2.0}, {"nylon_guitar", "2", 55, 84, 2.0},
      {"nylon_guitar", "3", 54, 84, 2.0}, {"nylon_guitar", "3", 55, 84, 2.0}, {"nylon_guitar", "4", 55, 84, 2.0},
      // The bass and the low nylon strings ring on for well over 8 s, down to about 60 dB under
      // their attack.
      {"electric_bass", "", 40, 84, 7.9}, {"electric_bass", "", 28, 112, 15.0}, {"nylon_guitar", "1", 40, 84, 7.9},
      {"nylon_guitar", "1", 43, 60, 16.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " note " + std::to_string(c.note));
    const InstrumentSpec& spec = measure::instrument(c.id);
    const Press press{c.note, c.velocity, c.at + 0.5, c.at + 0.5, c.string_folder};
    const auto source = measure::render_sources(spec, {press}, work_);
    ASSERT_FALSE(source[0].samples.empty());
    measure::EnginePlayer player(kLibrary, spec);
    const AudioBuffer heard = player.play(press);
    ASSERT_FALSE(heard.samples.empty());
    const double source_drop = measure::level_db(source[0], 0.0, 0.3) - measure::level_db(source[0], c.at - 0.1, c.at + 0.1);
    const double heard_drop = measure::level_db(heard, 0.0, 0.3) - measure::level_db(heard, c.at - 0.1, c.at + 0.1);
    EXPECT_NEAR(heard_drop, source_drop, 4.0);
  }
}

// A release after a short and after a long hold rings out for as long as the source's does.
TEST_F(FactorySound, ReleasesLastAsLongAsTheSource) {
  struct Case {
    const char* id;
    const char* string_folder;
    int note;
    double hold;
    // The steel guitar's release rings more than twice as long at 84 as at 60 in the source; its
    // releases at 60 come from the release layer of 50..70.
    int velocity = 84;
  };
  const Case cases[] = {
      {"upright2", "", 60, 0.5},        {"upright2", "", 60, 2.0},           {"upright2", "", 45, 1.0},
      {"string_ensemble", "", 60, 1.5}, {"string_ensemble", "", 48, 3.0},   {"nylon_guitar", "3", 53, 1.0},
      {"steel_guitar", "3", 53, 1.0, 60}, {"steel_guitar", "5", 62, 2.0, 60},     {"electric_piano", "", 60, 1.0},
      {"electric_bass", "", 40, 1.0},   {"tonewheel", "", 60, 1.0},         {"flute", "", 72, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " note " + std::to_string(c.note) + " velocity " + std::to_string(c.velocity) +
                 " held " + std::to_string(c.hold) + " s");
    const InstrumentSpec& spec = measure::instrument(c.id);
    const Press press{c.note, c.velocity, c.hold, c.hold + spec.release_cap + 0.5, c.string_folder};
    const auto source = measure::render_sources(spec, {press}, work_);
    ASSERT_FALSE(source[0].samples.empty());
    measure::EnginePlayer player(kLibrary, spec);
    const AudioBuffer heard = player.play(press);
    const auto source_t60 = measure::release_t60(source[0], c.hold);
    const auto heard_t60 = measure::release_t60(heard, c.hold);
    ASSERT_TRUE(source_t60.has_value());
    ASSERT_TRUE(heard_t60.has_value()) << "the engine's release never fell 30 dB";
    // The engine fades the held voice over 50 ms at every note-off, so a release the source ends
    // faster than that (organ, electric piano, bass) can only be matched to within the fade.
    EXPECT_NEAR(*heard_t60, *source_t60, std::max(0.3 * *source_t60, kNoteOffFadeSeconds));
  }
}

// Chromatic neighbours, rendered and gap-filled alike, step in level as the source does: the
// renders keep both channels, so partly out-of-phase channels no longer cancel.
TEST_F(FactorySound, NeighbouringPianoNotesFollowTheSourceLevels) {
  const InstrumentSpec& spec = measure::instrument("upright2");
  for (int velocity : {112, 84}) {
    SCOPED_TRACE("velocity " + std::to_string(velocity));
    std::vector<Press> presses;
    for (int note = 60; note <= 72; ++note) presses.push_back({note, velocity, 1.0, 1.0, ""});
    const auto source = measure::render_sources(spec, presses, work_);
    measure::EnginePlayer player(kLibrary, spec);
    std::vector<double> heard_db, source_db;
    for (std::size_t i = 0; i < presses.size(); ++i) {
      ASSERT_FALSE(source[i].samples.empty());
      source_db.push_back(measure::level_db(source[i], 0.0, 1.0));
      heard_db.push_back(measure::level_db(player.play(presses[i]), 0.0, 1.0));
    }
    for (std::size_t i = 1; i < presses.size(); ++i) {
      EXPECT_NEAR(heard_db[i] - heard_db[i - 1], source_db[i] - source_db[i - 1], 1.5)
          << "step from note " << presses[i - 1].note << " to " << presses[i].note;
    }
  }
}

// The source's wide stereo reaches the output: the piano and the strings are as wide through the
// engine as in the SoundFont, not dual mono.
TEST_F(FactorySound, StereoInstrumentsKeepTheirWidth) {
  for (const char* id : {"upright2", "string_ensemble"}) {
    SCOPED_TRACE(id);
    const InstrumentSpec& spec = measure::instrument(id);
    const Press press{60, 84, 1.0, 1.0, ""};
    const auto source = measure::render_sources(spec, {press}, work_);
    ASSERT_FALSE(source[0].samples.empty());
    measure::EnginePlayer player(kLibrary, spec);
    const auto source_width = measure::side_to_mid_db(source[0], 0.0, 1.0);
    const auto heard_width = measure::side_to_mid_db(player.play(press), 0.0, 1.0);
    ASSERT_TRUE(source_width && heard_width);
    EXPECT_GT(*source_width, -30.0) << "the source is expected to be wide here";
    EXPECT_NEAR(*heard_width, *source_width, 1.5);
  }
}

}  // namespace
}  // namespace factory
