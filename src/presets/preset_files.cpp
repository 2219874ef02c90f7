#include "presets/preset_files.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/deferred_writes.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "presets/order_files.hpp"
#include "vfs/quoted.hpp"

namespace velmora::presets {
namespace {

constexpr std::string_view kLog = "velmora::commands::presets";
constexpr std::string_view kOrderLog = "velmora::preset_order";
// Front-end texts are small; the cap keeps a stray large file from being read whole.
constexpr std::uint64_t kMaxPresetBytes = std::uint64_t{32} << 20;

using core::err;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

std::string shown(const fs::path& p) { return core::utf8_lossy(p.native()); }

// The system's reason of a file helper's error ("write /x.tmp: No space left" → "No space left").
std::string reason(const std::string& error) {
  const auto at = error.rfind(": ");
  return at == std::string::npos ? error : error.substr(at + 2);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A folder, never a link to one: walks do not follow links.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

core::Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return {};
}

core::Result<std::string> read_utf8(const fs::path& p) {
  auto text = core::read_file_capped(p, kMaxPresetBytes);
  if (!text) return err(text.error());
  if (!core::is_valid_utf8(*text)) return err("stream did not contain valid UTF-8");
  return std::move(*text);
}

core::Result<void> write_text(const fs::path& p, std::string_view content) {
  auto r = core::write_file_atomically(p, content);
  if (!r) return err(reason(r.error()));
  return {};
}

// A name that becomes one file name inside its folder.
bool leaves_folder(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !leaves_folder(name);
}

std::string strip_txt(std::string_view s) {
  s = core::trim(s);
  while (s.ends_with(".txt")) s.remove_suffix(4);
  return std::string(core::trim(s));
}

// The file name without its extension ("x.json" → "x"; ".hidden" stays as it is).
std::string preset_stem(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

fs::path fx_factory_dir(const PresetFolders& f) { return f.fx_factory.value_or(fs::path("../public/fx_presets")); }
std::string fx_file_name(std::string_view name) {
  return name.ends_with(".json") ? std::string(name) : fmt::format("{}.json", name);
}
std::string txt_file_name(std::string_view name) {
  return name.ends_with(".txt") ? std::string(name) : fmt::format("{}.txt", name);
}

core::Result<Json> save_into(const fs::path& dir, const std::string& file, std::string_view content,
                             std::string_view mkdir_text, std::string_view write_text_prefix,
                             std::string_view log_text) {
  if (auto r = make_dirs(dir); !r) return err(fmt::format("{}: {}", mkdir_text, r.error()));
  const fs::path target = dir / file;
  if (auto r = write_text(target, content); !r) return err(fmt::format("{}: {}", write_text_prefix, r.error()));
  core::log::info(kLog, "{}: {}", log_text, shown(target));
  return Json(shown(target));
}

}  // namespace

// --- settings files -------------------------------------------------------------------------

std::string_view settings_file_name(SettingsFile file) {
  switch (file) {
    case SettingsFile::MenuSettings: return "menu_settings.json";
    case SettingsFile::FxSession: return "fx_session.json";
    case SettingsFile::MidiCalibration: return "midi_calibration.json";
  }
  return "menu_settings.json";
}

namespace {
// Settings files the program merges into are small; a larger one is refused rather than read.
constexpr std::uint64_t kMaxSettingsBytes = std::uint64_t{4} << 20;

// The members of menu_settings.json that the back end itself writes (device choices and the second
// library location). A whole save from the page keeps them unless it names them.
constexpr std::string_view kBackendMenuKeys[] = {"modeSetup_audioOutputDevice", "modeSetup_audioBufferSize",
                                                 "audioSecondLocation"};

// Held by every merge and whole save of a settings file, from before its read until after its
// write: one writer at a time in this process, and across processes of the user through the
// folder's lock (the one the sidecar writers use), so that no writer's change is lost to another's.
class SettingsLock {
 public:
  /// None when the folder's lock is not free within `wait` (another program holds it).
  static core::Result<std::optional<SettingsLock>> take(const fs::path& folder, std::chrono::milliseconds wait) {
    SettingsLock held;
    held.guard_ = std::unique_lock(mutex());
    if (auto r = make_dirs(folder); !r) return err(fmt::format("mkdir failed: {}", r.error()));
    auto lock = core::FolderLock::acquire_within(folder, wait);
    if (!lock) return err(fmt::format("lock failed: {}", reason(lock.error())));
    if (!*lock) return std::optional<SettingsLock>{};
    held.folder_.emplace(std::move(**lock));
    return std::optional<SettingsLock>(std::move(held));
  }

