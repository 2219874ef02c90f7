// The desktop program while another program holds its data folder's lock: a page's settings save
// is answered "busy" instead of waiting for the holder, other commands and a held note go on, the
// save is written once the folder is free, and the program's data folder is the user's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/spawned_program.hpp"
#include "core/test_lock_holder.hpp"
#include "platform/shell/testing_client.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using platform::shell::testing::BridgeSocket;
using vfs::testing_support::TempFolder;

nlohmann::json reply_to(BridgeSocket& ws, int id) {
  for (int i = 0; i < 1000; ++i) {
    auto msg = nlohmann::json::parse(ws.receive(), nullptr, false);
    if (msg.is_discarded()) return nullptr;
    if (msg.value("kind", "") == "reply" && msg.value("id", -1) == id) return msg;
  }
  return nullptr;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HeldFolder, APageSaveIsAnsweredBusyAndWrittenOnceTheFolderIsFree) {
  TempFolder home;
  const fs::path root = home.path() / "Music" / "Velmora";
  const fs::path data = root / ".data-free";
  fs::create_directories(data);
  ::chmod(root.c_str(), 0755);  // as an earlier version left it
  auto env = fresh_home_env(home.path());
  env["VELMORA_UI_WATCHDOG"] = "off";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, env);
  ASSERT_TRUE(velmora.running());
  ASSERT_TRUE(velmora.read_until([](const std::string& o, const std::string&) { return served_address(o).has_value(); },
                                 std::chrono::seconds(60)))
      << velmora.err();
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is the user's alone";

  const ServedAddress at = *served_address(velmora.out());
  BridgeSocket ws(at.authority, {{"Origin", at.origin()}},
                  platform::shell::testing::bridge_path(at.token));
  ASSERT_TRUE(ws.ok());
  int id = 0;
  const auto invoke = [&](const std::string& cmd, const nlohmann::json& args) {
    ws.send(nlohmann::json{{"kind", "invoke"}, {"id", ++id}, {"cmd", cmd}, {"args", args}}.dump());
    return reply_to(ws, id);
  };
  const nlohmann::json press = {{"id", 1},        {"group", "melody"}, {"source", {{"kind", "note"}, {"note", 60}}},
                                {"velocities", {90}}, {"chordChange", false}, {"mono", false}, {"synth", false}};
  {
    core::testing::FolderLockHolder holder(data);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(invoke("free_press", press).value("ok", false), true);
    // Answered while the holder still keeps the lock: the program did not wait for it.
    const auto saved = invoke("save_menu_settings", {{"json", "{\"kept\":1}"}});
    EXPECT_EQ(saved.value("ok", true), false) << saved.dump();
    EXPECT_EQ(saved.value("error", ""), "busy: the folder " + data.string() +
                                            " is locked by another program; the change is kept and written as soon as "
                                            "it is free");
    EXPECT_EQ(invoke("get_buffer_size", nlohmann::json::object()).value("ok", false), true);
    EXPECT_FALSE(fs::exists(data / "menu_settings.json"));
  }
  // Free again: the kept save is written by the program's own retry.
  for (int i = 0; i < 200 && !fs::exists(data / "menu_settings.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(data / "menu_settings.json"), "{\"kept\":1}");
  EXPECT_EQ(invoke("free_press_end", {{"id", 1}, {"finish", true}, {"synth", false}}).value("ok", false), true);
}

}  // namespace
}  // namespace velmora::app
