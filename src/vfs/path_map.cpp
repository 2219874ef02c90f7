/*
 * Rewrites stored sample paths from an old folder prefix to a new one, and keeps the known prefix
 * pairs in memory and on disk. Paths pass through split, whose components feed the prefix test,
 * the equality test and the rebase; mapped_filemap_entries then tries the rebased candidates on
 * the file system. The pairs and the data folder source share one mutex, which is released before
 * the source is called or a file is read or written. Once pairs are cached, a changed data folder
 * affects loading only after reset_path_map_cache.
 */
#include "vfs/path_map.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;
namespace json = core::json;
namespace {

struct PathMapState {
  std::shared_mutex mutex;
  // Unset means not read yet. An empty list is a finished load that found nothing, so an absent
  // file is not looked for again on later calls.
  std::optional<std::vector<PathRebase>> pairs;
  AppDataRootSource data_root;
};

PathMapState& state() {
  static PathMapState s;
  return s;
}

std::optional<fs::path> data_root() {
  // The source is copied under the lock and called after its release, so a source that is slow or
  // calls back into these functions does not hold up the mutex.
  AppDataRootSource source;
  {
    std::shared_lock lock(state().mutex);
    source = state().data_root;
  }
  return source ? source() : std::nullopt;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// A path split into components, with "." dropped and ".." resolved against the component before.
struct Components {
  int leading = 0;  // separators before the first component (0, 1, or 2 for a UNC-style start)
  // Views into the text given to split, which must outlive them.
  std::vector<std::string_view> parts;
};

Components split(std::string_view path) {
  Components out;
  std::size_t i = 0;
  while (i < path.size() && is_separator(path[i])) ++i;
  // Three or more leading separators count as two, so "///a" and "//a" start alike while "/a"
  // differs from both.
  out.leading = static_cast<int>(std::min<std::size_t>(i, 2));
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A drive acts as a root: in "D:\..\x" the ".." is dropped, leaving "D:" and "x".
      const bool at_drive_root = out.parts.size() == 1 && is_drive(out.parts[0]);
      // Only a named component can be cancelled. "a/../../b" ends as ".." and "b", because the
      // second ".." finds nothing left to remove.
      if (!out.parts.empty() && out.parts.back() != ".." && !at_drive_root) {
        out.parts.pop_back();
      } else if (out.leading == 0 && !at_drive_root) {
        out.parts.push_back(part);  // a relative path that climbs above its start
      }  // above a root: stays at the root
    } else if (!part.empty() && part != ".") {
      out.parts.push_back(part);
    }
    i = j;
    while (i < path.size() && is_separator(path[i])) ++i;
  }
  return out;
}

bool same_part(std::string_view a, std::string_view b, bool first) {
  if (first && is_drive(a) && is_drive(b)) {
    return a[1] == b[1] && core::to_ascii_lower(a.substr(0, 1)) == core::to_ascii_lower(b.substr(0, 1));
  }
  return a == b;
}

bool starts_with(const Components& path, const Components& prefix) {
  // The size test keeps the loop below inside path.parts. An empty prefix has no components and no
  // leading separator, so it matches any path that does not begin with a separator.
  if (path.leading != prefix.leading || prefix.parts.size() > path.parts.size()) return false;
  for (std::size_t i = 0; i < prefix.parts.size(); ++i) {
    if (!same_part(path.parts[i], prefix.parts[i], i == 0)) return false;
  }
  return true;
}

// A prefix that mixes both separators gets "/". One with neither gets a backslash if it starts
// with a drive, as "E:" does, and "/" otherwise.
char separator_of(std::string_view prefix) {
  const bool back = prefix.find('\\') != std::string_view::npos;
  const bool fwd = prefix.find('/') != std::string_view::npos;
  if (back && !fwd) return '\\';
  if (fwd) return '/';
  return prefix.size() >= 2 && is_drive(prefix.substr(0, 2)) ? '\\' : '/';
}

const json::RecordReader<PathRebase> kPathRebaseReader =
    json::RecordReader<PathRebase>("struct PathRebase")
        .field("oldPrefix", &PathRebase::old_prefix)
        .field("newPrefix", &PathRebase::new_prefix);

const json::RecordReader<MappingFile> kMappingFileReader =
    json::RecordReader<MappingFile>("struct MappingFile")
        .field("mappings", &MappingFile::mappings,
               [](json::Reader& r) { return json::read_sequence(r, kPathRebaseReader); }, json::Presence::Defaulted);

std::vector<PathRebase> read_pairs_from_disk() {
  auto root = data_root();
  if (!root) return {};
  std::optional<std::string> text;
  try {
    auto read = core::read_file_capped(*root / kPathMapFileName, kMaxPathMapBytes);
    if (read) text = std::move(*read);
  } catch (const std::bad_alloc&) {
  }
  if (!text) return {};
  auto file = parse_mapping_file(*text);
  // One bad record makes the parse fail, and the whole file then counts as empty rather than as a
  // partial list.
  return file ? std::move(file->mappings) : std::vector<PathRebase>{};
}

}  // namespace