 private:
  SettingsLock() = default;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::unique_lock<std::mutex> guard_;
  std::optional<core::FolderLock> folder_;
};

// The file a settings file is written to: the file itself, or, where it is a link, the file the
// link leads to, so that the link stays in place and its target is replaced atomically. A link
// that leads nowhere is refused: following it would create a file wherever it points.
core::Result<fs::path> settings_target(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::symlink) return path;
  fs::path target = fs::canonical(path, ec);
  if (ec) return err(fmt::format("{} is a link that leads to no file ({}); left as it is", shown(path), ec.message()));
  return target;
}

// A target that is there must be a regular file: a folder, a FIFO or a device is never replaced.
core::Result<void> check_replaceable(const fs::path& target, const fs::path& named) {
  std::error_code ec;
  const auto type = fs::symlink_status(target, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::regular) return {};
  if (type == fs::file_type::directory) return err(fmt::format("{} is a folder, not a file; left as it is", shown(named)));
  return err(fmt::format("{} is not a regular file; left as it is", shown(named)));
}

// The text of a settings file: none when there is no file, an error for what cannot be read
// (not a regular file, larger than the cap, unreadable).
core::Result<std::optional<std::string>> read_settings_text(const fs::path& target, const fs::path& named) {
  if (!entry_exists(target)) return std::optional<std::string>{};
  if (auto r = check_replaceable(target, named); !r) return err(r.error());
  std::error_code ec;
  if (const auto size = fs::file_size(target, ec); !ec && size > kMaxSettingsBytes)
    return err(fmt::format("{} is too large ({} bytes, limit {}); left as it is", shown(named), size, kMaxSettingsBytes));
  auto text = core::read_file_capped(target, kMaxSettingsBytes);
  if (!text) return err(fmt::format("read failed: {}", reason(text.error())));
  return std::optional<std::string>(std::move(*text));
}

// A settings text as an object; an empty (or blank) text is an empty object. A text that is not
// an object, or nests deeper than the reader's limit, gives none.
std::optional<Ordered> settings_object(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Ordered::object();
  core::json::ParseOptions options;
  options.max_bytes = kMaxSettingsBytes;
  auto doc = core::json::parse_ordered(text, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

core::Result<void> write_settings(const fs::path& target, std::string_view text) {
  if (auto r = core::write_file_atomically(target, text); !r) {
    const bool at_rename = r.error().starts_with("rename ");
    return err(fmt::format("{} failed: {}", at_rename ? "rename" : "write", reason(r.error())));
  }
  return {};
}

// A page's whole menu_settings.json with the back end's members of the current file that it does
// not name added at its end. Texts that are not objects (the current one or the new one) are
// taken as they are.
std::string with_backend_members(std::string_view text, const std::optional<std::string>& current) {
  if (!current) return std::string(text);
  const auto old = settings_object(*current);
  if (!old) return std::string(text);
  auto doc = settings_object(text);
  if (!doc) return std::string(text);
  bool added = false;
  for (std::string_view key : kBackendMenuKeys) {
    const std::string k(key);
    if (auto it = old->find(k); it != old->end() && !doc->contains(k)) {
      (*doc)[k] = *it;
      added = true;
    }
  }
  return added ? core::json::write(*doc) : std::string(text);
}
}  // namespace

namespace {

// The member changes of a merge applied to a settings file (a null value removes its member).
core::Result<void> merge_members_into(const fs::path& path, const Ordered& changes) {
  auto target = settings_target(path);
  if (!target) return err(target.error());
  auto text = read_settings_text(*target, path);
  if (!text) return err(text.error());
  Ordered doc = Ordered::object();
  if (*text) {
    auto parsed = settings_object(**text);
    if (!parsed) return err(fmt::format("{} is not a JSON object; left as it is", shown(path)));
    doc = std::move(*parsed);
  }
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) doc.erase(key);
    else doc[key] = value;
  }
  return write_settings(*target, core::json::write(doc));
}

// A whole save of a settings file; menu_settings.json keeps the back end's members it does not name.
core::Result<void> save_whole_into(const fs::path& path, const std::string& text) {
  auto target = settings_target(path);
  if (!target) return err(target.error());
  if (auto r = check_replaceable(*target, path); !r) return err(r.error());
  std::string content(text);
  if (path.filename() == settings_file_name(SettingsFile::MenuSettings)) {
    // The current file only lends its back-end members; one that cannot be read lends none.
    auto current = read_settings_text(*target, path);
    content = with_backend_members(text, current ? *current : std::nullopt);
  }
  // Written through a temporary file and a rename, so a failed save keeps the previous file.
  return write_settings(*target, content);
}

// A settings write as data: {"whole": text} for a whole save, {"members": {...}} for a merge, or
// both (the save, then the merge's changes).
core::Result<void> apply_settings_edit(const fs::path& path, const Ordered& edit) {
  if (!edit.is_object()) return err("not a settings change");
  const auto whole = edit.find("whole");
  const auto members = edit.find("members");
  if ((whole != edit.end() && !whole->is_string()) || (members != edit.end() && !members->is_object()))
    return err("not a settings change");
  if (whole != edit.end()) {
    if (auto r = save_whole_into(path, whole->get<std::string>()); !r) return r;
  }
  if (members != edit.end()) return merge_members_into(path, *members);
  return {};
}

// A later settings write folded into a kept one. A whole save replaces what came before it, but
// for menu_settings.json the back end's members it does not name come from the file as the
// earlier writes left it: their values are carried over as member changes after the save.
void fold_settings_edit(const fs::path& path, Ordered& kept, const Ordered& later) {
  if (!kept.is_object() || !later.is_object()) {
    kept = later;
    return;
  }
  if (const auto whole = later.find("whole"); whole != later.end() && whole->is_string()) {
    Ordered carried = Ordered::object();
    const auto saved = settings_object(whole->get<std::string>());
    if (path.filename() == settings_file_name(SettingsFile::MenuSettings) && saved) {
      const Ordered* earlier_members = nullptr;
      if (auto m = kept.find("members"); m != kept.end() && m->is_object()) earlier_members = &*m;
      std::optional<std::optional<Ordered>> earlier_whole;  // none: no earlier save
      if (auto w = kept.find("whole"); w != kept.end() && w->is_string()) earlier_whole = settings_object(w->get<std::string>());
      for (std::string_view key : kBackendMenuKeys) {
        const std::string k(key);
        if (saved->contains(k)) continue;
        if (earlier_members && earlier_members->contains(k)) carried[k] = (*earlier_members)[k];
        else if (earlier_whole && !*earlier_whole) carried[k] = nullptr;  // the file was no object: nothing to keep
        else if (earlier_whole && (*earlier_whole)->contains(k)) carried[k] = (**earlier_whole)[k];
      }
    }
    kept = Ordered::object();
    kept["whole"] = *whole;
    if (!carried.empty()) kept["members"] = std::move(carried);
  }
  if (const auto members = later.find("members"); members != later.end() && members->is_object()) {
    if (!kept.contains("members") || !kept["members"].is_object()) kept["members"] = Ordered::object();
    for (const auto& [key, value] : members->items()) kept["members"][key] = value;
  }
}

// Every settings write holds the folder's lock from before its read until after its write. The
// main loop waits for it only briefly: when another program holds the folder, the write is kept
// and done as soon as the folder is free (folded into the file's other kept writes), and the
// answer says so, so that no change is lost and no command waits for another program.
const core::WriteKind& settings_write_kind() {
  static const core::WriteKind& kind = core::register_write_kind(core::WriteKind{
      "settings", "velmora::presets::settings",
      [](const fs::path& path, const Ordered& edit, std::chrono::milliseconds wait) -> std::optional<core::Result<void>> {
        auto lock = SettingsLock::take(path.parent_path(), wait);
        if (!lock) return core::Result<void>(err(lock.error()));
        if (!*lock) return std::nullopt;
        return apply_settings_edit(path, edit);
      },
      fold_settings_edit});
  return kind;
}
// Known by its name before main runs, for the writes kept over the last exit.
[[maybe_unused]] const core::WriteKind& kSettingsKindAtStart = settings_write_kind();

}  // namespace

core::Result<void> merge_settings_members(const std::optional<fs::path>& app_data, SettingsFile file,
                                          const Ordered& changes) {
  if (!app_data) return err("no writable data dir");
  Ordered edit = Ordered::object();
  edit["members"] = changes.is_object() ? changes : Ordered::object();
  return core::deferred_writes().run(settings_write_kind(), *app_data / settings_file_name(file), std::move(edit),
                                     core::kMainLoopLockWait);
}

core::Result<Json> save_settings_file(const PresetFolders& f, SettingsFile file, std::string_view text) {
  if (!f.app_data) return err("no writable data dir");
  Ordered edit = Ordered::object();
  edit["whole"] = std::string(text);
  auto saved = core::deferred_writes().run(settings_write_kind(), *f.app_data / settings_file_name(file),
                                           std::move(edit), core::kMainLoopLockWait);
  if (!saved) return err(saved.error());
  return Json(nullptr);
}

Json load_settings_file(const PresetFolders& f, SettingsFile file) {
  if (!f.app_data) return nullptr;
  auto text = read_utf8(*f.app_data / settings_file_name(file));
  if (!text) return nullptr;
  return Json(std::move(*text));
}

// --- effect presets -------------------------------------------------------------------------

core::Result<Json> save_fx_preset(const PresetFolders& f, std::string_view name, std::string_view content) {
  if (leaves_folder(name)) return err(fmt::format("invalid fx preset name '{}'", name));
  return save_into(f.fx_user, fx_file_name(name), content, "Failed to create fx presets directory",
                   "Failed to write fx preset file", "Saved fx preset");
}

core::Result<Json> save_fx_app_preset(const PresetFolders& f, std::string_view name, std::string_view content) {
  if (leaves_folder(name)) return err(fmt::format("invalid fx preset name '{}'", name));
  return save_into(f.fx_user / "for_app_presets", fx_file_name(name), content,
                   "Failed to create fx app-presets directory", "Failed to write fx app-preset file",
                   "Saved fx app-preset snapshot");
}

core::Result<Json> load_fx_preset(const PresetFolders& f, std::string_view name, bool is_factory,
                                  bool check_app_snapshot) {
  if (leaves_folder(name)) return err(fmt::format("invalid fx preset name '{}'", name));
  const std::string file = fx_file_name(name);
  if (check_app_snapshot) {
    const fs::path snapshot = f.fx_user / "for_app_presets" / file;
    if (entry_exists(snapshot)) {
      auto text = read_utf8(snapshot);
      if (!text) return err(fmt::format("Failed to read fx snapshot: {}", text.error()));
      return Json(std::move(*text));
    }
  }
  const fs::path primary = is_factory ? fx_factory_dir(f) : f.fx_user;
  const fs::path secondary = is_factory ? f.fx_user : fx_factory_dir(f);
  if (entry_exists(primary / file)) {
    auto text = read_utf8(primary / file);
    if (!text) return err(fmt::format("Failed to read fx preset: {}", text.error()));
    return Json(std::move(*text));
  }
  auto text = read_utf8(secondary / file);
  if (!text) return err(fmt::format("Failed to read fx preset '{}': {}", file, text.error()));
  return Json(std::move(*text));
}

// --- user and song presets, factory app presets, MIDI maps ----------------------------------

core::Result<std::string> validate_preset_name(std::string_view name) {
  const std::string base = strip_txt(name);
  if (base.empty()) return err("preset name is empty");
  const auto invalid = [&] { return err(fmt::format("invalid preset name '{}'", name)); };
  if (base.front() == '.') return invalid();
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto c = static_cast<unsigned char>(base[i]);
    if (c < 0x20 || c == 0x7F) return invalid();
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < base.size() && static_cast<unsigned char>(base[i + 1]) <= 0x9F) return invalid();
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return invalid();
  }
  return base;
}

