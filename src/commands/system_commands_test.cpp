// Library location, file-manager, bug report, listing and event commands through the invoke handler.
#include <gtest/gtest.h>

#include "commands/bug_report.hpp"
#include "commands/commands_test_support.hpp"
#include "commands/events.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/http/test_sink.hpp"
#include "tone/tone_info.hpp"

namespace velmora::commands {
namespace {

using namespace testing;

// Replaces the process launcher with one that notes each argument list and reports success, so no
// file manager starts while it is in place. The launcher holds this object's address, so the
// destructor has to take it out, and a copy of the object would not be the one that records.
struct LauncherCapture {
  std::vector<std::vector<std::string>> started;
  LauncherCapture() {
    platform::desktop::set_process_launcher([this](const std::vector<std::string>& argv) -> core::Result<void> {
      started.push_back(argv);
      return {};
    });
  }
  ~LauncherCapture() { platform::desktop::set_process_launcher(nullptr); }
};

// Both commands open a folder, not a file: a file's path leads to the folder that holds it, and a
// path that does not exist is refused before a launch. The last part checks that an error from the
// launcher reaches the caller with each command's own prefix.
TEST(SystemCommands, FileManagerOpensFoldersOnly) {
  Harness h;
  LauncherCapture launcher;
  write_text(h.audio() / "chords" / "a file.txt", "x");
  EXPECT_EQ(h.call("reveal_in_file_manager", J{{"path", (h.audio() / "chords").string()}}).text, "null");
  EXPECT_EQ(h.call("reveal_in_file_manager", J{{"path", (h.audio() / "chords" / "a file.txt").string()}}).text, "null");
  // The path is made canonical first, so chords/../chords comes out as chords and this launch
  // looks like the two before it.
  EXPECT_EQ(h.call("open_path_in_file_manager", J{{"path", (h.audio() / "chords" / ".." / "chords").string()}}).text, "null");
  ASSERT_EQ(launcher.started.size(), 3u);
  for (const auto& argv : launcher.started) EXPECT_EQ(argv, (std::vector<std::string>{"xdg-open", (h.audio() / "chords").string()}));
  const std::string missing = (h.audio() / "missing").string();
  EXPECT_EQ(h.call("reveal_in_file_manager", J{{"path", missing}}).text, "not found: " + missing);
  EXPECT_EQ(h.call("open_path_in_file_manager", J{{"path", missing}}).text, "folder not found: " + missing);
  EXPECT_EQ(launcher.started.size(), 3u);
  platform::desktop::set_process_launcher(
      [](const std::vector<std::string>&) -> core::Result<void> { return core::err("No such file or directory"); });
  EXPECT_EQ(h.call("open_path_in_file_manager", J{{"path", h.audio().string()}}).text,
            "could not open folder: No such file or directory");
  EXPECT_EQ(h.call("reveal_in_file_manager", J{{"path", h.audio().string()}}).text,
            "could not open file manager: No such file or directory");
}

TEST(SystemCommands, LibraryFolderPickerPacksAndKeyboard) {
  Harness h;
  EXPECT_EQ(h.call("get_default_audio_folder").text, "null");
  write_text(h.audio() / "chords" / "x", "");
  EXPECT_EQ(h.call("get_default_audio_folder").json(), h.audio().string());

  platform::desktop::set_folder_picker_stand_in(platform::desktop::FolderPickerStandIn{fs::path("/picked/folder")});
  EXPECT_EQ(h.call("pick_audio_folder").json(), "/picked/folder");
  platform::desktop::set_folder_picker_stand_in(platform::desktop::FolderPickerStandIn{std::nullopt});
  EXPECT_EQ(h.call("pick_audio_folder").text, "null");
  platform::desktop::set_folder_picker_stand_in(std::nullopt);

  h.state->pending_open_packs = {"/a.velmora", "/b.velmora"};
  EXPECT_EQ(h.call("take_pending_open_packs").text, R"(["/a.velmora","/b.velmora"])");
  // The first call swapped the list out under its mutex, so a pack is handed over once and a
  // repeat gets an empty array.
  EXPECT_EQ(h.call("take_pending_open_packs").text, "[]");
  EXPECT_EQ(h.call("keyboard_has_section_key").text, "false");
}

// Follows a second location through resolving, storing, scanning and clearing. Besides the
// callback, a scan needs a resolved location, a main library and a loader; the test adds them one
// at a time, and the answer turns from false to true with the last.
TEST(SystemCommands, SecondLocationIsResolvedClearedAndScanned) {
  Harness h;
  std::vector<std::pair<fs::path, fs::path>> scans;
  // Takes either a folder that contains audio/chords, which resolves to its audio subfolder, or
  // one that contains chords directly, which resolves to itself; others give nullopt, which the
  // command treats as no location.
  h.state->services.resolve_library_folder = [](const fs::path& f) -> std::optional<fs::path> {
    std::error_code ec;
    if (fs::is_directory(f / "audio" / "chords", ec)) return f / "audio";
    if (fs::is_directory(f / "chords", ec)) return f;
    return std::nullopt;
  };
  // fs::equivalent compares the folders on disk and not their spelling, and with an error code
  // given it returns false for a path that does not exist instead of throwing.
  h.state->services.same_folder = [](const fs::path& a, const std::optional<fs::path>& b) {
    std::error_code ec;
    return b && fs::equivalent(a, *b, ec);
  };
  h.state->services.scan_second_location = [&](const fs::path& s, const fs::path& m) { scans.emplace_back(s, m); };
  TempDir other;
  fs::create_directories(other.path() / "audio" / "chords");
  // No main library: stored, not scanned.
  EXPECT_EQ(h.call("set_audio_second_location", J{{"path", "  " + other.path().string() + "\n"}}).text, "false");
  EXPECT_EQ(h.second, other.path() / "audio");
  fs::create_directories(h.audio() / "chords");
  // No sample library: still not scanned.
  EXPECT_EQ(h.call("set_audio_second_location", J{{"path", other.path().string()}}).text, "false");
  h.state->loader.emplace();
  EXPECT_EQ(h.call("set_audio_second_location", J{{"path", other.path().string()}}).text, "true");
  ASSERT_EQ(scans.size(), 1u);
  // The location is kept for the next start; clearing it removes the key, other keys stay.
  const auto settings = [&] { return J::parse(read_text(h.data() / "menu_settings.json")); };
  // The settings file keeps the trimmed text as given, not the resolved audio subfolder that
  // `h.second` holds.
  EXPECT_EQ(settings(), (J{{"audioSecondLocation", other.path().string()}}));
  write_text(h.data() / "menu_settings.json", R"({"audioSecondLocation": "/old", "keep": true})");
  EXPECT_EQ(scans[0].first, other.path() / "audio");
  // None of these yields a second location: blank texts trim to nothing, and the main library
  // itself is recognised by same_folder and dropped.
  for (std::string p : {std::string("   "), std::string(), h.audio().string(), h.dir.path().string()}) {
    // Set to a dummy each round, so nullopt afterwards proves that this call cleared it.
    h.second = fs::path("/x");
    EXPECT_EQ(h.call("set_audio_second_location", J{{"path", p}}).text, "false") << p;
    EXPECT_EQ(h.second, std::nullopt) << p;
    EXPECT_EQ(settings(), (J{{"keep", true}})) << p;
  }
  EXPECT_EQ(scans.size(), 1u);
  // A settings file that cannot take the location (here nested 100,000 levels deep): the location
  // holds for this run and is scanned, the file is left alone, and the answer is the error.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  write_text(h.data() / "menu_settings.json", deep);
  auto r = h.call("set_audio_second_location", J{{"path", other.path().string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "audioSecondLocation not saved for the next start: " + (h.data() / "menu_settings.json").string() +
                        " is not a JSON object; left as it is");
  // Holds because the command hands the location to its service before it tries the settings file,
  // and rejects only after the scan.
  EXPECT_EQ(h.second, other.path() / "audio");
  EXPECT_EQ(scans.size(), 2u);
  EXPECT_EQ(read_text(h.data() / "menu_settings.json"), deep);
}

TEST(BugReport, ReferenceAndBody) {
  for (const char* good : {"VE-ABCDEF", "VE-Z23456", "VE-HJKMNP"}) EXPECT_TRUE(is_report_reference(good)) << good;
  for (const char* bad : {"VE-ABCDE1", "VE-ABCDE0", "VE-ABCDEI", "VE-ABCDEO", "VE-abcdef", "ve-ABCDEF", "VE-ABCDE",
                          "VE-ABCDEF ", "VE-ABCDÉ"})
    EXPECT_FALSE(is_report_reference(bad)) << bad;
  BugReportInput in{"VE-ABCDEF", "  \"hi\"\n\ttab\x01 ü  ", false, std::string("  ")};
  auto body = bug_report_body(in, "1.2.3", "linux Debian x86_64", std::nullopt);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"ref":"VE-ABCDEF","message":"\"hi\"\n\ttab\u0001 ü","app_version":"1.2.3",)"
                   R"("os":"linux Debian x86_64","product":"velmora-free"})");
  in.reply_email = " me@example.org ";
  auto with = bug_report_body(in, "1.2.3", "os", std::string("L"));
  EXPECT_NE(with->find(R"("reply_email":"me@example.org","logs":"L","product")"), std::string::npos);
  in.message = " \n ";
  EXPECT_EQ(bug_report_body(in, "1", "os", std::nullopt).error(), "empty message");
  std::string wide;
  // 20000 times é is 40000 bytes in UTF-8 and still accepted, while 20001 is refused, so the limit
  // counts characters and not bytes.
  for (int i = 0; i < 20000; ++i) wide += "é";
  in.message = wide;
  EXPECT_TRUE(bug_report_body(in, "1", "os", std::nullopt).has_value());
  in.message = wide + "é";
  EXPECT_EQ(bug_report_body(in, "1", "os", std::nullopt).error(), "message too long");
}

TEST(BugReport, LogSections) {
  TempDir dir;
  const fs::path data = dir.path() / "data", logs = dir.path() / "applogs";
  EXPECT_EQ(bug_report_logs(data, logs),
            "=== session log (not found) ===\n\n=== frontend.log === (not found)\n\n=== app.log === (not found)\n\n");
  write_text(data / "logs" / "2026-01-01.log", "old\n");
  write_text(data / "logs" / "2026-02-01.log", "new");
  write_text(data / "logs" / "2026-03-01.LOG", "upper");
  // A folder named like the newest log; neither it nor the upper-case .LOG file is picked, so
  // 2026-02-01.log is the session log.
  fs::create_directories(data / "logs" / "2026-04-01.log");
  write_text(logs / "app.log", "a\n");
  // "new" ended without a newline and gets one, "a\n" does not get a second, so both sections
  // close with one blank line.
  EXPECT_EQ(bug_report_logs(data, logs),
            "=== 2026-02-01.log ===\nnew\n\n=== frontend.log === (not found)\n\n=== app.log ===\na\n\n");
}

// Sends reports to an HTTP server inside the test and checks request, log and answer. The service
// settings are replaced between calls, and the sink's request count shows which calls sent
// something: the success and the http 500 did, the bad reference did not.
TEST(BugReport, SentToTheConfiguredServiceAndFailuresAnswered) {
  Harness h;
  platform::http::testing::LoopbackSink sink(204);
  h.state->services.bug_report = {sink.base_url(), true};
  // More than 300,000 characters, which is more than a report takes, so the start is cut and the
  // marker checked below stands in its place.
  write_text(h.logs() / "app.log", std::string(300000, 'x') + "\nlast line\n");
  log_capture().clear();
  auto ok = h.call("bug_report_send",
                   J{{"reference", "VE-ABCDEF"}, {"message", "It broke"}, {"sendLogs", true}, {"replyEmail", "me@x.org"}});
  EXPECT_EQ(ok.text, "null");
  auto reqs = sink.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /bug-report HTTP/1.1"));
  EXPECT_NE(reqs[0].head.find("User-Agent: velmora-bug-report/0.9.0"), std::string::npos);
  auto body = J::parse(reqs[0].body);
  EXPECT_EQ(body["ref"], "VE-ABCDEF");
  EXPECT_EQ(body["app_version"], "9.8.7");
  EXPECT_EQ(body["os"].get<std::string>().rfind("linux", 0), 0u);
  EXPECT_NE(body["logs"].get<std::string>().find("=== app.log ===\n[… earlier lines cut …]\n"), std::string::npos);
  EXPECT_TRUE(log_capture().contains("[bug-report] sent VE-ABCDEF"));
  // The body and the reply address never reach the log.
  EXPECT_FALSE(log_capture().contains("me@x.org"));
  EXPECT_FALSE(log_capture().contains("It broke"));

  sink.set_status(500);
  EXPECT_EQ(h.call("bug_report_send", J{{"reference", "VE-ABCDEF"}, {"message", "m"}, {"sendLogs", false}}).text, "http 500");
  EXPECT_EQ(J::parse(sink.requests().back().body).count("logs"), 0u);
  EXPECT_TRUE(log_capture().contains("[bug-report] VE-ABCDEF not sent: http 500"));
  EXPECT_EQ(h.call("bug_report_send", J{{"reference", "VE-ABCDE1"}, {"message", "m"}, {"sendLogs", false}}).text, "bad ref");
  EXPECT_EQ(sink.requests().size(), 2u);

  platform::http::testing::ClosedPort dead;
  h.state->services.bug_report = {dead.base_url(), true};
  auto net = h.call("bug_report_send", J{{"reference", "VE-ABCDEF"}, {"message", "m"}, {"sendLogs", false}});
  EXPECT_EQ(net.text.rfind("network: ", 0), 0u) << net.text;
  h.state->services.bug_report = {std::nullopt, false};
  EXPECT_EQ(h.call("bug_report_send", J{{"reference", "VE-ABCDEF"}, {"message", "m"}, {"sendLogs", false}}).text,
            "bug reports are not configured (no report service is set)");
  // A plain http:// service is refused unless the test-only switch allows it.
  h.state->services.bug_report = {sink.base_url(), false};
  auto plain = h.call("bug_report_send", J{{"reference", "VE-ABCDEF"}, {"message", "m"}, {"sendLogs", false}});
  EXPECT_EQ(plain.text.rfind("network: ", 0), 0u) << plain.text;
  EXPECT_EQ(sink.requests().size(), 2u);
}

TEST(ToneListings, LayersAndLoops) {
  Harness h;
  struct Folder {
    std::uint16_t code;
    const char* folder;
    std::vector<const char*> files;
    bool multi, looped;
  };
  // The expectations below follow from the file names: C4_dyn2 beside an unmarked file is not
  // listed as multi, C4_dyn1 beside one is, names ending in _rel do not add a layer, and files in
  // the subfolders 1 and 2 count together, here dyn3 and dyn4.
  const Folder folders[] = {
      {201, "chords/a/Dyn2Only", {"C4_dyn2.wav", "D4.wav"}, false, false},
      {202, "chords/a/Two", {"C4_dyn1.wav", "D4.wav"}, true, false},
      {203, "chords/a/Rel", {"C4_dyn1_rel.wav", "C4_rel.wav"}, false, false},
      {204, "chords/a/Sub", {"1/C4_dyn3.wav", "2/C4_dyn4.wav"}, true, true},
  };
  tone::ToneInfoMap map;
  for (const auto& f : folders) {
    tone::ToneInfo info;
    info.folder = f.folder;
    map[tone::tone_from_code(f.code)] = info;
    for (const char* file : f.files) write_text(h.audio() / f.folder / file, "");
  }
  // The loop points lie in a samples.json beside the file they describe, under its name without
  // the extension, and this one entry makes 204 looped.
  write_text(h.audio() / "chords/a/Sub/2/samples.json", R"({"C4_dyn4": {"loop_start": 10, "loop_end": 900}})");
  tone::TONE_INFO_TABLE.replace_all(std::move(map));
  auto sorted = [](J j) {
    std::vector<int> v = j.get<std::vector<int>>();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(h.call("list_multi_dyn_tones").json()), (std::vector<int>{202, 204}));
  EXPECT_EQ(sorted(h.call("list_looped_tones").json()), (std::vector<int>{204}));
  h.state->services.audio_dirs.user_audio_dir = h.dir.path() / "no-library";
  EXPECT_EQ(h.call("list_multi_dyn_tones").text, "[]");
  EXPECT_EQ(h.call("list_looped_tones").text, "[]");
}

// Compares the payloads as text, so key order counts as well as values. In recording-interrupted,
// a missing take, file list or error is sent as null or an empty array and not left out.
TEST(Events, PayloadsAndToneCodes) {
  CaptureSink sink;
  ASSERT_TRUE(emit_recording_interrupted(sink, std::nullopt, {}, std::string("commit interrupted take: disk full")));
  ASSERT_TRUE(emit_recording_interrupted(sink, std::string("T1"), {"/r/a.wav"}, std::nullopt));
  ASSERT_TRUE(emit_midi_ports_changed(sink, {"in"}, {"out A", "out B"}));
  ASSERT_TRUE(emit_u8_event(sink, "lightpad-mode-changed", 8));
  emit_instrument_load_failed(sink, tone::tone_from_code(17), 3);
  // 40001 is above 32767, so a code passed through a signed 16-bit type would come out negative.
  emit_instrument_load_failed(sink, tone::tone_from_code(40001), 0);
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(sink.events, (std::vector<E>{
                             {"recording-interrupted", R"({"takeId":null,"files":[],"error":"commit interrupted take: disk full"})"},
                             {"recording-interrupted", R"({"takeId":"T1","files":["/r/a.wav"],"error":null})"},
                             {"midi-ports-changed", R"({"inputs":["in"],"outputs":["out A","out B"]})"},
                             {"lightpad-mode-changed", "8"},
                             {"instrument-load-failed", R"({"tone":17,"found":3})"},
                             {"instrument-load-failed", R"({"tone":40001,"found":0})"},
                         }));
}

}  // namespace
}  // namespace velmora::commands
