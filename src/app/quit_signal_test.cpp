// The desktop program quits on SIGINT and SIGTERM as on its close button: a take being recorded
// is committed, the shut-down lines reach the log, and the exit status is 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "app/spawned_program.hpp"
#include "platform/shell/testing_client.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using platform::shell::testing::BridgeSocket;
using vfs::testing_support::TempFolder;

std::map<std::string, std::string> fresh_home(const fs::path& home) {
  auto env = fresh_home_env(home);
  env["VELMORA_UI_WATCHDOG"] = "off";
  // The exit itself is under test here, not what the program still holds when it ends.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

// The reply to invoke `id`, skipping the events the program sends meanwhile.
nlohmann::json reply_to(BridgeSocket& ws, int id) {
  for (int i = 0; i < 1000; ++i) {
    auto msg = nlohmann::json::parse(ws.receive());
    if (msg.value("kind", "") == "reply" && msg.value("id", -1) == id) return msg;
  }
  return nullptr;
}

class QuitSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignal, DuringATakeCommitsTheTakeAndExitsWithStatusZero) {
  const int sig = GetParam();
  const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  TempFolder home;
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, fresh_home(home.path()));
  ASSERT_TRUE(velmora.running());
  ASSERT_TRUE(velmora.read_until([](const std::string& o, const std::string&) { return served_address(o).has_value(); },
                                 std::chrono::seconds(60)))
      << velmora.err();
  const ServedAddress at = *served_address(velmora.out());

  BridgeSocket ws(at.authority, {{"Origin", at.origin()}},
                  platform::shell::testing::bridge_path(at.token));
  ASSERT_TRUE(ws.ok());
  ws.send(nlohmann::json{{"kind", "invoke"}, {"id", 1}, {"cmd", "start_audio_recording"},
                         {"args", {{"takeId", "signal-take"}, {"stems", {"master"}}}}}
              .dump());
  const auto started = reply_to(ws, 1);
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  // The page's record button also starts the free-chord take; one note of the synthesiser (it
  // sounds without samples) is held while the take records, then let go.
  int id = 2;
  const auto call = [&](const char* cmd, const nlohmann::json& args) {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto answered = reply_to(ws, id++);
    return answered.value("ok", false) ? std::string() : std::string(cmd) + ": " + answered.dump();
  };
  ASSERT_EQ(call("set_tone", {{"tone", 2}}), "");
  ASSERT_EQ(call("free_take_start", nlohmann::json::object()), "");
  ASSERT_EQ(call("free_press", {{"id", 1}, {"group", "melody"}, {"source", {{"kind", "note"}, {"note", 64}}}, {"velocities", {100}},
                                {"chordChange", false}, {"mono", false}, {"synth", false}}),
            "");
  const fs::path recordings = home.path() / "Music/Velmora/user_recordings_free";
  // Let the take record a moment (not a timing check: any length commits).
  velmora.read_until([](const std::string&, const std::string&) { return false; }, std::chrono::milliseconds(800));
  ASSERT_EQ(call("free_press_end", {{"id", 1}, {"finish", true}, {"synth", false}}), "");

  const int status = velmora.signal_and_wait(sig, std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << velmora.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << velmora.err();
  const std::string& err = velmora.err();
  const auto pos = [&](std::string_view text) { return err.find(text); };
  ASSERT_NE(pos("[shutdown] " + name + " received"), std::string::npos) << err;
  ASSERT_NE(pos("[shutdown] take signal-take committed"), std::string::npos) << err;
  ASSERT_NE(pos("[shutdown] exiting with status 0"), std::string::npos) << err;
  EXPECT_LT(pos("[shutdown] " + name + " received"), pos("[shutdown] take signal-take committed"));
  EXPECT_LT(pos("[shutdown] take signal-take committed"), pos("[shutdown] exiting with status 0"));

  // The take was committed at the exit as a take saved from the page: its folder holds its audio
  // and its MIDI file, nothing lies loose beside it, and no live take folder is left for the next
  // start's recovery.
  std::error_code ec;
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(recordings, ec)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"signal-take"}) << err;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(recordings / "signal-take", ec)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u) << fmt::format("{}", fmt::join(files, ", "));
  EXPECT_EQ(files[0], "signal-take.mid");
  EXPECT_TRUE(files[1].starts_with("signal-take_") && files[1].ends_with(".wav")) << files[1];
  EXPECT_GT(fs::file_size(recordings / "signal-take" / files[1], ec), 44u) << "the audio holds frames";
  std::string midi;
  {
    std::ifstream in(recordings / "signal-take" / files[0], std::ios::binary);
    midi.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GE(midi.size(), 14u);
  EXPECT_EQ(midi.substr(0, 4), "MThd");
  EXPECT_NE(midi.find(std::string("\x90\x40", 2)), std::string::npos) << "the played note is in the MIDI file";
  EXPECT_NE(err.find("[shutdown] take MIDI file saved as"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(QuitSignal, HangupQuitsWithoutAWindow) {
  TempFolder home;
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, fresh_home(home.path()));
  ASSERT_TRUE(velmora.read_until([](const std::string& o, const std::string&) { return served_address(o).has_value(); },
                                 std::chrono::seconds(60)))
      << velmora.err();
  const int status = velmora.signal_and_wait(SIGHUP, std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << velmora.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(velmora.err().find("[shutdown] SIGHUP received"), std::string::npos) << velmora.err();
}

}  // namespace
}  // namespace velmora::app