core::Result<Json> load_user_preset(const PresetFolders& f, std::string_view filename) {
  if (!is_plain_file_name(filename)) return err(fmt::format("invalid preset name '{}'", filename));
  const std::string file = txt_file_name(filename);
  if (entry_exists(f.app_user / file)) {
    auto text = read_utf8(f.app_user / file);
    if (!text) return err(fmt::format("Failed to read preset file: {}", text.error()));
    return Json(std::move(*text));
  }
  auto text = read_utf8(f.song / file);
  if (!text) return err(fmt::format("Failed to read preset file '{}': {}", file, text.error()));
  return Json(std::move(*text));
}

core::Result<Json> save_user_preset(const PresetFolders& f, std::string_view filename, std::string_view content) {
  if (!is_plain_file_name(filename)) return err(fmt::format("invalid preset name '{}'", filename));
  return save_into(f.app_user, txt_file_name(filename), content, "Failed to create user presets directory",
                   "Failed to write preset file", "Saved user preset");
}

core::Result<Json> delete_user_preset(const PresetFolders& f, std::string_view filename) {
  const std::string base = strip_txt(filename);
  if (!is_plain_file_name(base)) return err(fmt::format("invalid preset name '{}'", filename));
  const std::string file = base + ".txt";
  for (const fs::path& dir : {f.app_user, f.song}) {
    if (!entry_exists(dir / file)) continue;
    std::error_code ec;
    fs::remove(dir / file, ec);
    if (ec) return err(fmt::format("Failed to delete preset: {}", ec.message()));
    core::log::info(kLog, "Deleted user preset: {}", shown(dir / file));
    return Json(nullptr);
  }
  return Json(nullptr);
}

