/*
 * Exercises the preset functions against real files in a temporary folder, from factory creation
 * and name lookup to version conversion and error texts. The fixture gives each test a folder of
 * its own, and a process-wide capturing logger lets tests check which files were created and in
 * what order. Because a read also creates missing factory files, several tests check both effects
 * through one call. Failure paths are provoked with real means: a folder in a file's place, a file
 * size limit, and a child process killed while writing.
 */
#include "presets/synth_presets.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "core/log.hpp"

namespace velmora::presets {
namespace {
namespace fs = std::filesystem;

// Keeps each record as "target message", so an expected line checks the log target along with the
// text.
class Capture final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the lines and empties the store under one lock, so the next check sees only what
    // was logged after this call.
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

Capture& capture() {
  // The logging system owns the object and this keeps a plain pointer to it. The static
  // initialiser runs once, so the tests in a process share one logger.
  static Capture* c = [] {
    auto owned = std::make_unique<Capture>();
    Capture* raw = owned.get();
    core::log::set_logger(std::move(owned));
    core::log::set_max_level(core::log::Level::Trace);
    return raw;
  }();
  return *c;
}

class PresetsSynthFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // Process id and counter keep parallel runs and successive tests apart. The root itself is not
    // created here, so tests start without it.
    root = fs::temp_directory_path() /
           ("velmora_synth_presets_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)) / "synth_presets";
    fs::remove_all(root.parent_path());
    // Drops what earlier tests logged and, on the first call, installs the logger.
    capture().take();
  }
  void TearDown() override { fs::remove_all(root.parent_path()); }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> files(std::string_view role) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root / role)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make the comparisons repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root;
};

TEST_F(PresetsSynthFiles, FactoryFilesOfAFreshFolder) {
  ASSERT_TRUE(create_factory_synth_presets(root, 0));
  EXPECT_THAT(files("chords"), ::testing::ElementsAre("mellow 1.json", "pad 1.json", "pluck 1.json"));
  // Log lines come in table order, unlike the sorted file names above.
  EXPECT_THAT(capture().take(), ::testing::ElementsAre("velmora::synth_presets Created factory preset [chords]: pluck 1",
                                                       "velmora::synth_presets Created factory preset [chords]: mellow 1",
                                                       "velmora::synth_presets Created factory preset [chords]: pad 1"));
  ASSERT_TRUE(create_factory_synth_presets(root, 1));
  // Role 7 lands in "bass", as do all roles from 2 upwards.
  ASSERT_TRUE(create_factory_synth_presets(root, 7));
  EXPECT_THAT(files("melody"), ::testing::ElementsAre("[init].json"));
  EXPECT_THAT(files("bass"), ::testing::ElementsAre("[init].json"));

  const std::string init = read(root / "melody" / "[init].json");
  // Pins the start of the pretty form: two-space indent, line feeds, and the version as the first
  // key.
  EXPECT_EQ(init.rfind("{\n  \"schema_version\": 3,\n", 0), 0u);
  EXPECT_EQ(init.find('\r'), std::string::npos);
  EXPECT_EQ(init.back(), '}');
  auto doc = core::json::parse(init);
  ASSERT_TRUE(doc);
  // Counts the top-level keys of a written record, so adding or removing a field in the format
  // means changing this number.
  EXPECT_EQ(doc->size(), 163u);
  EXPECT_EQ(doc->at("glide_enabled"), false);
  EXPECT_EQ(doc->at("glide_legato"), true);
  EXPECT_FALSE(doc->at("osc2_enabled").get<bool>());

  auto pad = parse_synth_preset(read(root / "chords" / "pad 1.json"));
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->eq_bands.size(), 14u);
  EXPECT_EQ(pad->eq_bands[13].type, "lpf");
  EXPECT_EQ(pad->modfx_mode, synth_params::ModFxMode::Flanger);

  // A deleted file comes back; an edited one stays the user's.
  fs::remove(root / "chords" / "pad 1.json");
  write(root / "chords" / "pluck 1.json", R"({"schema_version": 3, "filter_cutoff": 1234.0})");
  capture().take();
  // The read runs the factory step itself: it restores the deleted "pad 1" and leaves the edited
  // "pluck 1", whose cutoff of 1234 proves that the file on disk was used.
  auto pluck = read_synth_preset(root, "pluck 1", 0);
  ASSERT_TRUE(pluck) << pluck.error();
  EXPECT_EQ(pluck->filter_cutoff, 1234.0f);
  EXPECT_THAT(capture().take(), ::testing::ElementsAre("velmora::synth_presets Created factory preset [chords]: pad 1"));
}

