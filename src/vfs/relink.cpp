/*
 * Finds moved samples of an instrument and rewrites its sample maps with their new paths. Missing
 * entries are first healed from the known prefix pairs; what is left is searched for by file name
 * under the chosen folder, and the best candidate is taken. The maps are written only after both
 * passes. One changed prefix is then learnt from the healed paths, and the resulting pairs are
 * applied to the maps of other instruments when roots are given.
 */
#include "vfs/relink.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "vfs/filemap.hpp"
#include "vfs/path_map.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {
namespace {

constexpr std::string_view kLog = "velmora::relink";

// A textual path in parts: an optional drive or share prefix, a root flag, and the components
// ("/" and "\\" both separate; empty and "." components dropped).
struct TextPath {
  std::string drive;
  bool rooted = false;
  std::vector<std::string> names;
  char sep = '/';
};

// Unlike the split in the path map, this keeps ".." as an ordinary name. "D:\Samples\C4.wav" gives
// drive "D:", rooted, names Samples and C4.wav, and a backslash as separator; a path that mixes
// both separators gets "/".
TextPath split_text_path(std::string_view p) {
  TextPath t;
  if (p.find('\\') != std::string_view::npos && p.find('/') == std::string_view::npos) t.sep = '\\';
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    t.drive = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  if (!p.empty() && (p.front() == '/' || p.front() == '\\')) t.rooted = true;
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto sep = p.find_first_of("/\\", start);
    const auto part = p.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (!part.empty() && part != ".") t.names.emplace_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return t;
}

// Rebuilds the path from its first `keep` names, which must not exceed the number of names. With
// keep 1, "D:\Samples\C4.wav" gives "D:\Samples".
std::string join_prefix(const TextPath& t, std::size_t keep) {
  std::string out = t.drive;
  if (t.rooted) out += t.sep;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i) out += t.sep;
    out += t.names[i];
  }
  return out;
}

std::string last_component(std::string_view p) {
  const auto t = split_text_path(p);
  return t.names.empty() ? std::string() : t.names.back();
}

struct MapRecord {
  fs::path folder;
  // Keeps the paths as stored, even after healing; the learning step compares them with the new
  // ones.
  nlohmann::json object;
  std::vector<std::string> missing;
  HealedMap healed;
};

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

}  // namespace

// Counts equal names from the end, with exact letter case: "D:\Samples\Piano\C4.wav" and
// "/lib/Piano/C4.wav" share two.
std::size_t shared_trailing_components(std::string_view a, std::string_view b) {
  const auto ta = split_text_path(a), tb = split_text_path(b);
  std::size_t k = 0;
  while (k < ta.names.size() && k < tb.names.size() &&
         ta.names[ta.names.size() - 1 - k] == tb.names[tb.names.size() - 1 - k])
    ++k;
  return k;
}