core::Result<Json> get_next_preset_filename(const PresetFolders& f, std::int64_t now_seconds) {
  if (auto r = make_dirs(f.app_user); !r) return err(fmt::format("Failed to create user presets directory: {}", r.error()));
  for (int n = 1; n <= 99; ++n) {
    const std::string candidate = fmt::format("user{:02}.txt", n);
    if (!entry_exists(f.app_user / candidate)) return Json(candidate);
  }
  return Json(fmt::format("user_{}.txt", std::max<std::int64_t>(now_seconds, 0)));
}

core::Result<Json> load_factory_preset(const PresetFolders& f, std::string_view rel) {
  if (!f.app_factory) return err("app presets directory unavailable");
  const auto invalid = [&] { return err(fmt::format("invalid preset path '{}'", rel)); };
  fs::path path = *f.app_factory;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return invalid();
    path /= std::string(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  path.replace_extension("txt");
  // Every segment is a plain name, so the path stays below the folder; checked once more anyway.
  auto rel_path = path.lexically_relative(*f.app_factory);
  if (rel_path.empty() || *rel_path.begin() == "..") return invalid();
  auto text = read_utf8(path);
  if (!text) return err(fmt::format("Failed to read preset '{}': {}", rel, text.error()));
  return Json(std::move(*text));
}

core::Result<Json> save_midi_map(const PresetFolders& f, std::string_view filename, std::string_view content) {
  if (!is_plain_file_name(filename)) return err(fmt::format("invalid MIDI map name '{}'", filename));
  return save_into(f.midi_maps, std::string(filename), content, "Failed to create midi_maps directory",
                   "Failed to write MIDI map file", "Saved MIDI map");
}

core::Result<Json> load_midi_map(const PresetFolders& f, std::string_view filename) {
  if (!is_plain_file_name(filename)) return err(fmt::format("invalid MIDI map name '{}'", filename));
  auto text = read_utf8(f.midi_maps / std::string(filename));
  if (!text) return err(fmt::format("Failed to read MIDI map file: {}", text.error()));
  return Json(std::move(*text));
}

// --- listings and renaming ------------------------------------------------------------------

namespace {

std::vector<std::string> list_fx_preset_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!core::is_valid_utf8(name) || name.starts_with("_")) continue;
    if (core::to_ascii_lower(extension_of(name)) != "json") continue;
    names.push_back(preset_stem(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> list_user_preset_files(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return {};
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    core::log::warn(kLog, "Failed to read preset directory {}: {}", vfs::quoted_form(folder), ec.message());
    return {};
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->path(), sec) || sec) continue;
    const std::string name = core::utf8_lossy(it->path().filename().native());
    if (name.starts_with("__") || name.starts_with(".") || extension_of(name) != "txt") continue;
    names.push_back(preset_stem(name));
  }
  return names;
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

void list_app_preset_tree(const fs::path& folder, const std::string& prefix, Ordered& out,
                          std::set<fs::path>& visited) {
  if (!is_dir_following(folder)) return;
  std::error_code cec;
  const fs::path key = fs::weakly_canonical(folder, cec);
  if (!visited.insert(cec ? folder : key).second) return;  // each folder once
  std::vector<std::string> names = list_user_preset_files(folder);
  std::set<std::string> subfolders;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!core::is_valid_utf8(name) || name.starts_with(".") || name.starts_with("__") || name == "user") continue;
    if (!is_real_dir(it->path())) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    subfolders.insert(name);
  }
  for (const auto& n : read_order_file(folder, kPresetOrderFileName, names)) {
    const std::string rel = prefix.empty() ? n : fmt::format("{}/{}", prefix, n);
    if (subfolders.count(n) != 0) list_app_preset_tree(folder / n, rel, out, visited);
    else out.push_back(Ordered{{"rel", rel}, {"name", n}});
  }
}

}  // namespace

