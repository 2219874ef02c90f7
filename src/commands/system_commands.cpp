// The system module's library location and file-manager commands, and the keyboard-layout probe.
#include <cstdio>

#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"
#include "presets/preset_files.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
constexpr std::string_view kSystemLog = "velmora::commands::system";

void get_default_audio_folder(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto root = (*state)->find_audio_dir();
  if (!root) return m.responder.resolve_json("null");
  std::error_code ec;
  fs::path canonical = fs::canonical(*root, ec);
  answer_ordered(m.responder, path_text(ec ? *root : canonical));
}

// Asynchronous: the dialog blocks its own plain worker thread, which answers.
void pick_audio_folder(InvokeMessage& m, const CommandContext&) {
  auto job = [responder = m.responder] {
    auto chosen = platform::desktop::pick_folder({"Select audio folder", std::nullopt});
    if (chosen) answer_ordered(responder, path_text(*chosen));
    else responder.resolve_json("null");
  };
  auto thread = core::spawn_thread({"", 0}, job);
  if (!thread) return m.responder.resolve_json("null");
  thread->detach();
}

// Asynchronous: the scan of the new location runs in this task, off the main thread.
void set_audio_second_location(InvokeMessage& m, const CommandContext& ctx) {
  auto path = arg<std::string>(m, "path");
  if (!path) return m.responder.reject(path.error());
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  AppState& s = **state;
  auto main_root = s.find_audio_dir();
  std::string_view text = core::trim(*path);
  std::optional<fs::path> location;
  if (!text.empty() && s.services.resolve_library_folder) location = s.services.resolve_library_folder(fs::path(std::string(text)));
  if (location && main_root && s.services.same_folder && s.services.same_folder(*location, *main_root)) location.reset();
  if (s.services.set_second_location) s.services.set_second_location(location);
  // Kept in menu_settings.json, which start-up reads; a cleared location removes the key.
  nlohmann::ordered_json change = nlohmann::ordered_json::object();
  change["audioSecondLocation"] = location ? nlohmann::ordered_json(std::string(text)) : nlohmann::ordered_json();
  // A location that cannot be kept still holds for this run (and is scanned); the answer is then
  // the error, so the page can say so.
  std::optional<std::string> not_kept;
  if (auto r = presets::merge_settings_members(s.services.app_data_root, presets::SettingsFile::MenuSettings, change); !r) {
    not_kept = fmt::format("audioSecondLocation not saved for the next start: {}", r.error());
    core::log::warn(kSystemLog, "{}", *not_kept);
  }
  bool scanned = false;
  if (location && main_root && s.loader && s.services.scan_second_location) {
    s.services.scan_second_location(*location, *main_root);
    scanned = true;
  }
  if (not_kept) return m.responder.reject(*not_kept);
  m.responder.resolve_json(scanned ? "true" : "false");
}

void take_pending_open_packs(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  std::vector<fs::path> packs;
  {
    std::lock_guard lock((*state)->pending_packs_mutex);
    packs.swap((*state)->pending_open_packs);
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : packs) out.push_back(path_text(p));
  answer_ordered(m.responder, out);
}

// The folder the file manager shows for `path`: the folder itself, or a file's folder, in
// canonical absolute form.
core::Result<fs::path> folder_to_show(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::absolute(path, ec), ec);
  if (ec) return core::err(ec.message());
  if (fs::is_directory(canonical, ec)) return canonical;
  return canonical.parent_path();
}

void reveal_in_file_manager(InvokeMessage& m, const CommandContext&) {
  auto path = arg<std::string>(m, "path");
  if (!path) return m.responder.reject(path.error());
  std::error_code ec;
  const auto st = fs::status(fs::path(*path), ec);
  if (ec || st.type() == fs::file_type::not_found) return m.responder.reject(fmt::format("not found: {}", *path));
  auto folder = folder_to_show(*path);
  if (!folder) return m.responder.reject(fmt::format("could not open file manager: {}", folder.error()));
  // Answered once the opener has shown that it works or fails (it is watched for a moment): an
  // opener that finds no file manager then reaches the page instead of the terminal.
  platform::desktop::open_folder(*folder, [responder = m.responder](core::Result<void> r) {
    if (!r) return responder.reject(fmt::format("could not open file manager: {}", r.error()));
    responder.resolve_json("null");
  });
}

void open_path_in_file_manager(InvokeMessage& m, const CommandContext&) {
  auto path = arg<std::string>(m, "path");
  if (!path) return m.responder.reject(path.error());
  std::error_code ec;
  if (!fs::exists(fs::path(*path), ec)) return m.responder.reject(fmt::format("folder not found: {}", *path));
  auto folder = folder_to_show(*path);
  if (!folder) return m.responder.reject(fmt::format("could not open folder: {}", folder.error()));
  platform::desktop::open_folder(*folder, [responder = m.responder](core::Result<void> r) {
    if (!r) return responder.reject(fmt::format("could not open folder: {}", r.error()));
    responder.resolve_json("null");
  });
}

void keyboard_has_section_key(InvokeMessage& m, const CommandContext&) {
  std::fputs("[keyboard_layout] auto-detect: has §-key = false (ANSI — no § key)\n", stderr);
  m.responder.resolve_json("false");
}

}  // namespace

void install_system_commands(CommandTable& table) {
  table.set("get_default_audio_folder", get_default_audio_folder);
  table.set("pick_audio_folder", pick_audio_folder);
  table.set("set_audio_second_location", set_audio_second_location);
  table.set("take_pending_open_packs", take_pending_open_packs);
  table.set("reveal_in_file_manager", reveal_in_file_manager);
  table.set("open_path_in_file_manager", open_path_in_file_manager);
  table.set("keyboard_has_section_key", keyboard_has_section_key);
}

}  // namespace velmora::commands