void set_path_map_data_root(AppDataRootSource source) {
  std::unique_lock lock(state().mutex);
  state().data_root = std::move(source);
}

void reset_path_map_cache() {
  std::unique_lock lock(state().mutex);
  state().pairs.reset();
}

core::Result<MappingFile> parse_mapping_file(std::string_view text) {
  json::ReadOptions options;
  // The same limit as for reading the file, so text handed in directly is held to it too.
  options.max_bytes = static_cast<std::size_t>(kMaxPathMapBytes);
  return json::read_text<MappingFile>(text, kMappingFileReader, options);
}

std::optional<std::string> mapping_file_text(const MappingFile& file) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : file.mappings) {
    // One invalid prefix refuses the whole text, so a list is not written with an entry left out.
    if (!core::is_valid_utf8(m.old_prefix) || !core::is_valid_utf8(m.new_prefix)) return std::nullopt;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["oldPrefix"] = m.old_prefix;
    entry["newPrefix"] = m.new_prefix;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["mappings"] = std::move(list);
  return json::write(doc, json::kPrettyFile);
}

std::vector<PathRebase> load_path_map() {
  auto& s = state();
  {
    std::shared_lock lock(s.mutex);
    if (s.pairs) return *s.pairs;
  }
  // Read without the lock, so two threads may both read the file on a first call. The second test
  // below keeps whichever list was stored first, so a list set meanwhile by remember_path_rebase
  // is not replaced by older file content.
  auto pairs = read_pairs_from_disk();
  std::unique_lock lock(s.mutex);
  if (!s.pairs) s.pairs = std::move(pairs);
  return *s.pairs;
}

bool path_has_prefix(std::string_view path, std::string_view prefix) { return starts_with(split(path), split(prefix)); }

bool paths_equal(std::string_view a, std::string_view b) {
  const auto ca = split(a);
  const auto cb = split(b);
  // With equal counts a prefix match covers every component, and starts_with compares the leading
  // separators as well.
  return ca.parts.size() == cb.parts.size() && starts_with(ca, cb);
}

std::optional<std::string> rebase_path(std::string_view path, std::string_view old_prefix, std::string_view new_prefix) {
  const auto p = split(path);
  const auto o = split(old_prefix);
  if (!starts_with(p, o)) return std::nullopt;
  // A relative stored path may still climb (".." at its start); it never heals.
  for (std::size_t i = o.parts.size(); i < p.parts.size(); ++i) {
    if (p.parts[i] == "..") return std::nullopt;
  }
  const char sep = separator_of(new_prefix);
  // Trailing separators go, so that "E:\Library\" and "E:\Library" join alike. The last character
  // stays, so "/" remains a root and "/old/lib/a.wav" becomes "/a.wav".
  std::string out(new_prefix);
  while (out.size() > 1 && is_separator(out.back())) out.pop_back();
  for (std::size_t i = o.parts.size(); i < p.parts.size(); ++i) {
    if (out.empty() || !is_separator(out.back())) out.push_back(sep);
    out.append(p.parts[i]);
  }
  return out;
}

HealedMap mapped_filemap_entries(const nlohmann::json& object, const std::vector<std::string>& missing,
                                 const std::vector<PathRebase>& pairs) {
  HealedMap healed;
  if (!object.is_object()) return healed;
  for (const auto& name : missing) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) continue;
    const std::string& stored = it->get_ref<const std::string&>();
    for (const auto& pair : pairs) {
      auto candidate = rebase_path(stored, pair.old_prefix, pair.new_prefix);
      // A pair whose candidate does not exist is passed over, and a later pair may still heal the
      // name.
      if (candidate && is_existing_regular_file(*candidate)) {
        healed.emplace(name, std::move(*candidate));
        break;
      }
    }
  }
  return healed;
}

std::vector<PathRebase> remember_path_rebase(const PathRebase& rebase) {
  auto pairs = load_path_map();
  // Both prefixes must match for a removal, so one old folder can keep several new places.
  std::erase_if(pairs, [&](const PathRebase& p) {
    return paths_equal(p.old_prefix, rebase.old_prefix) && paths_equal(p.new_prefix, rebase.new_prefix);
  });
  pairs.insert(pairs.begin(), rebase);
  if (pairs.size() > kMaxPathRebases) pairs.resize(kMaxPathRebases);

  if (auto root = data_root()) {
    std::error_code ec;
    fs::create_directories(*root, ec);
    // When no text can be built the existing file stays as it is; the cache below takes the new
    // list either way.
    if (auto text = mapping_file_text(MappingFile{pairs})) {
      (void)core::write_file_atomically(*root / kPathMapFileName, *text);
    }
  }
  std::unique_lock lock(state().mutex);
  state().pairs = pairs;
  return pairs;
}

}  // namespace velmora::vfs
