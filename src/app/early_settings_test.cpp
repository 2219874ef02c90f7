/*
 * Tests the start-up settings on literal JSON texts, on a settings file in a temporary folder and
 * on fixed memory figures. Log lines are checked through a capturing logger, whose take() hands
 * over the lines gathered since the last call. The audio preferences are shared by the whole
 * process and outlive a step, so the order of steps in the file-based test matters.
 */
#include "app/early_settings.hpp"

#include <gtest/gtest.h>

#include "app/test_log_capture.hpp"
#include "audio/audio_engine.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

using vfs::testing_support::TempFolder;
using vfs::testing_support::write_file;

TEST(EarlySettings, DiagnosticsOnlyForTheExactOne) {
  EXPECT_TRUE(audio_diagnostics_on(std::string("1")));
  // The values with a space show that the switch is compared exactly, without trimming.
  for (const char* v : {"true", "0", "", "1 ", " 1", "11"}) EXPECT_FALSE(audio_diagnostics_on(std::string(v))) << v;
  EXPECT_FALSE(audio_diagnostics_on(std::nullopt));
}

TEST(EarlySettings, BufferSizeAndDeviceFromTheSettingsText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> size;
    std::optional<std::string> device;
  };
  // The refused sizes fail for different reasons: 48 is in range but no power of two, 2048 is a
  // power of two above the limit, and 256.0 and "256" have the wrong JSON type. A blank device
  // name is empty once trimmed.
  const Case cases[] = {
      {R"({"modeSetup_audioBufferSize": 512})", 512u, std::nullopt},
      {R"({"modeSetup_audioBufferSize": 32, "modeSetup_audioOutputDevice": "  USB DAC \t"})", 32u, "USB DAC"},
      {R"({"modeSetup_audioBufferSize": 48})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioBufferSize": 2048})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioBufferSize": 0})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioBufferSize": -256})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioBufferSize": 256.0})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioBufferSize": "256"})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioOutputDevice": "   "})", std::nullopt, std::nullopt},
      {R"({"modeSetup_audioOutputDevice": 7})", std::nullopt, std::nullopt},
      {R"([{"modeSetup_audioBufferSize": 512}])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = parse_audio_device_settings(c.text);
    EXPECT_EQ(s.buffer_size, c.size) << c.text;
    EXPECT_EQ(s.output_device, c.device) << c.text;
  }
  // A file nested deeper than the JSON reader allows is one that is not an object.
  const std::string deep = R"({"modeSetup_audioBufferSize": 512, "x": )" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  // The valid 512 ahead of the nested value is lost as well, since the document is refused as a
  // whole.
  EXPECT_EQ(parse_audio_device_settings(deep).buffer_size, std::nullopt);
}

TEST(EarlySettings, SettingsFileReadAndAppliedWithItsLogLines) {
  auto& log = testing_support::capture_logger();
  TempFolder dir;
  // No settings file exists yet, so nothing is stored and the 256 logged below is the preference
  // that already stood. A test that set another size earlier in the same process would change it.
  apply_audio_device_settings(read_audio_device_settings(dir.path()));
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start of the line is compared, because the quoted path of the temporary folder
  // differs between runs.
  EXPECT_EQ(lines[0].message.rfind("[audio-boot] no \"", 0), 0u) << lines[0].message;
  EXPECT_EQ(lines[1].message, "Using audio buffer size: 256 samples");

  write_file(dir.path() / "menu_settings.json", R"({"modeSetup_audioBufferSize": 1024, "modeSetup_audioOutputDevice": " Out "})");
  apply_audio_device_settings(read_audio_device_settings(dir.path()));
  lines = log.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "[audio-boot] preferred output device from settings: Out");
  EXPECT_EQ(lines[1].message, "[audio-boot] buffer size from settings: 1024 samples");
  EXPECT_EQ(lines[2].message, "Using audio buffer size: 1024 samples");
  EXPECT_EQ(audio::buffer_size_pref(), 1024u);
  EXPECT_EQ(audio::output_device_pref(), "Out");

  apply_audio_device_settings(read_audio_device_settings(std::nullopt));
  lines = log.take();
  // The second line is not checked here. It still reports 1024, since settings without a size
  // leave the stored preference as it was.
  EXPECT_EQ(lines[0].message, "[audio-boot] no writable data dir — keeping default output device + buffer size");
}

TEST(EarlySettings, ModelledStringsClampRoundAndKeepDefaults) {
  const auto parsed = parse_modelled_strings(
      R"js({"orchestra": {"gain": 30, "brightness": -40, "loud": 7.5, "quiet": "3"},
          "chamber": {}, "soloist (orch)": 4, "chamber (SATB)": {"loud": -7.5, "gain": 1e300, "brightness": -1e300},
          "extra": {"gain": 3}})js");
  ASSERT_TRUE(parsed);
  auto want = default_modelled_strings();
  // The entry for "orchestra": 30 and -40 are clamped, 7.5 rounds up to 8, and the string "3" is
  // no number, so quiet keeps its default 0.
  want[2] = {24.0f, -18.0f, 8, 0};
  want[1] = {0.0f, -10.0f, -8, 0};  // out-of-range numbers count as not finite
  // Comparing all six entries also shows that the empty object, the bare 4 and the unknown key
  // "extra" changed nothing.
  EXPECT_EQ(*parsed, want);
  EXPECT_FALSE(parse_modelled_strings("[1,2]"));
  EXPECT_FALSE(parse_modelled_strings("{"));
  EXPECT_EQ(default_modelled_strings()[2], (ModelledStringsValues{5, -7, 0, 0}));
}

TEST(EarlySettings, RamLinesNameThePolicyVariable) {
  // Total comes first, then available: 3 << 29 bytes is 1.5 times 2^30, printed as 1.5 GB.
  const SystemRam ram{16ull << 30, 3ull << 29};
  EXPECT_EQ(ram_report_line(RamPolicy::Auto, ram),
            "[ram] policy auto (set VELMORA_RAM_POLICY=force|off to override); RAM available 1.5 GB of 16.0 GB");
  EXPECT_EQ(ram_report_line(RamPolicy::Force, ram),
            "[ram] policy FORCED by VELMORA_RAM_POLICY=force: every instrument converts at load; RAM available 1.5 GB of 16.0 GB");
  EXPECT_EQ(ram_report_line(RamPolicy::Off, ram),
            "[ram] policy OFF by VELMORA_RAM_POLICY=off: no instrument converts at load; RAM available 1.5 GB of 16.0 GB");
  // With the capture at Warn, the report's Info line must not appear.
  auto& log = testing_support::capture_logger(core::log::Level::Warn);
  log_ram_report();
  EXPECT_TRUE(log.take().empty());
  // Sets the capture back to its default level for tests that run later in the same process.
  testing_support::capture_logger();
}

}  // namespace
}  // namespace velmora::app
