/*
 * Turns the files of an instrument's folders into samples with a note, a layer and a role, and
 * keeps the stored sample count in step with what is found. The full scan walks the folders in
 * priority order and lets the first folder with a playable sample for a note keep that note.
 * Simpler listings collect primary samples or tag flags from one folder. The count check reads the
 * sidecar without a lock and takes the lock only when it has to write. Folder listings that fail
 * are treated as empty, so a missing folder gives no samples rather than an error.
 */
#include "sample_loader/instrument_samples.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_names/sample_names.hpp"
#include "sample_loader/sidecar.hpp"
#include "vfs/access.hpp"

namespace velmora::sample_loader::instrument_samples {

namespace names = sample_names;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
// An empty string is not a number here, which keeps a plain "_rel" ending out of the
// numbered-release case below.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// True for one lower-case letter after an underscore, as in "061_C4_dyn3_b"; "_B" or "_bb" at the
// end does not qualify.
bool has_letter_suffix(std::string_view stem) {
  return stem.size() >= 2 && stem[stem.size() - 2] == '_' && stem.back() >= 'a' && stem.back() <= 'z';
}

// Keeps the order of the listing, so callers that need path order sort the result themselves.
// Symlinked folders are skipped.
std::vector<fs::path> numbered_subfolders(const std::vector<vfs::VfsDirEntry>& entries) {
  std::vector<fs::path> out;
  for (const auto& e : entries) {
    if (!e.is_dir || e.is_symlink) continue;
    const std::string name = e.path.filename().native();
    if (core::is_valid_utf8(name) && all_digits(name)) out.push_back(e.path);
  }
  return out;
}

std::vector<fs::path> numbered_subfolders(const fs::path& folder) {
  auto entries = vfs::vfs_read_dir(folder);
  return entries ? numbered_subfolders(*entries) : std::vector<fs::path>{};
}

}  // namespace

std::vector<fs::path> list_numbered_sample_folders(const fs::path& instrument) {
  std::vector<fs::path> out{instrument};
  for (auto& p : numbered_subfolders(instrument)) out.push_back(std::move(p));
  return out;
}