TEST_F(PresetsSynthFiles, FactoryPresetValuesAfterReading) {
  auto pluck = read_synth_preset(root, "pluck 1", 0);
  ASSERT_TRUE(pluck) << pluck.error();
  EXPECT_EQ(pluck->schema_version, 3u);
  EXPECT_EQ(pluck->filter_cutoff, 77.1997f);
  EXPECT_EQ(pluck->osc2_waveform, synth_params::OscWaveform::Saw);
  // A switched-off oscillator still keeps its stored waveform, checked on the line above.
  EXPECT_FALSE(pluck->osc2_enabled);
  EXPECT_TRUE(pluck->sub_enabled);
  EXPECT_EQ(pluck->tape_drive, 0.25f);
  EXPECT_TRUE(is_factory_synth_preset(0, "lofi"));
  // The table check is case-sensitive, while the file lookup is not.
  EXPECT_FALSE(is_factory_synth_preset(0, "Lofi"));
  EXPECT_TRUE(is_factory_synth_preset(2, "[init]"));
  EXPECT_FALSE(is_factory_synth_preset(1, "pluck 1"));
  EXPECT_EQ(factory_synth_presets(0).size(), 21u);
}

TEST_F(PresetsSynthFiles, AFolderInPlaceOfAFactoryFile) {
  // Creation sees that the name is taken and moves on to the other presets. The lookup matches by
  // name alone and returns the folder, so the failure comes from reading it, not from parsing.
  fs::create_directories(root / "chords" / "mellow 1.json");
  ASSERT_TRUE(create_factory_synth_presets(root, 0));
  EXPECT_TRUE(fs::is_regular_file(root / "chords" / "pluck 1.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "chords" / "pad 1.json"));
  auto mellow = read_synth_preset(root, "mellow 1", 0);
  ASSERT_FALSE(mellow);
  EXPECT_EQ(mellow.error().rfind("Failed to read preset: ", 0), 0u) << mellow.error();
}

TEST_F(PresetsSynthFiles, AFactoryPresetThatCannotBeWrittenFailsTheRolesReads) {
  ASSERT_TRUE(ensure_synth_role_dir(root, 0));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it turns
  // into an ordinary write error that the code can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 8;  // every preset text is longer
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto r = create_factory_synth_presets(root, 0);
  auto read = read_synth_preset(root, "pluck 1", 0);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  // The checks wait until limit and handler are restored, because a failing ASSERT leaves the
  // function at once and would pass the 8-byte limit on to later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write preset: ", 0), 0u) << r.error();
  // The message must carry a cause after the prefix.
  EXPECT_GT(r.error().size(), std::string("Failed to write preset: ").size());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("Failed to write preset: ", 0), 0u) << read.error();
  // A failed creation leaves nothing behind in the folder, not even a partial file.
  EXPECT_TRUE(files("chords").empty());
  // The next run writes them.
  ASSERT_TRUE(create_factory_synth_presets(root, 0));
  EXPECT_EQ(files("chords").size(), 3u);
}

TEST_F(PresetsSynthFiles, LookupByName) {
  ASSERT_TRUE(create_factory_synth_presets(root, 0));
  // The levels differ from file to file, so the value read back tells which file was found. They
  // are exact binary fractions, so comparing with == works.
  write(root / "chords" / "Warm  Lead.json", R"({"osc1_level": 0.25})");
  write(root / "chords" / "a.b.json", R"({"osc1_level": 0.5})");
  write(root / "chords" / "x.json", R"({"osc1_level": 0.75})");
  struct Case {
    const char* request;
    std::uint8_t role;
    float level;
  };
  // "  Warm: Lead?  " has ":" and "?" turned into spaces and its ends trimmed, which gives "Warm
  // Lead" with two spaces. "PLUCK 1" needs the case-insensitive match, and roles 1 and 2 find "x"
  // through the fallback to "chords".
  const Case found[] = {{"  Warm: Lead?  ", 0, 0.25f}, {"a..b", 0, 0.5f}, {"../x", 0, 0.75f},
                        {"PLUCK 1", 0, 1.0f},          {"x", 1, 0.75f},   {"x", 2, 0.75f}};
  for (const auto& c : found) {
    auto p = read_synth_preset(root, c.request, c.role);
    ASSERT_TRUE(p) << c.request << ": " << p.error();
    EXPECT_EQ(p->osc1_level, c.level) << c.request;
  }
  struct Failure {
    const char* request;
    std::uint8_t role;
    const char* error;
  };
  // The unusable-name errors quote the request as given, not its cleaned form. The not-found
  // errors name the role's own folder, even where "chords" was searched as well.
  const Failure failures[] = {
      {"...", 0, "'...' is not a usable preset name"},
      {"   ", 0, "'   ' is not a usable preset name"},
      {"\x01\x02", 0, "'\x01\x02' is not a usable preset name"},
      {"nothing", 0, "Preset 'nothing' not found in chords"},
      {"nothing", 1, "Preset 'nothing' not found in melody"},
      {"nothing", 5, "Preset 'nothing' not found in bass"},
  };
  for (const auto& f : failures) {
    auto p = read_synth_preset(root, f.request, f.role);
    ASSERT_FALSE(p) << f.request;
    EXPECT_EQ(p.error(), f.error);
  }

  // Role 0 prefers the provided presets, even a broken one.
  write(root / "for_app_presets" / "x.json", R"({"osc1_level": 0.125})");
  EXPECT_EQ(read_synth_preset(root, "x", 0)->osc1_level, 0.125f);
  write(root / "for_app_presets" / "x.json", "{");
  auto broken = read_synth_preset(root, "x", 0);
  // The intact "x" in "chords" does not stand in for the broken provided one.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Failed to parse preset: ", 0), 0u);
  // Role 1 does not look in "for_app_presets", so it still gets the copy from "chords".
  EXPECT_EQ(read_synth_preset(root, "x", 1)->osc1_level, 0.75f);
}

TEST_F(PresetsSynthFiles, ListingAFolder) {
  for (const char* name : {"a.json", "B.JSON", "_hidden.json", ".json", "notes.txt", "c.json.bak"}) {
    write(root / "chords" / name, "{}");
  }
  auto names = list_synth_preset_files(root / "chords");
  // Sorting is by byte value, which puts "B" before "a".
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("B", "a"));
  EXPECT_TRUE(list_synth_preset_files(root / "missing").empty());
  // A hidden preset can still be read by name.
  EXPECT_TRUE(read_synth_preset(root, "_hidden", 0));
}

