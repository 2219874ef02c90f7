// Dynamics of the factory instruments through the voice engine, against the same presses rendered
// by fluidsynth from the SoundFont: velocity changes loudness as the source does in the engine's
// four layers, a repeated note sounds the same on every press, and the instruments keep the
// source's balance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

class FactoryDynamics : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("factory-dynamics-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

// A velocity sweep of a middle note: at the middle velocity of each of the engine's four layers
// (112, 83, 60 and 35) the level under the loudest layer's is the source's within 3 dB, and
// across the sweep the engine never gets quieter as the velocity rises.
TEST_F(FactoryDynamics, VelocityFollowsTheSourceInFourLayers) {
  struct Case {
    const char* id;
    const char* string_folder;
    int note;
  };
  const Case cases[] = {{"upright2", "", 60}, {"tonewheel", "", 60}, {"string_ensemble", "", 60}, {"nylon_guitar", "3", 56}};
  const int sweep[] = {20, 35, 49, 50, 60, 70, 71, 83, 95, 96, 112, 127};
  const int middles[] = {112, 83, 60, 35};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const InstrumentSpec& spec = measure::instrument(c.id);
    std::vector<Press> presses;
    for (int v : sweep) presses.push_back({c.note, v, 1.0, 1.0, c.string_folder});
    const auto source = measure::render_sources(spec, presses, work_);
    measure::EnginePlayer player(kLibrary, spec);
    std::map<int, double> heard_db, source_db;
    for (std::size_t i = 0; i < presses.size(); ++i) {
      ASSERT_FALSE(source[i].samples.empty());
      const AudioBuffer heard = player.play(presses[i]);
      ASSERT_FALSE(heard.samples.empty()) << "velocity " << presses[i].velocity;
      source_db[presses[i].velocity] = measure::level_db(source[i], 0.0, 1.0);
      heard_db[presses[i].velocity] = measure::level_db(heard, 0.0, 1.0);
    }
    for (int v : middles) {
      EXPECT_NEAR(heard_db[v] - heard_db[112], source_db[v] - source_db[112], 3.0) << "velocity " << v;
    }
    for (std::size_t i = 1; i < std::size(sweep); ++i) {
      EXPECT_GE(heard_db[sweep[i]], heard_db[sweep[i - 1]] - 0.5)
          << "velocity " << sweep[i] << " is quieter than " << sweep[i - 1];
    }
  }
}

// Six presses of one guitar note at one velocity, in the middle layers the string lookup takes in
// turn: every press is within 1 dB of the others, as the source's presses are.
TEST_F(FactoryDynamics, RepeatedGuitarNotesSoundAlike) {
  for (const char* id : {"nylon_guitar", "steel_guitar"}) {
    for (int velocity : {80, 60}) {
      SCOPED_TRACE(std::string(id) + " velocity " + std::to_string(velocity));
      const InstrumentSpec& spec = measure::instrument(id);
      measure::EnginePlayer player(kLibrary, spec);
      double lo = 1e9, hi = -1e9;
      for (int press = 0; press < 6; ++press) {
        const AudioBuffer heard = player.play({57, velocity, 1.0, 1.0, "2"});
        ASSERT_FALSE(heard.samples.empty());
        const double db = measure::level_db(heard, 0.0, 1.0);
        lo = std::min(lo, db);
        hi = std::max(hi, db);
      }
      EXPECT_LE(hi - lo, 1.0);
    }
  }
}