std::map<std::string, std::vector<fs::path>> search_wanted_files(const fs::path& root, const std::set<std::string>& wanted,
                                                                 const RelinkHooks& hooks,
                                                                 std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, std::vector<fs::path>> found;
  std::vector<fs::path> stack = {root};
  std::size_t found_names = 0, remaining = 0;
  bool all_found = false;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    if (hooks.now() >= deadline) break;
    // Once every wanted name has turned up, the folders already waiting are still listed but no
    // deeper ones are added. This can yield more candidates for the same names without walking the
    // whole tree.
    if (all_found) {
      if (remaining == 0) break;
      --remaining;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened is skipped, and the search goes on with the others.
    if (ec) continue;
    bool out_of_time = false;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (hooks.now() >= deadline) {
        out_of_time = true;
        break;
      }
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      // Links are neither followed nor accepted as hits, so a link cannot lead the walk in circles
      // or out of the root.
      if (sec || st.type() == fs::file_type::symlink) continue;
      const std::string name = it->path().filename().native();
      if (!core::is_valid_utf8(name)) continue;
      if (is_real_dir(*it)) {
        if (!all_found && !name.starts_with(".")) stack.push_back(it->path());
        continue;
      }
      if (wanted.count(name) == 0) continue;
      auto& list = found[name];
      if (list.empty()) ++found_names;
      list.push_back(it->path());
    }
    // Running out of time is not an error: whatever was found so far is still sorted and returned.
    if (out_of_time) break;
    if (!all_found && found_names == wanted.size()) {
      all_found = true;
      remaining = stack.size();
    }
  }
  // Directory order is unspecified. Sorting gives the caller a fixed order, which settles ties
  // between equally good candidates.
  for (auto& [name, list] : found) {
    std::sort(list.begin(), list.end(),
              [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  }
  return found;
}

RelinkOutcome relink_samples_under(const fs::path& instrument, const fs::path& search,
                                   const std::optional<std::vector<fs::path>>& roots, const RelinkHooks& hooks) {
  RelinkOutcome out;
  // Resets the outcome first, so a failed run reports no counts beside its error.
  auto fail = [&](const char* text) {
    out = RelinkOutcome{};
    out.error = text;
    return out;
  };
  std::error_code ec;
  if (!fs::is_directory(search, ec)) return fail("search folder not found");

  std::vector<MapRecord> records;
  // Without a sample_folders hook, the instrument folder itself is taken as the one place that may
  // hold a map.
  for (const auto& folder : hooks.sample_folders ? hooks.sample_folders(instrument) : std::vector<fs::path>{instrument}) {
    auto object = read_filemap_text(folder);
    if (!object || !object->is_object()) continue;
    MapRecord r{folder, *object, parse_filemap(*object).missing, {}};
    records.push_back(std::move(r));
  }
  if (records.empty()) return fail("no external sample map for this instrument");
  if (std::all_of(records.begin(), records.end(), [](const MapRecord& r) { return r.missing.empty(); }))
    return fail("nothing to relink");

  const auto pairs = load_path_map();
  std::set<std::string> wanted;
  for (auto& r : records) {
    r.healed = mapped_filemap_entries(r.object, r.missing, pairs);
    for (const auto& name : r.missing) {
      // Names healed by a known pair need no search, so their files are not added to the wanted
      // set.
      if (r.healed.count(name) != 0) continue;
      auto v = r.object.find(name);
      if (v == r.object.end() || !v->is_string()) continue;
      const std::string last = last_component(v->get_ref<const std::string&>());
      if (!last.empty() && core::is_valid_utf8(last)) wanted.insert(last);
    }
  }
  // The budget starts here and covers the search alone, not the healing before it or the writing
  // after it.
  const auto deadline = hooks.now() + hooks.search_budget;
  std::map<std::string, std::vector<fs::path>> found;
  if (!wanted.empty()) found = search_wanted_files(search, wanted, hooks, deadline);

  for (auto& r : records) {
    for (const auto& name : r.missing) {
      if (r.healed.count(name) != 0) continue;
      auto v = r.object.find(name);
      if (v == r.object.end() || !v->is_string()) continue;
      const std::string& stored = v->get_ref<const std::string&>();
      auto hits = found.find(last_component(stored));
      if (hits == found.end() || hits->second.empty()) continue;
      const fs::path* best = nullptr;
      std::size_t best_k = 0;
      for (const auto& candidate : hits->second) {
        const std::size_t k = shared_trailing_components(stored, candidate.string());
        // The candidate sharing the most trailing names wins. For a stored
        // "D:\Samples\Piano\C4.wav", "/lib/Piano/C4.wav" scores 2 and beats "/lib/Flute/C4.wav"
        // with 1. On a tie the earlier one in sorted order stays.
        if (!best || k > best_k) best = &candidate, best_k = k;
      }
      r.healed[name] = best->string();
    }
  }
  if (std::all_of(records.begin(), records.end(), [](const MapRecord& r) { return r.healed.empty(); }))
    return fail("no matching files found there");

  for (auto& r : records) {
    if (r.healed.empty()) continue;
    nlohmann::json copy = r.object;
    apply_healed_paths(copy, r.healed);
    if (auto w = write_filemap(r.folder, copy); !w) {
      core::log::warn(kLog, "[relink] could not write {}: {}", quoted_form(r.folder / kFilemapFileName), w.error());
      // One map that cannot be written does not stop the others; the run fails only if no path
      // could be saved.
      continue;
    }
    out.relinked += static_cast<std::uint32_t>(r.healed.size());
  }
  if (out.relinked == 0) return fail("could not write filemap");

  // Learn the prefix that changed from the first healed name that shows one.
  std::vector<PathRebase> list = pairs;
  bool learnt = false;
  for (const auto& r : records) {
    for (const auto& [name, new_path] : r.healed) {
      auto v = r.object.find(name);
      if (v == r.object.end() || !v->is_string()) continue;
      const std::string& old_path = v->get_ref<const std::string&>();
      // With "D:\Samples\Piano\C4.wav" healed to "/lib/Piano/C4.wav", k is 2 and one name remains
      // on each side, so the learnt pair is "D:\Samples" to "/lib".
      const std::size_t k = shared_trailing_components(old_path, new_path);
      if (k == 0) continue;
      const TextPath to = split_text_path(old_path), tn = split_text_path(new_path);
      if (to.names.size() <= k || tn.names.size() <= k) continue;  // a prefix needs a named folder
      const std::string old_prefix = join_prefix(to, to.names.size() - k);
      const std::string new_prefix = join_prefix(tn, tn.names.size() - k);
      // A pair with equal prefixes would map paths onto themselves, so the next healed name is
      // tried instead.
      if (paths_equal(old_prefix, new_prefix)) continue;
      list = remember_path_rebase({old_prefix, new_prefix});
      learnt = true;
      break;
    }
    if (learnt) break;
  }

  // The sweep also runs when nothing was learnt, using the pairs known before. It makes no file
  // search: other instruments are healed through the pairs alone.
  if (roots && !list.empty()) {
    for (const auto& root : *roots) {
      if (!hooks.instrument_folders) break;
      for (const auto& other : hooks.instrument_folders(root)) {
        if (paths_equal(other.string(), instrument.string())) continue;
        for (const auto& folder : hooks.sample_folders ? hooks.sample_folders(other) : std::vector<fs::path>{other}) {
          auto object = read_filemap_text(folder);
          if (!object || !object->is_object()) continue;
          const auto missing = parse_filemap(*object).missing;
          if (missing.empty()) continue;
          const auto healed = mapped_filemap_entries(*object, missing, list);
          if (healed.empty()) continue;
          nlohmann::json copy = *object;
          apply_healed_paths(copy, healed);
          if (!write_filemap(folder, copy)) continue;
          // Counts maps written, not paths; a map that fails to write is passed over without being
          // counted.
          ++out.healed_others;
          core::log::info(kLog, "[relink] swept {} paths in {}", healed.size(), quoted_form(folder));
        }
      }
    }
  }
  return out;
}

}  // namespace velmora::vfs