TEST(PresetsSynthPresetText, VersionsAndErrors) {
  struct Case {
    const char* text;
    std::uint32_t version;
    float chorus_speed;
    float env_amount;
  };
  // Columns are the text, then the expected version, chorus speed and envelope amount. The version
  // stays as read for converted texts, 0 where only chorus_rate is given, and becomes 3 for texts
  // taken as current. Version 2 ignores chorus_rate but still has its envelope amount converted.
  const Case cases[] = {
      {"{}", 3, 0.5f, 0.0f},
      {R"({"chorus_rate": 2.5})", 0, 0.5f, 0.0f},
      {R"({"chorus_rate": 7.5})", 0, 1.0f, 0.0f},
      {R"({"chorus_rate": -1})", 0, 0.0f, 0.0f},
      {R"({"chorus_rate": "x", "chorus_speed": 0.25})", 0, 0.25f, 0.0f},
      {R"({"schema_version": 2, "chorus_rate": 2.5})", 2, 0.5f, 0.0f},
      {R"({"schema_version": 2, "chorus_rate": 4.0, "chorus_speed": 0.3})", 2, 0.3f, 0.0f},
      {R"({"schema_version": 1, "filter_cutoff": 625.0, "filter_env_amount": 1.0})", 1, 0.5f, 0.2f},
      {R"({"schema_version": 1, "filter_cutoff": 640.0, "filter_env_amount": -0.5})", 1, 0.5f, -0.2f},
      {R"({"schema_version": 1, "filter_cutoff": 640.0, "filter_env_amount": -0.99})", 1, 0.5f, -1.0f},
      {R"({"schema_version": 1, "filter_cutoff": 20000.0, "filter_env_amount": 0.5})", 1, 0.5f, 0.0f},
      {R"({"filter_env_amount": 0.5})", 3, 0.5f, 0.5f},
      {R"({"schema_version": 3, "filter_env_amount": 0.5})", 3, 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    auto p = parse_synth_preset(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->schema_version, c.version) << c.text;
    EXPECT_FLOAT_EQ(p->chorus_speed, c.chorus_speed) << c.text;
    // The converted amounts come out of logarithms, so they are compared with a tolerance.
    EXPECT_NEAR(p->filter_env_amount, c.env_amount, 1e-6) << c.text;
  }
  // A byte order mark, a second value, an unclosed object and a value of the wrong type share one
  // prefix, whether parsing or reading the fields refuses them.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{} {}", "{", R"({"osc1_level": "x"})"}) {
    auto p = parse_synth_preset(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().rfind("Failed to parse preset: ", 0), 0u) << p.error();
  }
  // A record read from a text is sanitised.
  EXPECT_EQ(parse_synth_preset(R"({"unison_voices": 0, "analog_enabled": false})")->unison_voices, 1);
}