// Files are sorted into roles by the end of their stem, and the order of the tests below decides
// names that carry several tags. Only plain and round-robin samples claim their note; releases and
// stabs are merely dropped when another folder has claimed it.
std::vector<ScannedSample> scan_instrument_samples(const fs::path& instrument, const std::optional<fs::path>& extra) {
  std::vector<fs::path> folders;
  // The extra folder goes in first and so has first call on notes. It is left out only when the
  // lookup says "not found"; any other outcome keeps it in the list.
  if (extra && !vfs::vfs_resolve(*extra).not_found()) folders.push_back(*extra);
  // This is 1 when the extra folder was added and 0 otherwise; the loop uses it to reuse the
  // listing already made instead of reading the folder twice.
  const std::size_t instrument_index = folders.size();
  folders.push_back(instrument);
  // One listing of the instrument folder gives both its numbered sub-folders and its own files.
  auto instrument_listing = vfs::vfs_list_dir(instrument);
  if (!instrument_listing) instrument_listing = vfs::VfsListing{};
  auto subs = numbered_subfolders(instrument_listing->entries);
  std::sort(subs.begin(), subs.end(), [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  folders.insert(folders.end(), subs.begin(), subs.end());

  // A note belongs to the first folder that claims it. Folders are told apart by index; a folder
  // listed twice under equal paths (the extra folder naming the instrument folder) shares the
  // index of its first listing.
  std::vector<std::size_t> same_as(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    same_as[i] = i;
    for (std::size_t j = 0; j < i; ++j) {
      if (core::compare_paths(folders[j], folders[i]) == 0) {
        same_as[i] = same_as[j];
        break;
      }
    }
  }
  // One slot per possible 8-bit note, holding the index of the folder that claimed it, or -1 while
  // the note is free.
  std::array<std::int32_t, 256> claims;
  claims.fill(-1);
  std::vector<ScannedSample> out;
  for (std::size_t fi = 0; fi < folders.size(); ++fi) {
    const auto& folder = folders[fi];
    const auto folder_id = static_cast<std::int32_t>(same_as[fi]);
    core::Result<vfs::VfsListing> own_listing = vfs::VfsListing{};
    if (fi != instrument_index) {
      own_listing = vfs::vfs_list_dir(folder);
      if (!own_listing) own_listing = vfs::VfsListing{};
    }
    const vfs::VfsListing& dir = fi == instrument_index ? *instrument_listing : *own_listing;
    // The folder's files that only its pack holds, by path; every other file of the folder is on
    // disk and has no pack location.
    std::unordered_map<std::string_view, const std::string*> members;
    if (dir.pack) {
      // The members list runs parallel to the entries, so both are read with the same index. The
      // map holds views and pointers into dir, which must stay unchanged until this folder is
      // done.
      for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        if (!dir.members[i].empty()) members.emplace(dir.entries[i].path.native(), &dir.members[i]);
      }
    }
    auto listing = vfs::load_filemap(folder, dir.entries);
    out.reserve(out.size() + listing.entries.size());
    for (auto& rec : listing.entries) {
      const std::string_view stem = rec.stem;
      ScannedSample s;
      s.path = std::move(rec.path);
      s.origin = std::move(rec.origin);
      // A sample from an external map keeps its origin and gets no pack location, even if its path
      // matches a pack member.
      if (!s.origin && !members.empty()) {
        if (auto m = members.find(s.path.native()); m != members.end()) s.pack = PackLocation{dir.pack->path, *m->second};
      }
      // Pedal-down samples have no note field. They leave before the claim check with note 0, so
      // those of every scanned folder are kept.
      if (stem.size() >= 9 && starts_with(stem, "pedalDown")) {
        s.is_pedal_down = true;
        out.push_back(std::move(s));
        continue;
      }
      if ((stem.size() >= 7 && starts_with(stem, "pedalUp")) || stem.size() < 3) continue;
      const auto note = names::leading_note_field(stem);
      if (!note) continue;
      s.note = *note;
      // Stems ending in "_pm" are dropped, also with a letter behind it: "069_C4_pm_a" loses its
      // last two characters and then ends in "_pm".
      if (ends_with(stem, "_pm") ||
          (has_letter_suffix(stem) && ends_with(stem.substr(0, stem.size() - 2), "_pm"))) {
        continue;
      }
      bool claims_note = false;
      // The last "_rel" counts, and only digits may follow it: "065_C4_rel2" leaves "2" and is a
      // numbered release. "066_C4_rel_stab" leaves "_stab", fails here and becomes a stab further
      // down.
      const auto rel = stem.rfind("_rel");
      if (rel != std::string_view::npos && all_digits(stem.substr(rel + 4))) {
        s.is_numbered_release = true;
      } else if (ends_with(stem, "_rel")) {
        // The tag is cut off before the layer is read, so "064_C4_dyn2_rel" is parsed as
        // "064_C4_dyn2" and gets layer 1.
        s.is_release = true;
        s.layer = names::sample_dyn_layer(stem.substr(0, stem.size() - 4));
      } else if (stem.size() > 4 && ends_with(stem, "_stab")) {
        s.is_stab = true;
      } else if (auto rr = names::parse_round_robin_tag(stem)) {
        s.is_round_robin = true;
        s.layer = rr->layer;
        claims_note = true;
      } else {
        s.layer = names::sample_dyn_layer(stem);
        // The letter counts as a suffix only when the stem without it names a layer:
        // "061_C4_dyn3_b" qualifies through "061_C4_dyn3", while "061_C4_b" does not.
        s.has_letter_suffix = has_letter_suffix(stem) && names::sample_dyn_layer(stem.substr(0, stem.size() - 2));
        claims_note = true;
      }
      // A claim by the same folder lets further layers of the note through. A release in an
      // earlier folder leaves the slot free, so a later folder can still supply the sustained
      // samples for that note.
      std::int32_t& claim = claims[s.note];
      if (claim >= 0 && claim != folder_id) continue;
      if (claims_note && claim < 0) claim = folder_id;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The name needs an underscore and a note in front. Any "_rel" or "_stab" in the rest excludes the
// file, not just one at the end, so "061_C4_rel_dyn2" is skipped here although the full scan
// treats it as a plain sample. A dyn2 file lands in both lists.
void list_primary_samples(const fs::path& folder, std::vector<std::pair<std::uint8_t, fs::path>>& sustained,
                          std::vector<std::pair<std::uint8_t, fs::path>>& dyn2) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_file || !discovery::is_audio_file(e.path)) continue;
    const std::string name = e.path.filename().native();
    const std::string_view stem = names::file_stem(name);
    const auto us = stem.find('_');
    if (us == std::string_view::npos) continue;
    const auto note = names::primary_note_field(stem);
    if (!note) continue;
    const std::string_view tail = stem.substr(us + 1);
    if (tail.find("_rel") != std::string_view::npos || tail.find("_stab") != std::string_view::npos) continue;
    sustained.emplace_back(*note, e.path);
    if (tail.find("dyn2") != std::string_view::npos) dyn2.emplace_back(*note, e.path);
  }
}

// Because flags are only ever switched on, one SampleTags can gather the tags of several folders.
// No audio extension is required. The layer and release tags match in any letter case, but
// muted_string_digit receives the stem with its case intact.
void scan_sample_tags(const fs::path& folder, SampleTags& tags) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_file) continue;
    const std::string name = e.path.filename().native();
    if (!core::is_valid_utf8(name)) continue;
    const std::string_view stem = names::file_stem(name);
    const std::string lower = core::to_lower(stem);
    tags.rel = tags.rel || lower.find("_rel") != std::string::npos;
    tags.dyn1 = tags.dyn1 || lower.find("_dyn1") != std::string::npos;
    tags.dyn3 = tags.dyn3 || lower.find("_dyn3") != std::string::npos;
    tags.dyn4 = tags.dyn4 || lower.find("_dyn4") != std::string::npos;
    tags.muted_strings = tags.muted_strings || names::muted_string_digit(stem).has_value();
  }
}

