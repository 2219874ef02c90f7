// The finished factory library as the program meets it: it scans into the factory instruments,
// its files follow the sample-name grammar, every note decodes with its analysis applied, and
// seeding copies it into an empty user library once.
#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "factory/instruments.hpp"
#include "factory/note_names.hpp"
#include "sample_loader/bundle_seed.hpp"
#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_decode.hpp"
#include "sample_names/sample_names.hpp"
#include "tone/instrument_type.hpp"

namespace fs = std::filesystem;
namespace sl = velmora::sample_loader;

namespace factory {
namespace {

const fs::path kContent = FACTORY_CONTENT_DIR;
const fs::path kLibrary = kContent / "audio";

/// A private copy of the factory library (the scans may write into the folder they scan).
class FactoryCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("factory-content-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(kLibrary, dir_ / "audio", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FactoryCopy, ScansIntoTheFactoryInstrumentsWithTheirKinds) {
  const auto scan = sl::library_entry::scan_library(dir_ / "audio");
  EXPECT_TRUE(scan.warnings.empty()) << scan.warnings.front();
  EXPECT_TRUE(scan.changed.empty()) << "the shipped sidecars are already healed: " << scan.changed.front();
  ASSERT_EQ(scan.instruments.size(), factory_instruments().size());
  for (const InstrumentSpec& spec : factory_instruments()) {
    SCOPED_TRACE(spec.folder);
    auto it = std::find_if(scan.instruments.begin(), scan.instruments.end(),
                           [&](const auto& i) { return i.folder == fs::path(spec.folder); });
    ASSERT_NE(it, scan.instruments.end());
    EXPECT_EQ(it->tone_code, spec.tone_code);
    EXPECT_EQ(velmora::tone::instrument_type_name(it->kind).value_or("unknown"), spec.kind);
  }
}

TEST(FactoryContent, EveryInstrumentHasItsNotesLayersAndExtras) {
  for (const InstrumentSpec& spec : factory_instruments()) {
    SCOPED_TRACE(spec.folder);
    std::optional<fs::path> noises;
    if (spec.kind == "piano") noises = kLibrary / std::string(kPianoNoiseFolder);
    const auto samples = sl::instrument_samples::scan_instrument_samples(kLibrary / spec.folder, noises);
    std::map<int, std::set<int>> layers_by_note;
    std::map<int, std::set<int>> release_layers_by_note;
    std::size_t numbered = 0, pedals = 0;
    for (const auto& s : samples) {
      EXPECT_TRUE(velmora::sample_names::is_valid_sample_name(s.path.stem().string())) << s.path;
      if (s.is_release) release_layers_by_note[s.note].insert(s.layer.value_or(-1));
      if (s.is_numbered_release) ++numbered;
      if (s.is_pedal_down) ++pedals;
      if (!s.is_release && !s.is_numbered_release && !s.is_pedal_down) {
        ASSERT_TRUE(s.layer.has_value()) << s.path;
        layers_by_note[s.note].insert(*s.layer);
      }
    }
    std::set<int> expected;
    for (std::size_t k = 0; k < sample_folders(spec).size(); ++k) {
      for (int n : instrument_notes(spec, spec.open_strings.empty() ? -1 : static_cast<int>(k))) expected.insert(n);
    }
    // Flat instruments hold all four velocity layers, string folders their three ("_dyn3" would be
    // a take of "_dyn2" on a string).
    std::set<int> expected_layers;
    for (const VelocityLayer& layer : velocity_layers(spec)) expected_layers.insert(layer.tag.back() - '1');
    EXPECT_EQ(expected_layers, spec.open_strings.empty() ? (std::set<int>{0, 1, 2, 3}) : (std::set<int>{0, 1, 3}));
    std::set<int> found;
    for (const auto& [note, layers] : layers_by_note) {
      found.insert(note);
      EXPECT_EQ(layers, expected_layers) << "note " << note;
    }
    EXPECT_EQ(found, expected);
    // A release per note and release layer: "_dyn1_rel", "_dyn2_rel", "_dyn4_rel", and "_dyn3_rel"
    // where the instrument has a fourth.
    std::set<int> expected_releases = {0, 1, 3};
    if (spec.soft_middle_release_velocity > 0) expected_releases.insert(2);
    std::set<int> release_notes;
    for (const auto& [note, layers] : release_layers_by_note) {
      release_notes.insert(note);
      EXPECT_EQ(layers, expected_releases) << "releases of note " << note;
    }
    EXPECT_EQ(release_notes, expected) << "releases for every note";
    if (spec.kind == "piano") {
      EXPECT_EQ(pedals, 3u);
      EXPECT_EQ(numbered, release_noise_notes().size());
    }
  }
}

TEST(FactoryContent, EverySustainedNoteLoopsInsideItsSample) {
  // A sustained note never stops under a held key: every note of every layer of the organ, the
  // strings, the brass and the flute decodes with a loop, one that ends before the sample does.
  // The decaying instruments ring out instead and carry no loop.
  namespace ld = sl::loading;
  for (const InstrumentSpec& spec : factory_instruments()) {
    SCOPED_TRACE(spec.folder);
    std::size_t notes = 0, looped = 0;
    for (std::size_t f = 0; f < sample_folders(spec).size(); ++f) {
      const std::string sub = sample_folders(spec)[f];
      for (const int note : instrument_notes(spec, spec.open_strings.empty() ? -1 : static_cast<int>(f))) {
        for (const VelocityLayer& layer : velocity_layers(spec)) {
          const fs::path file = kLibrary / spec.folder / sub / (sample_stem(note) + "_" + std::string(layer.tag) + ".flac");
          auto s = ld::decode_sample_file(file, static_cast<std::uint8_t>(note), std::nullopt, ld::DecodeOptions{});
          ASSERT_TRUE(s.has_value()) << file << ": " << s.error().text();
          ++notes;
          if (!s->loop_start || !s->loop_end) {
            EXPECT_FALSE(spec.sustained) << file.filename() << " has no loop";
            continue;
          }
          ++looped;
          EXPECT_TRUE(spec.sustained) << file.filename() << " is looped";
          EXPECT_LT(*s->loop_start + 48000u / 4, *s->loop_end) << file.filename();
          EXPECT_LT(*s->loop_end, s->length()) << file.filename();
        }
      }
    }
    std::printf("%s: %zu of %zu notes looped\n", spec.folder.c_str(), looped, notes);
  }
}

// The default piano as the loader plans its memory on a machine with plenty of it: held as float
// at its own rate, within 1 GiB (the "[ram]" line reports this figure).
TEST(FactoryContent, TheDefaultPianoFitsInOneGigabyte) {
  namespace ld = sl::loading;
  const InstrumentSpec& piano = *std::find_if(factory_instruments().begin(), factory_instruments().end(),
                                              [](const InstrumentSpec& s) { return s.kind == "piano"; });
  const velmora::tone::Tone tone = velmora::tone::tone_from_code(static_cast<std::uint16_t>(piano.tone_code));
  velmora::tone::ToneInfoTable tones;
  velmora::tone::ToneInfoMap m;
  m[tone].folder = piano.folder;
  m[tone].category = "pianos";
  tones.replace_all(std::move(m));
  ld::SampleLibrary library;
  library.tones = &tones;
  ld::RamEnvironment env;
  env.memory = [] { return velmora::platform::MemoryStatus{64ull << 30, 48ull << 30}; };
  const ld::RamEstimate e = ld::estimate_tone_ram(library, kLibrary, tone, env);
  EXPECT_FALSE(e.store_i16);
  EXPECT_EQ(e.bytes_after, e.bytes_native_f32);
  EXPECT_GT(e.bytes_native_f32, 300ull << 20) << "the piano is expected to hold four long layers";
  EXPECT_LE(e.bytes_native_f32, 1ull << 30) << e.bytes_native_f32 / 1048576 << " MiB over " << e.file_count << " files";
}

TEST(FactoryContent, NotesDecodeWithTheirAnalysisApplied) {
  namespace ld = sl::loading;
  std::size_t looped = 0, released = 0;
  for (const InstrumentSpec& spec : factory_instruments()) {
    SCOPED_TRACE(spec.folder);
    const std::string sub = sample_folders(spec).back();
    const int note = instrument_notes(spec, spec.open_strings.empty() ? -1 : static_cast<int>(sample_folders(spec).size() - 1))[1];
    const fs::path folder = kLibrary / spec.folder / sub;
    std::size_t decoded = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!velmora::sample_names::is_audio_file(name) || name.rfind(sample_stem(note) + "_", 0) != 0) continue;
      auto s = ld::decode_sample_file(entry.path(), static_cast<std::uint8_t>(note), std::nullopt, ld::DecodeOptions{});
      ASSERT_TRUE(s.has_value()) << entry.path() << ": " << s.error().text();
      EXPECT_EQ(s->sample_rate, 48000u);
      const bool release = name.find("_rel") != std::string::npos;
      EXPECT_GE(s->length(), release ? 48000u / 10 : 48000u * 7 / 10) << name;
      double energy = 0.0, peak = 0.0;
      for (std::size_t i = 0; i < s->length(); i += 7) energy += std::fabs(s->left.at(i));
      for (std::size_t i = 0; i < s->length(); ++i) peak = std::max(peak, static_cast<double>(std::fabs(s->left.at(i))));
      // A soft release of a quickly damped instrument (organ, electric piano at velocity 35) is
      // short and quiet by nature: it has to stand clear of silence, 60 dB under full scale.
      if (release) {
        EXPECT_GT(peak, 1e-3) << entry.path() << " is silent";
      } else {
        EXPECT_GT(energy, 1.0) << entry.path() << " is silent";
      }
      // Wide stereo in the source stays stereo: a mono fold-down cancels partly out-of-phase
      // channels and makes neighbouring notes jump in level.
      if (spec.kind == "piano" || spec.kind == "strings_section") {
        EXPECT_FALSE(s->right.empty()) << name << " plays as mono";
      }
      if (s->loop_start && s->loop_end) ++looped;
      if (s->release_point) ++released;
      ++decoded;
    }
    EXPECT_GE(decoded, 3u);
  }
  EXPECT_GT(looped, 0u);
  // Every sample folder carries its recorded releases, so the release finder marks each one as
  // such instead of placing release points in the notes.
  for (const InstrumentSpec& spec : factory_instruments()) {
    for (const std::string& sub : sample_folders(spec)) {
      std::ifstream in(kLibrary / spec.folder / sub / "samples.json");
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      EXPECT_NE(text.find("\"skip_folder\": \"has_rel_samples\""), std::string::npos) << spec.folder << "/" << sub;
    }
  }
  EXPECT_EQ(released, 0u);
}

TEST_F(FactoryCopy, SeedingCopiesEveryInstrumentOnceIntoAnEmptyUserLibrary) {
  const fs::path user = dir_ / "user" / "audio";
  fs::create_directories(user / "chords");
  const auto first = sl::bundle_seed::seed_user_library(dir_ / "audio", user);
  EXPECT_TRUE(first.failed.empty());
  for (const InstrumentSpec& spec : factory_instruments()) {
    EXPECT_TRUE(fs::is_regular_file(user / spec.folder / "instrument.json")) << spec.folder;
  }
  EXPECT_TRUE(fs::is_directory(user / std::string(kPianoNoiseFolder)));
  EXPECT_TRUE(fs::is_regular_file(user / "IR/rev/oldhall_long.wav"));
  const auto again = sl::bundle_seed::seed_user_library(dir_ / "audio", user);
  EXPECT_TRUE(again.copied.empty());
  EXPECT_TRUE(again.failed.empty());
}

}  // namespace
}  // namespace factory
