// The desktop program whose console reader goes away during a take (a pager that is quit,
// "| head"): it goes on without its console, the take is committed, and it quits normally.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/spawned_program.hpp"
#include "platform/shell/testing_client.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using platform::shell::testing::BridgeSocket;
using vfs::testing_support::TempFolder;

// The reply to invoke `id`, skipping the events the program sends meanwhile.
nlohmann::json reply_to(BridgeSocket& ws, int id) {
  for (int i = 0; i < 1000; ++i) {
    auto msg = nlohmann::json::parse(ws.receive(), nullptr, false);
    if (msg.is_discarded()) return nullptr;
    if (msg.value("kind", "") == "reply" && msg.value("id", -1) == id) return msg;
  }
  return nullptr;
}

TEST(BrokenConsole, ReaderClosedDuringATakeTheTakeIsCommitted) {
  TempFolder home;
  auto env = fresh_home_env(home.path());
  env["VELMORA_UI_WATCHDOG"] = "off";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, env);
  ASSERT_TRUE(velmora.running());
  ASSERT_TRUE(velmora.read_until([](const std::string& o, const std::string&) { return served_address(o).has_value(); },
                                 std::chrono::seconds(60)))
      << velmora.err();
  const ServedAddress at = *served_address(velmora.out());
  BridgeSocket ws(at.authority, {{"Origin", at.origin()}},
                  platform::shell::testing::bridge_path(at.token));
  ASSERT_TRUE(ws.ok());
  int id = 0;
  const auto invoke = [&](const std::string& cmd, const nlohmann::json& args) {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", ++id}, {"cmd", cmd}, {"args", args}}.dump());
    return reply_to(ws, id);
  };
  const auto started = invoke("start_audio_recording", {{"takeId", "pipe-take"}, {"stems", {"master"}}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();

  velmora.close_output();
  // Each of these is logged to the console before it is answered: the first write meets the
  // closed pipe.
  for (int i = 0; i < 3; ++i) {
    const auto logged = invoke("frontend_log", {{"msg", "after the console went away " + std::to_string(i)}});
    ASSERT_EQ(logged.value("ok", false), true) << logged.dump() << " status " << velmora.wait_status();
  }
  // The take's MIDI file (a header and an empty track) is committed with it: the take holds only
  // silence, whose audio stems are dropped.
  const std::vector<int> midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0,
                                 'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
  const auto stopped = invoke("stop_audio_recording", {{"looping", false}, {"midiBytes", midi}});
  ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
  EXPECT_FALSE(velmora.ended()) << "status " << velmora.wait_status();

  // The take was committed (its file is in the recordings folder), and no live take folder is left
  // for the next start's recovery.
  const fs::path recordings = home.path() / "Music/Velmora/user_recordings_free";
  EXPECT_TRUE(fs::is_regular_file(recordings / "pipe-take.mid")) << stopped.dump();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(recordings, ec))
    EXPECT_FALSE(e.path().filename().string().starts_with(".rec_")) << e.path();

  const int status = velmora.signal_and_wait(SIGTERM, std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::app
