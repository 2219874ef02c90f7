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

bool path_less(const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) == std::strong_ordering::less; }

std::vector<SampleEntry> local_samples(const fs::path& folder) {
  std::vector<SampleEntry> kept;
  auto listing = vfs_read_dir(folder);
  if (!listing) return kept;
  std::unordered_map<std::string, std::size_t> by_stem;
  for (const auto& entry : *listing) {
    if (!entry.is_file || !names::is_audio_file(entry.path)) continue;
    const std::string stem(names::file_stem(entry.path.filename().native()));
    if (!core::is_valid_utf8(stem)) continue;
    auto [it, inserted] = by_stem.emplace(stem, kept.size());
    if (inserted) {
      kept.push_back(SampleEntry{stem, entry.path, std::nullopt});
    } else if (names::audio_file_kind(entry.path) < names::audio_file_kind(kept[it->second].path)) {
      kept[it->second].path = entry.path;
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SampleEntry& a, const SampleEntry& b) { return path_less(a.path, b.path); });
  return kept;
}

}  // namespace

SampleListing load_filemap(const fs::path& folder) {
  SampleListing out;
  out.entries = local_samples(folder);

  const fs::path map_path = folder / kFilemapFileName;
  auto file = read_filemap_file(folder);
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

  std::unordered_set<std::string> local_stems;
  for (const auto& e : out.entries) local_stems.insert(e.stem);
  for (const auto& [name, path] : parse.kept) {
    if (local_stems.count(name) != 0) continue;
    out.entries.push_back(SampleEntry{name, fs::path(path), SampleOrigin{folder, name}});
  }

  if (!parse.missing.empty() || !parse.invalid.empty()) {
    core::log::warn(kScanTarget, "[filemap] {}: {} missing, {} invalid of {} entries", quoted_form(folder),
                    parse.missing.size(), parse.invalid.size(), parse.entry_count());
  }
  out.filemap = std::move(parse);
  return out;
}

std::vector<fs::path> list_sample_subfolders(const fs::path& instrument) {
  std::vector<fs::path> subfolders;
  if (auto listing = vfs_read_dir(instrument)) {
    for (const auto& entry : *listing) {
      if (!entry.is_dir || entry.is_symlink) continue;
      const std::string name = entry.path.filename().native();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      subfolders.push_back(entry.path);
    }
  }
  std::stable_sort(subfolders.begin(), subfolders.end(), path_less);
  subfolders.insert(subfolders.begin(), instrument);
  return subfolders;
}

std::vector<std::uint8_t> filemap_muted_strings(const fs::path& instrument) {
  std::set<std::uint8_t> strings;
  for (const auto& folder : list_sample_subfolders(instrument)) {
    for (const auto& entry : load_filemap(folder).entries) {
      auto digit = names::muted_string_digit(entry.stem);
      if (digit && *digit >= 1 && *digit <= 6) strings.insert(*digit);
    }
  }
  return {strings.begin(), strings.end()};
}

}  // namespace velmora::vfs
