/*
 * Drives the preset, settings and menu commands through a Harness, so argument decoding, the call
 * into presets/ and the JSON of the answer are checked together. Each test points the folders into
 * the harness's data directory and installs the commands first. The first test takes one preset
 * through save, list, rename and load, and its steps build on one another; the second holds a
 * folder lock to see how refused saves are kept.
 */
#include "commands/preset_commands.hpp"

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "core/deferred_writes.hpp"
#include "core/test_lock_holder.hpp"

namespace velmora::commands {
namespace {

using testing::Harness;
using testing::J;

TEST(CommandsPresets, SettingsPresetsAndListingsThroughTheTable) {
  Harness h;
  presets::PresetFolders f;
  f.app_data = h.data();
  f.fx_user = h.data() / "presets/fx_presets";
  f.app_user = h.data() / "presets/app_presets/user";
  f.song = h.data() / "presets/song_presets";
  f.midi_maps = h.data() / "presets/midi_maps";
  // `f` is copied into the callback, so the folders must be complete before this line; the library
  // root refers to `h`, through which the table is called.
  install_preset_commands(*h.table, {[f] { return f; }, [&h]() -> core::Result<fs::path> { return h.audio(); },
                                     [] { return std::optional<fs::path>{}; }, [] { return std::int64_t{42}; }});
  EXPECT_EQ(h.call("load_menu_settings").text, "null");
  EXPECT_EQ(h.call("save_menu_settings", J{{"json", "{\"a\":1}"}}).text, "null");
  EXPECT_EQ(h.call("load_menu_settings").json(), "{\"a\":1}");
  auto missing = h.call("save_menu_settings", J::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("invalid args `json` for command `save_menu_settings`"), std::string::npos) << missing.text;

  EXPECT_TRUE(h.call("save_user_preset", J{{"filename", "one"}, {"content", "x"}}).ok);
  EXPECT_EQ(h.call("list_user_presets").text, R"([{"name":"one","folder":"app_presets"}])");
  EXPECT_EQ(h.call("get_next_preset_filename").json(), "user01.txt");
  EXPECT_EQ(h.call("rename_user_preset", J{{"from", "one"}, {"to", "two"}, {"isSong", false}}).json(), "two");
  EXPECT_EQ(h.call("load_user_preset", J{{"filename", "two"}}).json(), "x");
  // rfind with position 0 compares the start only, since the rest of the message depends on why
  // the read failed.
  EXPECT_EQ(h.call("load_fx_preset", J{{"name", "none"}, {"isFactory", true}, {"checkAppSnapshot", false}}).text.rfind(
                "Failed to read fx preset 'none.json': ", 0),
            0u);
  fs::create_directories(h.audio() / "chords");
  EXPECT_EQ(h.call("get_menu_metadata").text, R"({"instrumentJsons":{},"orderFiles":{}})");
}

// While another program holds the data folder, settings saves answer busy within the main loop's
// short wait and are kept, the later save in place of the earlier one; once the folder is free the
// latest is written.
TEST(CommandsPresets, SettingsSavesWhileTheDataFolderIsHeldKeepTheLatest) {
  Harness h;
  presets::PresetFolders f;
  f.app_data = h.data();
  install_preset_commands(*h.table, {[f] { return f; }, [&h]() -> core::Result<fs::path> { return h.audio(); },
                                     [] { return std::optional<fs::path>{}; }, [] { return std::int64_t{42}; }});
  ASSERT_EQ(h.call("save_menu_settings", J{{"json", "{\"a\":1}"}}).text, "null");
  {
    // The lock lasts until this block closes; the saves inside run into it, while the load still
    // answers with the first save's content.
    core::testing::FolderLockHolder holder(h.data());
    ASSERT_TRUE(holder.held());
    for (const char* text : {"{\"a\":2}", "{\"a\":3}"}) {
      auto busy = h.call("save_menu_settings", J{{"json", text}});
      EXPECT_FALSE(busy.ok);
      EXPECT_EQ(busy.text, "busy: the folder " + h.data().string() +
                               " is locked by another program; the change is kept and written as soon as it is free");
    }
    EXPECT_EQ(h.call("load_menu_settings").json(), "{\"a\":1}");
    // Two saves were refused but one write waits, and the retry cannot finish it while the lock is
    // held; after the block the same call returns 0 and the file holds 3.
    EXPECT_EQ(core::deferred_writes().retry(), 1u);
  }
  EXPECT_EQ(core::deferred_writes().retry(), 0u);
  EXPECT_EQ(h.call("load_menu_settings").json(), "{\"a\":3}");
}

}  // namespace
}  // namespace velmora::commands