Ordered list_fx_presets(const PresetFolders& f) {
  Ordered out = Ordered::array();
  const fs::path factory = fx_factory_dir(f);
  for (const auto& n : read_order_file(factory, kOrderFileName, list_fx_preset_files(factory)))
    out.push_back(Ordered{{"name", n}, {"is_factory", true}});
  if (same_path(f.fx_user, factory)) return out;
  for (const auto& n : read_order_file(f.fx_user, kOrderFileName, list_fx_preset_files(f.fx_user)))
    out.push_back(Ordered{{"name", n}, {"is_factory", false}});
  return out;
}

Ordered list_user_presets(const PresetFolders& f) {
  Ordered out = Ordered::array();
  for (const auto& [dir, label] : {std::pair{f.app_user, "app_presets"}, std::pair{f.song, "song_presets"}}) {
    for (const auto& n : read_order_file(dir, kPresetOrderFileName, list_user_preset_files(dir)))
      out.push_back(Ordered{{"name", n}, {"folder", label}});
  }
  core::log::info(kLog, "Found {} user presets", out.size());
  return out;
}

Ordered list_app_presets(const PresetFolders& f) {
  Ordered out = Ordered::array();
  if (!f.app_factory) return out;
  std::set<fs::path> visited;
  list_app_preset_tree(*f.app_factory, "", out, visited);
  return out;
}

