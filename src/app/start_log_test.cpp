// What a headless start says about the MIDI system when this machine has no sequencer: one warning
// for the whole run, and none of the libraries' own raw messages on the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/spawned_program.hpp"
#include "platform/shell/testing_client.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

using platform::shell::testing::BridgeSocket;
using vfs::testing_support::TempFolder;

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(StartLog, NoSequencerIsSaidOnceAndTheLibrariesStayQuiet) {
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has a sequencer";
  TempFolder home;
  auto env = fresh_home_env(home.path());
  env["VELMORA_UI_WATCHDOG"] = "off";
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, env);
  ASSERT_TRUE(velmora.read_until([](const std::string& o, const std::string&) { return served_address(o).has_value(); },
                                 std::chrono::seconds(60)))
      << velmora.err();
  const ServedAddress at = *served_address(velmora.out());
  const std::string port = std::to_string(at.port);
  // The page lists the ports at every rescan; each listing builds a backend of its own.
  BridgeSocket ws(at.authority, {{"Origin", at.origin()}}, platform::shell::testing::bridge_path(at.token));
  ASSERT_TRUE(ws.ok());
  for (int id = 1; id <= 4; ++id) {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", id}, {"cmd", id % 2 ? "midi_list_ports" : "get_midi_input_ports"}, {"args", nlohmann::json::object()}}.dump());
    for (int i = 0; i < 1000; ++i) {
      auto msg = nlohmann::json::parse(ws.receive());
      if (msg.value("kind", "") == "reply" && msg.value("id", -1) == id) break;
    }
  }
  velmora.stop();
  const std::string& err = velmora.err();
  EXPECT_EQ(count(err, "MIDI unavailable (no ALSA sequencer)"), 1u) << err;
  EXPECT_EQ(count(err, "ALSA lib"), 0u) << err;
  // RtMidi's own text stands on a line of its own; the log's warning quotes it after a time stamp.
  EXPECT_EQ(count(err, "\nMidiInAlsa::initialize"), 0u) << err;
  EXPECT_EQ(count(err, "\nMidiOutAlsa::initialize"), 0u) << err;
}

}  // namespace
}  // namespace velmora::app
