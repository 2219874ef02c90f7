/*
 * Checks the set-up hook's separate steps without running the whole hook: the log folder link on a
 * real temporary folder, the second library location, the run-event handler and the MIDI watcher's
 * wiring. Outcomes are read from return values, from the disk and from the log lines that the
 * capture logger collects. That logger, the rebuild flag and the ringing-voice count are
 * process-wide, so tests empty or set them before relying on them. Within a test the steps build
 * on each other: each one starts from the folders, link or records the previous one left.
 */
#include "app/setup_hook.hpp"

#include <gtest/gtest.h>

#include "app/engine_startup.hpp"
#include "app/test_log_capture.hpp"
#include "audio/audio_engine.hpp"
#include "platform/midi_ports/midi_ports.hpp"
#include "vfs/quoted.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using Kind = LogLinkOutcome::Kind;
using vfs::testing_support::TempFolder;
using vfs::testing_support::write_file;

TEST(LogFolderLink, MadeKeptReplacedOrLeftAlone) {
  TempFolder dir;
  const fs::path logs = dir.path() / "data" / "logs";
  const fs::path app_logs = dir.path() / "local" / "com.velmora.free" / "logs";
  const fs::path link = logs / "app logs";

  // Neither folder exists yet, so this first call also covers creating both of them.
  EXPECT_EQ(link_log_folder(logs, app_logs).kind, Kind::Made);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), app_logs);
  // Written through the real folder and looked up through the link, which shows that the link
  // resolves and not just that its stored text matches.
  write_file(app_logs / "app.log", "x");
  EXPECT_TRUE(fs::exists(link / "app.log"));

  EXPECT_EQ(link_log_folder(logs, app_logs).kind, Kind::AlreadyRight);

  // A stale link is replaced; what it pointed to is untouched.
  const fs::path other = dir.path() / "other";
  write_file(other / "keep.txt", "keep");
  // On a symlink, fs::remove deletes the link itself and leaves its target, so the app log folder
  // survives this step.
  fs::remove(link);
  fs::create_directory_symlink(other, link);
  EXPECT_EQ(link_log_folder(logs, app_logs).kind, Kind::Made);
  EXPECT_EQ(fs::read_symlink(link), app_logs);
  EXPECT_TRUE(fs::exists(other / "keep.txt"));

  // A real folder stays as it is, with a log line.
  fs::remove(link);
  // With the link gone, writing below the same path turns "app logs" into a real folder holding a
  // user's file.
  write_file(link / "mine.txt", "mine");
  auto& log = testing_support::capture_logger();
  const auto outcome = link_log_folder(logs, app_logs);
  EXPECT_EQ(outcome.kind, Kind::LeftAlone);
  log_link_outcome(outcome);
  EXPECT_TRUE(fs::exists(link / "mine.txt"));
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[logs] 'app logs' exists and is not a link: left alone");
  EXPECT_EQ(lines[0].target, "velmora::log_locations");

  // The outcome is built by hand, so this covers only how the reason is put into the message, not
  // a real failure on disk.
  log_link_outcome({Kind::NotMade, "stale link not removed"});
  EXPECT_EQ(log.take()[0].message, "[logs] 'app logs' link not made: stale link not removed");
}

TEST(SecondLocation, SettingIsANonEmptyStringVerbatim) {
  TempFolder dir;
  EXPECT_EQ(read_second_location_setting(std::nullopt), std::nullopt);
  // The root exists but holds no settings file yet, which counts as unset just as a missing root
  // does.
  EXPECT_EQ(read_second_location_setting(dir.path()), std::nullopt);
  const auto put = [&](std::string_view text) {
    write_file(dir.path() / "menu_settings.json", text);
    return read_second_location_setting(dir.path());
  };
  EXPECT_EQ(put(R"({"audioSecondLocation": " /x "})"), " /x ");
  EXPECT_EQ(put(R"({"audioSecondLocation": ""})"), std::nullopt);
  EXPECT_EQ(put(R"({"audioSecondLocation": 5})"), std::nullopt);
  // Valid JSON whose top level is an array, as opposed to the next case, which does not parse at
  // all.
  EXPECT_EQ(put(R"(["audioSecondLocation"])"), std::nullopt);
  EXPECT_EQ(put("{"), std::nullopt);
}