core::Result<Json> rename_user_preset(const PresetFolders& f, std::string_view from, std::string_view to,
                                      bool is_song) {
  auto old_name = validate_preset_name(from);
  if (!old_name) return err(old_name.error());
  auto new_name = validate_preset_name(to);
  if (!new_name) return err(new_name.error());
  std::string target_name = *new_name;
  if (is_song) {
    if (target_name.size() >= 4 && core::to_ascii_lower(target_name.substr(target_name.size() - 4)) == ".txt")
      target_name.resize(target_name.size() - 4);
    if (!target_name.starts_with("_")) target_name = "_" + target_name;
    while (target_name.ends_with(".txt")) target_name.resize(target_name.size() - 4);
  }
  if (*old_name == target_name) return Json(target_name);
  const fs::path folder = is_song ? f.song : f.app_user;
  const fs::path source = folder / fmt::format("{}.txt", *old_name);
  const fs::path target = folder / fmt::format("{}.txt", target_name);
  if (!entry_exists(source)) return err(fmt::format("preset '{}' not found", *old_name));
  if (entry_exists(target)) return err(fmt::format("a preset called '{}' already exists", target_name));
  std::error_code ec;
  fs::rename(source, target, ec);
  if (ec) return err(fmt::format("Failed to rename preset: {}", ec.message()));

  // The order file follows only a rename that happened.
  const fs::path order = folder / kPresetOrderFileName;
  if (auto text = read_utf8(order)) {
    std::vector<std::string> lines = split_order_lines(*text);
    bool replaced = false;
    for (auto& line : lines) {
      auto entry = parse_order_line(line);
      if (!entry || *entry != *old_name) continue;
      const std::string indent(line.substr(0, line.size() - core::trim_start(line).size()));
      const auto note = line.find("//");
      line = note == std::string::npos ? fmt::format("{}{}", indent, target_name)
                                       : fmt::format("{}{} {}", indent, target_name, line.substr(note));
      replaced = true;
      break;
    }
    if (replaced) {
      std::string joined;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
      }
      if (text->ends_with('\n')) joined += '\n';
      if (auto r = core::write_file_atomically(order, joined); !r)
        core::log::warn(kOrderLog, "Failed to rewrite {}: {}", vfs::quoted_form(order), reason(r.error()));
    }
  }
  core::log::info(kLog, "Renamed user preset {} -> {}", vfs::quoted_form(source), vfs::quoted_form(target));
  return Json(target_name);
}

