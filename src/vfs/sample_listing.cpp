/*
 * Turns a folder listing and the folder's filemap.json into one list of samples. The listing is
 * first reduced to one audio file per stem; the map is then parsed, its missing paths are healed
 * through the stored prefix mappings, and the entries whose key no local file uses are appended.
 * The sub-folder and muted-string queries build on the same steps, so asking for muted strings can
 * also rewrite a map on disk.
 */
#include "vfs/sample_listing.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/path_map.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;
namespace names = sample_names;
namespace {

constexpr std::string_view kFilemapTarget = "velmora::filemap";
constexpr std::string_view kRelinkTarget = "velmora::relink";
constexpr std::string_view kScanTarget = "velmora::sample_loader::scan_rr";

// Compares as paths, not as numbers: a sub-folder 10 comes before 2.
bool path_less(const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) == std::strong_ordering::less; }

// The name of a listed entry: the listing joins the folder with each name, so it is the text
// after the last separator.
std::string_view listed_name(const fs::path& path) {
  // The result points into the path's own text, so it is valid only while the listing entry lives
  // unchanged. local_samples keeps such views until it returns.
  const std::string& text = path.native();
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
}

// Keeps the first file met for a stem and swaps in a later one only if its kind is lower. kept and
// kept_names run in parallel, and by_stem holds the index into both.
std::vector<SampleEntry> local_samples(const std::vector<VfsDirEntry>& listing) {
  std::vector<SampleEntry> kept;
  std::vector<std::string_view> kept_names;  // file name of each kept entry, for the order
  std::unordered_map<std::string_view, std::size_t> by_stem;
  bool replaced = false;
  for (const auto& entry : listing) {
    if (!entry.is_file) continue;
    const std::string_view name = listed_name(entry.path);
    const std::uint8_t kind = names::audio_file_kind(name);
    if (kind == names::kNotAudioKind) continue;
    const std::string_view stem = names::file_stem(name);
    if (!core::is_valid_utf8(stem)) continue;
    // The size is taken before the push, so it is the index the new entry will get; for a known
    // stem emplace leaves the old index in place.
    auto [it, inserted] = by_stem.emplace(stem, kept.size());
    if (inserted) {
      kept.push_back(SampleEntry{std::string(stem), entry.path, std::nullopt});
      kept_names.push_back(name);
    } else if (kind < names::audio_file_kind(kept_names[it->second])) {
      // The stem is the same, so only path and name change. Files of equal kind do not get here:
      // the first one listed stays.
      kept[it->second].path = entry.path;
      kept_names[it->second] = name;
      replaced = true;
    }
  }
  // The listing is in path order and every entry lies in the one folder, so the kept files are
  // in path order already unless a later file of a stem replaced an earlier one; ordering by
  // name is then ordering by path.
  if (replaced) {
    // Example: K.aiff, K.b.wav, K.wav. K.wav takes the slot of K.aiff, ahead of K.b.wav, although
    // K.b.wav sorts first. Indices are sorted because the names live in a separate vector that
    // must still match while comparing.
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return kept_names[a] < kept_names[b]; });
    std::vector<SampleEntry> sorted;
    sorted.reserve(kept.size());
    for (std::size_t i : order) sorted.push_back(std::move(kept[i]));
    kept = std::move(sorted);
  }
  return kept;
}

}  // namespace

SampleListing load_filemap(const fs::path& folder) {
  // Gives a failed read something to refer to without copying a listing; the sample map is still
  // tried.
  static const std::vector<VfsDirEntry> kUnlisted;
  const auto listing = vfs_read_dir(folder);
  return load_filemap(folder, listing ? *listing : kUnlisted);
}