TEST_F(PresetsSynthFiles, UnreadableTexts) {
  ASSERT_TRUE(create_factory_synth_presets(root, 0));
  // The byte FF cannot occur in UTF-8, so the text is refused before it reaches the parser and the
  // error has the read prefix.
  write(root / "chords" / "bad.json", "{\"noise_sample\": \"\xFF\"}");
  auto p = read_synth_preset(root, "bad", 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().rfind("Failed to read preset: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::presets

namespace velmora::presets {
namespace {

// A process killed at random moments while it creates the factory presets leaves each preset
// absent or complete: the next run recreates the absent ones and every file loads.
TEST_F(PresetsSynthFiles, KillDuringFactoryCreationLeavesNoEmptyPreset) {
  // The fixed seed repeats the same series of delays, between 200 and 3199 microseconds, though
  // where each kill lands still depends on scheduling.
  std::mt19937 rng(777);
  for (int round = 0; round < 40; ++round) {
    fs::remove_all(root);
    pid_t child = ::fork();
    // The child creates and deletes in an endless loop until it is killed, so it does not get back
    // into the test framework.
    if (child == 0) {
      for (;;) {
        (void)create_factory_synth_presets(root, 0);
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    }
    ::usleep(200 + rng() % 3000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing else touches the folder now. Creation skips
    // existing files, so a truncated one left by the kill would stay and fail the loads below.
    ASSERT_TRUE(create_factory_synth_presets(root, 0));
    for (const char* name : {"pluck 1", "mellow 1", "pad 1"}) {
      auto loaded = read_synth_preset(root, name, 0);
      ASSERT_TRUE(loaded) << "round " << round << ": " << name << ": " << loaded.error();
    }
  }
}

}  // namespace
}  // namespace velmora::presets