std::vector<fs::path> list_sample_folders(const fs::path& instrument) {
  std::vector<fs::path> out{instrument};
  auto subs = numbered_subfolders(instrument);
  std::sort(subs.begin(), subs.end(), [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  out.insert(out.end(), subs.begin(), subs.end());
  // These four are looked up by exact name in this fixed order, and they are not searched for
  // folders of their own.
  for (const char* name : {"har", "ghost", "stac", "x"}) {
    if (vfs::vfs_is_dir(instrument / name)) out.push_back(instrument / name);
  }
  return out;
}

std::optional<fs::path> piano_noise_folder(tone::Tone tone, const fs::path& root,
                                           const std::optional<fs::path>& second_location,
                                           const tone::ToneInfoTable& table) {
  auto info = table.clone(tone);
  if (!info || info->category != "pianos") return std::nullopt;
  fs::path p;
  // Cuts the tone's folder after its "pianos" component: "chords/pianos/Grand/Soft" becomes
  // "chords/pianos", and the noise folder is expected beside the instruments there.
  for (const auto& c : info->folder) {
    p /= c;
    if (c == "pianos") break;
  }
  p /= "_acoustic-piano-noises";
  const fs::path candidate = p.is_absolute() ? p : root / p;
  if (vfs::vfs_is_dir(candidate)) return candidate;
  // An absolute path marks a piano outside the main root. Its part below the second location is
  // attached to the main root, which finds the shared noises when the second location has none.
  if (second_location && p.is_absolute()) {
    if (auto rel = discovery::relative_to(p, *second_location)) {
      const fs::path main = root / *rel;
      if (vfs::vfs_is_dir(main)) return main;
    }
  }
  return std::nullopt;
}

// Every listed entry of every sample folder counts, including "har", "ghost", "stac" and "x",
// which the note scan does not visit. Names are not checked against the note grammar here.
std::optional<SampleReport> sync_sample_count(const fs::path& instrument) {
  // An external map's entries count as expected when usable or missing; invalid entries never
  // stood for a sample and are not counted.
  std::uint64_t found = 0, missing = 0;
  bool external = false;
  for (const auto& folder : list_sample_folders(instrument)) {
    const auto listing = vfs::load_filemap(folder);
    found += listing.entries.size();
    if (listing.filemap) {
      external = true;
      missing += listing.filemap->missing.size();
    }
  }
  const auto clamp32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  const fs::path file = instrument / sidecar::kSidecarName;
  std::optional<nlohmann::json> doc;
  if (auto text = sidecar::read_whole(file)) {
    // A sidecar that is missing or does not parse leaves doc empty; the report then falls back to
    // the folder name.
    if (auto parsed = sidecar::parse_document(*text)) doc = std::move(*parsed);
  }
  std::string name = core::utf8_lossy(instrument.filename().native());
  if (doc && doc->is_object()) {
    if (auto it = doc->find("name"); it != doc->end() && it->is_string()) name = it->get<std::string>();
  }
  // An instrument on external maps always gets its report, a complete one included.
  if (external) return SampleReport{name, clamp32(found + missing), clamp32(found), true};
  std::optional<std::uint64_t> stored;
  if (doc && doc->is_object()) {
    if (auto b = doc->find("behavior"); b != doc->end() && b->is_object()) {
      if (auto c = b->find("sampleCount"); c != b->end()) stored = sidecar::json_unsigned(*c);
    }
  }
  // With 42 stored and 40 found, the report says expected 42, resolved 40, and the file keeps its
  // 42, so the shortfall is reported again next time.
  if (stored && found < *stored) return SampleReport{name, clamp32(*stored), clamp32(found), false};
  if (stored && found == *stored) return std::nullopt;
  // The sidecar is read again under the lock, since it may have changed after the first read;
  // writing the earlier copy back would undo such a change.
  sidecar::InstrumentJsonLock guard(file);
  auto text = sidecar::read_whole(file);
  if (!text) return std::nullopt;
  auto fresh = sidecar::parse_document(*text);
  if (!fresh || !fresh->is_object()) return std::nullopt;
  // Null means there is no usable behavior object, for instance when "behavior" is a string; the
  // file is then left as it was.
  nlohmann::json* behavior = sidecar::behavior_object_mut(*fresh);
  if (!behavior) return std::nullopt;
  (*behavior)["sampleCount"] = found;
  (void)sidecar::write_whole(file, sidecar::document_bytes(*fresh));
  return std::nullopt;
}

}  // namespace velmora::sample_loader::instrument_samples