// --- menu metadata --------------------------------------------------------------------------

namespace {

struct MenuMaps {
  std::map<std::string, Ordered> instruments;
  std::map<std::string, std::string> orders;
};

void walk_menu_folders(const fs::path& folder, const fs::path& base, MenuMaps& maps) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (is_real_dir(p)) {
      walk_menu_folders(p, base, maps);
      continue;
    }
    const std::string name = p.filename().native();
    if (!core::is_valid_utf8(name)) continue;
    const fs::path rel_path = p.lexically_relative(base);
    if (rel_path.empty() || *rel_path.begin() == "..") continue;
    std::string rel = core::utf8_lossy(rel_path.generic_string());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (name == "_order.txt") {
      if (auto text = read_utf8(p)) maps.orders[rel] = std::move(*text);
    } else if (name == "instrument.json") {
      auto text = read_utf8(p);
      if (!text) continue;
      auto doc = core::json::parse(*text);
      if (!doc) continue;
      const auto field = [&](const char* key, bool (Json::*is_kind)() const) -> Ordered {
        if (!doc->is_object()) return nullptr;
        auto v = doc->find(key);
        if (v == doc->end() || !((*v).*is_kind)()) return nullptr;
        return Ordered::parse(v->dump());
      };
      maps.instruments[rel] = Ordered{{"id", field("id", &Json::is_string)},
                                      {"menuHidden", field("menuHidden", &Json::is_boolean)},
                                      {"type", field("type", &Json::is_string)}};
    }
  }
}

}  // namespace

Ordered menu_metadata(const fs::path& library_root, const std::optional<fs::path>& second_location) {
  MenuMaps maps;
  walk_menu_folders(library_root, library_root, maps);
  if (second_location) {
    for (const char* role : {"chords", "bass", "melody"}) {
      if (is_dir_following(*second_location / role)) walk_menu_folders(*second_location / role, *second_location, maps);
    }
  }
  Ordered instruments = Ordered::object(), orders = Ordered::object();
  for (auto& [rel, entry] : maps.instruments) instruments[rel] = std::move(entry);
  for (auto& [rel, text] : maps.orders) orders[rel] = std::move(text);
  return Ordered{{"instrumentJsons", std::move(instruments)}, {"orderFiles", std::move(orders)}};
}

}  // namespace velmora::presets