// A repeated-note line, eight presses of one key half a second apart, with the instrument loaded
// and each press chosen as the program does it: from the second press on (each then follows the
// release of the one before, in both renders) the presses' levels stay within 1 dB of each other,
// as the source's do. A key that took turns with its neighbour's recording limps by 1.5 to 2 dB
// press by press.
TEST_F(FactoryDynamics, RepeatedSustainedNotesSoundAlike) {
  struct Case {
    const char* id;
    int note;
    int velocity;
  };
  const Case cases[] = {{"flute", 78, 80},           {"flute", 62, 100},          {"flute", 65, 80},
                        {"flute", 85, 60},           {"string_ensemble", 78, 80}, {"string_ensemble", 62, 100},
                        {"string_ensemble", 48, 60}, {"string_ensemble", 77, 35}};
  constexpr int kPresses = 8;
  constexpr double kHold = 0.4, kPeriod = 0.5;
  for (const char* id : {"flute", "string_ensemble"}) {
    const InstrumentSpec& spec = measure::instrument(id);
    std::vector<measure::Repeats> rows;
    for (const Case& c : cases) {
      if (std::string(c.id) == id) rows.push_back({c.note, c.velocity, kHold, kPeriod, kPresses, kPeriod * kPresses});
    }
    const auto source = measure::render_sources(spec, rows, work_);
    measure::LoadedInstrument loaded(kLibrary, spec);
    ASSERT_TRUE(loaded.ok()) << id;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(std::string(id) + " key " + std::to_string(rows[r].note) + " velocity " +
                   std::to_string(rows[r].velocity));
      ASSERT_FALSE(source[r].samples.empty());
      const AudioBuffer heard = loaded.play(rows[r]);
      ASSERT_FALSE(heard.samples.empty());
      std::string heard_text, source_text;
      double heard_lo = 1e9, heard_hi = -1e9, source_lo = 1e9, source_hi = -1e9;
      for (int p = 1; p < kPresses; ++p) {
        const double from = p * kPeriod + 0.05, to = p * kPeriod + kHold;
        const double h = measure::level_db(heard, from, to), s = measure::level_db(source[r], from, to);
        heard_lo = std::min(heard_lo, h);
        heard_hi = std::max(heard_hi, h);
        source_lo = std::min(source_lo, s);
        source_hi = std::max(source_hi, s);
        heard_text += " " + std::to_string(h);
        source_text += " " + std::to_string(s);
      }
      EXPECT_LE(source_hi - source_lo, 1.0) << "source presses, dB:" << source_text;
      EXPECT_LE(heard_hi - heard_lo, 1.0) << "engine presses, dB:" << heard_text << " (source:" << source_text << ")";
    }
  }
}

// At velocity 100 every instrument stands to the others as in the source: the engine's level of a
// middle note (with the instrument's main gain from its sidecar) less the source's is the same
// for every instrument within 1.5 dB, so switching instruments changes loudness only as the
// SoundFont does.
TEST_F(FactoryDynamics, InstrumentsKeepTheSourceBalance) {
  struct Case {
    const char* id;
    const char* string_folder;
    int note;
  };
  const Case cases[] = {{"upright2", "", 60},       {"electric_piano", "", 61}, {"tonewheel", "", 60},
                        {"string_ensemble", "", 60}, {"brass_section", "", 61},  {"flute", "", 72},
                        {"electric_bass", "", 40},   {"nylon_guitar", "3", 56},  {"steel_guitar", "3", 56}};
  std::vector<std::pair<std::string, double>> offsets;
  for (const Case& c : cases) {
    const InstrumentSpec& spec = measure::instrument(c.id);
    const Press press{c.note, 100, 1.0, 1.0, c.string_folder};
    const auto source = measure::render_sources(spec, {press}, work_);
    ASSERT_FALSE(source[0].samples.empty()) << c.id;
    measure::EnginePlayer player(kLibrary, spec);
    const AudioBuffer heard = player.play(press);
    ASSERT_FALSE(heard.samples.empty()) << c.id;
    const double heard_db = measure::level_db(heard, 0.0, 1.0) + measure::sidecar_gain_db(kLibrary, spec);
    offsets.emplace_back(c.id, heard_db - measure::level_db(source[0], 0.0, 1.0));
  }
  const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string table;
  for (const auto& [id, db] : offsets) table += " " + id + " " + std::to_string(db);
  EXPECT_LE(hi->second - lo->second, 1.5) << "engine minus source, dB:" << table;
}

}  // namespace
}  // namespace factory
