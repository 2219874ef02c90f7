/*
 * Brings the order files of a sample library in line with the folders on disk. One walk over the
 * instrument folders groups entry names by chords category or by bass and melody subfolder. Each
 * group then gets its own order file, followed by one for the level above that lists the groups.
 * Chords categories come from the walk, while bass and melody subfolders are read from disk, so an
 * empty subfolder is listed too.
 */
#include "presets/library_order.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "core/text.hpp"
#include "presets/timbre_order.hpp"
#include "sample_loader/discovery.hpp"

namespace velmora::presets {
namespace fs = std::filesystem;

const std::vector<BuiltinEntry>& builtin_menu_entries() {
  static const std::vector<BuiltinEntry> entries = {{"synth_custom", "built in synth engine presets, not sample based"}};
  return entries;
}

namespace {

// Looks at the link itself, so a symlink to a folder does not count as one. is_dir below follows
// links. Both give false on an error instead of throwing.
bool is_directory_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Set counts only when it exists and its value is valid text; the value itself does not matter.
bool timbre_order_forced() {
  const char* v = std::getenv("VELMORA_TIMBRE_FORCE_ORDER");
  return v != nullptr && core::is_valid_utf8(v);
}

std::vector<std::string> as_list(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

void sync_audio_order_files(const fs::path& root, const CreditFieldReader& credits,
                            sample_loader::discovery::RootScope scope) {
  // Sets, because several instrument folders can share one entry: chords/keys/piano/soft and
  // chords/keys/piano/hard both add "piano" to the category. They also give a sorted, repeatable
  // order.
  std::map<std::string, std::set<std::string>> category_entries;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> role_folder_entries;
  for (const auto& folder : sample_loader::discovery::for_each_instrument_folder(root, scope)) {
    std::error_code ec;
    const fs::path rel = folder.path.lexically_relative(root);
    // Skips anything that does not lie below root.
    if (rel.empty() || *rel.begin() == "..") continue;
    std::vector<std::string> parts;
    for (const auto& c : rel)
      if (core::is_valid_utf8(c.native())) parts.push_back(c.native());
    // An entry needs a role, a group and a name, so shallower folders have nothing to list.
    if (parts.size() < 3) continue;
    if (parts[0] == "chords") category_entries[folder.category].insert(parts[2]);
    else if (parts[0] == "bass" || parts[0] == "melody") role_folder_entries[{parts[0], parts[1]}].insert(parts[2]);
  }

  const fs::path chords = root / "chords";
  if (is_dir(chords)) {
    std::vector<std::string> categories;
    for (const auto& [category, names] : category_entries) {
      categories.push_back(category);
      const fs::path folder = chords / category;
      const std::vector<std::string> entries = as_list(names);
      // Categories whose name starts with "synth" get a timbre order as the preferred one. It is
      // forced when the environment variable is set; otherwise it is passed as unless_reordered.
      if (category.starts_with("synth")) {
        auto order = timbre_order(folder, entries);
        write_order_file(folder, entries,
                         timbre_order_forced() ? OrderPreference::forced(std::move(order))
                                               : OrderPreference::unless_reordered(std::move(order)),
                         credits);
      } else {
        write_order_file(folder, entries, OrderPreference::none(), credits);
      }
    }
    write_category_order_file(chords / kOrderFileName, categories, builtin_menu_entries());
  }

  for (const std::string role : {"bass", "melody"}) {
    const fs::path dir = root / role;
    if (!is_dir(dir)) continue;
    std::vector<std::string> subfolders;
    std::error_code ec;
    // The error_code forms end the loop on a read error instead of throwing, and the names
    // collected so far are still used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (!is_directory_no_follow(it->path()) || !core::is_valid_utf8(name) ||
          sample_loader::discovery::is_skipped_folder_name(name))
        continue;
      subfolders.push_back(name);
    }
    // Directory iteration has no fixed order, so sorting keeps the written file stable between
    // runs.
    sort_by_lowercase(subfolders);
    for (const auto& sub : subfolders) {
      // A subfolder without instruments is missing from the map and gets an order file with no
      // entries.
      auto it = role_folder_entries.find({role, sub});
      write_order_file(dir / sub, it == role_folder_entries.end() ? std::vector<std::string>{} : as_list(it->second),
                       OrderPreference::none(), credits);
    }
    // No built-in entries are passed here; those from builtin_menu_entries go only to the chords
    // file.
    write_category_order_file(dir / kOrderFileName, subfolders, {});
  }
}

}  // namespace velmora::presets