SampleListing load_filemap(const fs::path& folder, const std::vector<VfsDirEntry>& listing) {
  SampleListing out;
  out.entries = local_samples(listing);

  const fs::path map_path = folder / kFilemapFileName;
  auto file = read_filemap_file(folder);
  // The local files are already in the result, so each early return keeps them and leaves filemap
  // empty. An unreadable map is the one case that is not logged.
  switch (file.status) {
    case FilemapFile::Status::Unreadable:
      return out;
    case FilemapFile::Status::NotJson:
      core::log::warn(kFilemapTarget, "[filemap] parse failed for {}: {}", quoted_form(map_path), file.error);
      return out;
    case FilemapFile::Status::NotObject:
      core::log::warn(kFilemapTarget, "[filemap] {} is not a JSON object; ignoring", quoted_form(map_path));
      return out;
    case FilemapFile::Status::Ok:
      break;
  }

  FilemapParse parse = parse_filemap(file.object);
  if (!parse.missing.empty()) {
    const HealedMap healed = mapped_filemap_entries(file.object, parse.missing, load_path_map());
    if (!healed.empty()) {
      // Healing works on the whole object, so entries that could not be healed stay in the
      // rewritten file. The copy is parsed again even if writing failed: this listing then still
      // has the healed paths, and the next one tries again.
      nlohmann::json copy = file.object;
      apply_healed_paths(copy, healed);
      if (auto written = write_filemap(folder, copy); !written) {
        core::log::warn(kRelinkTarget, "[relink] could not rewrite {}: {}", quoted_form(map_path), written.error());
      } else {
        core::log::info(kRelinkTarget, "[relink] silently healed {} paths in {}", healed.size(), quoted_form(folder));
      }
      parse = parse_filemap(copy);
    }
  }

  // Shadowing affects entries only; a shadowed key still counts in filemap->kept.
  std::unordered_set<std::string> local_stems;
  for (const auto& e : out.entries) local_stems.insert(e.stem);
  for (const auto& [name, path] : parse.kept) {
    if (local_stems.count(name) != 0) continue;
    out.entries.push_back(SampleEntry{name, fs::path(path), SampleOrigin{folder, name}});
  }

  // Counted after healing, so healed paths are no longer reported as missing.
  if (!parse.missing.empty() || !parse.invalid.empty()) {
    core::log::warn(kScanTarget, "[filemap] {}: {} missing, {} invalid of {} entries", quoted_form(folder),
                    parse.missing.size(), parse.invalid.size(), parse.entry_count());
  }
  out.filemap = std::move(parse);
  return out;
}

namespace {
// The sub-folders (not links) of a listing named only with the digits 0-9, sorted by path.
std::vector<fs::path> numbered_subfolders(const std::vector<VfsDirEntry>& listing) {
  std::vector<fs::path> subfolders;
  for (const auto& entry : listing) {
    if (!entry.is_dir || entry.is_symlink) continue;
    const std::string name = entry.path.filename().native();
    // The empty check is needed because all_of is true for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    subfolders.push_back(entry.path);
  }
  std::stable_sort(subfolders.begin(), subfolders.end(), path_less);
  return subfolders;
}
}  // namespace

std::vector<fs::path> list_sample_subfolders(const fs::path& instrument) {
  std::vector<fs::path> subfolders;
  if (auto listing = vfs_read_dir(instrument)) subfolders = numbered_subfolders(*listing);
  subfolders.insert(subfolders.begin(), instrument);
  return subfolders;
}

std::vector<std::uint8_t> filemap_muted_strings(const fs::path& instrument) {
  std::set<std::uint8_t> strings;
  auto take = [&](const SampleListing& listing) {
    for (const auto& entry : listing.entries) {
      auto digit = names::muted_string_digit(entry.stem);
      // Stems such as s0x or s7x can carry a digit outside the six strings and are dropped here.
      if (digit && *digit >= 1 && *digit <= 6) strings.insert(*digit);
    }
  };
  // The instrument folder is listed once: the listing gives both its sub-folders and its own files.
  static const std::vector<VfsDirEntry> kUnlisted;
  const auto listing = vfs_read_dir(instrument);
  const auto& own = listing ? *listing : kUnlisted;
  const auto subfolders = numbered_subfolders(own);
  take(load_filemap(instrument, own));
  for (const auto& folder : subfolders) take(load_filemap(folder));
  return {strings.begin(), strings.end()};
}

}  // namespace velmora::vfs