TEST(SecondLocation, DecisionDropsUnsetUnresolvedAndSelfCollision) {
  TempFolder dir;
  const fs::path primary = dir.path() / "main";
  fs::create_directories(primary / "chords");
  const fs::path second = dir.path() / "second";
  fs::create_directories(second / "audio" / "melody");
  auto& log = testing_support::capture_logger();

  EXPECT_EQ(decide_second_location(std::nullopt, std::nullopt, primary), std::nullopt);
  auto lines = log.take();
  // Never chosen: no warning, only the two info lines.
  ASSERT_EQ(lines.size(), 2u);
  // Comparing rfind at position 0 with 0 is a prefix test; the rest of the line holds the
  // temporary folder's path, which differs between runs.
  EXPECT_EQ(lines[0].message.rfind("[audio-2nd] settings file key = None (menu_settings.json at None); primary audio tree = Some(\"", 0), 0u);
  EXPECT_EQ(lines[1].level, core::log::Level::Info);
  EXPECT_EQ(lines[1].message, "[audio-2nd] no usable 2nd audio location configured");

  EXPECT_EQ(decide_second_location((dir.path() / "missing").string(), std::nullopt, primary), std::nullopt);
  lines = log.take();
  EXPECT_EQ(lines[1].level, core::log::Level::Warn);
  EXPECT_NE(lines[1].message.find("did not resolve — exists=false"), std::string::npos) << lines[1].message;

  EXPECT_EQ(decide_second_location(primary.string(), std::nullopt, primary), std::nullopt);
  lines = log.take();
  EXPECT_NE(lines[1].message.find("IS the primary audio tree"), std::string::npos);

  // The setting names "second", yet the result is "second/audio": the decision returns the
  // resolved audio tree, not the text of the setting.
  EXPECT_EQ(decide_second_location(second.string(), std::nullopt, primary), second / "audio");
  lines = log.take();
  EXPECT_EQ(lines.back().message, "[audio-2nd] 2nd audio location active: " + vfs::quoted_form(second / "audio"));
}

TEST(RunEvents, ExitRequestRefusedOnlyDuringARebuildAndWithoutACode) {
  testing_support::capture_logger();
  auto handler = make_run_event_handler({});
  platform::shell::Shell shell(platform::shell::ShellConfig{});
  struct Case {
    bool rebuilding;
    std::optional<int> code;
    bool prevented;
  };
  // An exit code of 0 is still a code, so the handler has to test whether one is present and not
  // its value: {true, 0} goes through while {true, nullopt} is refused.
  for (const Case c : {Case{false, std::nullopt, false}, Case{true, std::nullopt, true}, Case{true, 0, false},
                       Case{true, 1, false}}) {
    // Set after the handler was made, so the handler must read the flag at each event and not once
    // at creation.
    ui_rebuild_in_progress.store(c.rebuilding);
    bool prevented = false;
    platform::shell::RunEvent ev{platform::shell::RunEvent::Kind::ExitRequested, c.code, [&] { prevented = true; }};
    handler(shell, ev);
    EXPECT_EQ(prevented, c.prevented) << c.rebuilding << " " << c.code.value_or(-1);
  }
  // The flag outlives this test; left true, it would make later exit requests without a code be
  // refused.
  ui_rebuild_in_progress.store(false);
}

TEST(RunEvents, ExitRunsTheQuitFadeAndLogsAnUnconfirmedOneAtDebug) {
  auto& log = testing_support::capture_logger();
  int fades = 0;
  auto handler = make_run_event_handler([&] {
    ++fades;
    // False stands for a fade that was not confirmed, which leads to the debug line expected
    // below.
    return false;
  });
  platform::shell::Shell shell(platform::shell::ShellConfig{});
  platform::shell::RunEvent ev{platform::shell::RunEvent::Kind::Exit, std::nullopt, {}};
  handler(shell, ev);
  EXPECT_EQ(fades, 1);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[audio] quit fade not confirmed (no running stream?)");
  EXPECT_EQ(lines[0].level, core::log::Level::Debug);
}

TEST(MidiInputWatcherWiring, ReconnectWaitsWhileTheAudioCallbackReportsRingingVoices) {
  auto fake = std::make_shared<platform::midi_ports::FakeMidiBackend>();
  fake->set_inputs({"Keys"});
  auto [tx, rx] = midi::make_midi_out_queue();
  SetupInputs inputs;
  inputs.midi_output = tx;
  // A pointer to the live counter, not a copy of its value, so the stores below are seen by the
  // watcher at its next poll.
  inputs.ringing_voices = &audio::active_voice_count();
  midi::MidiInputWatcher watcher(midi_watcher_context(inputs, fake));
  watcher.start();

  // The callback's count reaches the watcher; a plugged-in port waits for silence.
  audio::active_voice_count().store(2);
  fake->set_inputs({"Keys", "Pads"});
  watcher.poll(false);
  EXPECT_TRUE(watcher.deferred());
  // Only "Keys" is open: the new port is held back while two voices ring, and the existing
  // connection stays.
  EXPECT_EQ(watcher.open_connections(), 1u);

  audio::active_voice_count().store(0);
  // The port list has not changed since the last poll, so it is the deferred reconnect that opens
  // "Pads" now that the count is zero.
  watcher.poll(false);
  EXPECT_FALSE(watcher.deferred());
  EXPECT_EQ(watcher.open_connections(), 2u);
}

}  // namespace
}  // namespace velmora::app
