/*
 * Turns an instrument's folder into in-memory sample tables for one tone: recorded notes per
 * string, plus muted, slap, palm-mute, harmonic, ghost and staccato samples. File stems decide
 * where a sample goes; files are listed and decoded without the library lock, which is then taken
 * briefly to store the results. warm_fret_layers picks the route: numbered string folders are
 * published as empty records and filled job by job, while other folders get articulation tables
 * alone. A tone's entry in fret_layer_maps marks it as warmed, even when empty. FretWarmer runs
 * this kind of preparation on background threads, at most one per tone at a time.
 */
#include "voice_manager/source/fret_maps.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/log.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_decode.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/sample_listing.hpp"
#include "voice_manager/source/fret_choice.hpp"
#include "voice_manager/source/sample_source.hpp"

namespace velmora::voice_manager {
namespace {

namespace fs = std::filesystem;
namespace ld = sample_loader::loading;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

constexpr std::string_view kTarget = "velmora::voice_manager::fret_maps";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// The stem without a trailing "_" plus one lowercase letter.
std::string_view without_letter_suffix(std::string_view stem) {
  // "60_pm_a" becomes "60_pm". One suffix is removed, not several, and a stem of just "_a" becomes
  // empty.
  if (stem.size() >= 2 && stem[stem.size() - 2] == '_' && is_lower(stem.back())) return stem.substr(0, stem.size() - 2);
  return stem;
}

// An empty string is rejected explicitly, because all_of would accept it.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

/// A decoded sample, or null when the file fails (failures are skipped silently).
ld::SampleHandle decode(const fs::path& path, std::uint8_t note) {
  auto r = ld::decode_sample_with_thread_options(path, std::nullopt, note);
  if (!r) return nullptr;
  return std::make_shared<const ld::DecodedSample>(std::move(*r));
}

// The stem travels with the path because it decides the order of the samples in a decoded list.
struct NamedFile {
  std::string stem;
  fs::path path;
};

// Stems compare as plain strings, so "a10" comes before "a2". Equal stems keep their listing
// order.
void sort_by_stem(std::vector<NamedFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const NamedFile& a, const NamedFile& b) { return a.stem < b.stem; });
}

// A file that fails to decode leaves no gap, so an index in the result need not match the index in
// files, and the result can be empty.
std::vector<ld::SampleHandle> decode_all(const std::vector<NamedFile>& files, std::uint8_t note) {
  std::vector<ld::SampleHandle> out;
  for (const auto& f : files) {
    if (auto s = decode(f.path, note)) out.push_back(std::move(s));
  }
  return out;
}

/// The numbered string folders of an instrument, ascending by number (listing order on ties).
std::vector<std::pair<std::uint16_t, fs::path>> string_folders(const fs::path& instrument) {
  std::vector<std::pair<std::uint16_t, fs::path>> out;
  auto entries = vfs::vfs_read_dir(instrument);
  // An unreadable folder counts as one without string folders.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir || e.is_symlink) continue;
    // "7" and "007" both parse to 7 and give two separate entries; the position in this list, not
    // the number, identifies a string later on.
    if (const auto n = parse_digits_u16(e.path.filename().string())) out.emplace_back(*n, e.path);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

/// The files of one string folder sorted by the string-folder grammar.
struct StringFolderFiles {
  // Indexed by note, then by layer 0 to 3; an unset slot means that no file was found for that
  // layer.
  std::map<std::uint8_t, std::array<std::optional<fs::path>, 4>> layer_files;
  std::map<std::uint8_t, fs::path> untagged;
  // The key is (note, layer).
  std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<NamedFile>> round_robins;
};

StringFolderFiles read_string_folder(const fs::path& folder) {
  StringFolderFiles out;
  for (const auto& e : vfs::load_filemap(folder).entries) {
    const StringFileKind k = classify_string_file(e.stem);
    switch (k.kind) {
      case StringFileKind::Kind::Ignored: break;
      // When two files claim the same note and layer, the one listed later replaces the earlier;
      // untagged files follow the same rule per note. Round robins are all collected instead.
      case StringFileKind::Kind::LayerSample: out.layer_files[k.note][k.layer] = e.path; break;
      case StringFileKind::Kind::Untagged: out.untagged[k.note] = e.path; break;
      case StringFileKind::Kind::RoundRobin: out.round_robins[{k.note, k.layer}].push_back({e.stem, e.path}); break;
    }
  }
  for (auto& [_, files] : out.round_robins) sort_by_stem(files);
  return out;
}

// Tells whether work on the tone is still wanted. With no tone in any slot the answer is true, so
// warming can run before a slot is filled; once some slot holds a tone, one of them must hold this
// one.
bool still_slot_tone(const LibrarySampleSource& source, Tone tone) {
  const auto slots = source.slot_tones();
  const bool any = std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  return !any || std::any_of(slots.begin(), slots.end(), [&](const auto& s) { return s && *s == tone; });
}

/// Builds the six tables from the instrument folder with the given muted-string folders.
ld::ArticulationSet build_articulations(const fs::path& instrument,
                                        const std::vector<std::pair<std::uint16_t, fs::path>>& muted_folders) {
  ld::ArticulationSet set;
  for (const auto& [number, folder] : muted_folders) {
    auto strings = build_muted_strings(folder);
    // Folders without a decodable muted sample get no key, so a key that is present has samples
    // behind it.
    if (!strings.empty()) set.muted_strings[number] = std::move(strings);
  }
  set.slap = build_slap_hits(instrument);
  set.palm_mutes = build_palm_mutes(instrument);
  set.harmonics = build_harmonics(instrument);
  set.ghost = build_note_layers(instrument, "ghost");
  set.staccato = build_note_layers(instrument, "stac");
  return set;
}

/// Lets go of removed samples after the lock is released.
void drop_outside_lock(std::vector<ld::SampleHandle>& released) { released.clear(); }

}  // namespace

std::optional<std::uint8_t> stem_note(std::string_view stem) { return sample_names::leading_note_field(stem); }

// One letter suffix is ignored, so "60_pm" and "60_pm_b" both count as palm mutes.
bool is_palm_mute_stem(std::string_view stem) {
  const std::string_view rest = without_letter_suffix(stem);
  return rest.size() > 2 && rest.ends_with("_pm");
}

// Sorts a stem by tests whose order matters: palm mutes, stabs and releases drop out first, then
// come round robins, layer samples, and untagged files as the last resort. A stem without a
// leading note is returned with the default kind.
StringFileKind classify_string_file(std::string_view stem) {
  StringFileKind out;
  if (is_palm_mute_stem(stem) || stem.ends_with("_stab") || stem.ends_with("_rel")) return out;
  // Catches numbered releases such as "60_rel2", which the ends_with test above lets through.
  if (const auto rel = stem.find("_rel"); rel != std::string_view::npos && all_digits(stem.substr(rel + 4))) return out;
  const auto note = stem_note(stem);
  if (!note) return out;
  out.note = *note;

  // The number after "_rr" may carry one plus sign and must be at most 255. It is checked but not
  // stored: the order within a round-robin list comes from the stems.
  if (const auto rr = stem.find("_rr"); rr != std::string_view::npos) {
    std::string_view number = stem.substr(rr + 3);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    bool valid = all_digits(number);
    if (valid) {
      unsigned value = 0;
      for (char c : number) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping here also keeps a long digit string from overflowing value, which cannot grow
        // past 2559.
        if (value > 255) {
          valid = false;
          break;
        }
      }
    }
    if (valid) {
      // The layer is read from the text before the tag. If there is none, the stem falls through
      // to the tests below and may still end up untagged.
      if (const auto layer = sample_names::sample_dyn_layer(stem.substr(0, rr))) {
        out.kind = StringFileKind::Kind::RoundRobin;
        out.layer = *layer;
        return out;
      }
    }
  }
  // A single-letter suffix marks a round robin too, provided that the stem without it names a
  // layer.
  if (stem.size() >= 2 && stem[stem.size() - 2] == '_' && is_lower(stem.back())) {
    if (const auto layer = sample_names::sample_dyn_layer(stem.substr(0, stem.size() - 2))) {
      out.kind = StringFileKind::Kind::RoundRobin;
      out.layer = *layer;
      return out;
    }
  }
  if (const auto layer = sample_names::sample_dyn_layer(stem)) {
    out.kind = StringFileKind::Kind::LayerSample;
    out.layer = *layer;
    return out;
  }
  out.kind = StringFileKind::Kind::Untagged;
  // Matches build_fret_layer_map, which files untagged samples under layer index 1.
  out.layer = 1;
  return out;
}

bool has_fret_layer_folders(const fs::path& folder) { return sample_loader::discovery::has_numbered_sample_folders(folder); }

// Keeps, for each of the strings 1 to 6, the files of the best-ranked layer tag found and decodes
// just those. A string whose chosen files all fail gets no entry; there is no return to a
// lower-ranked group.
std::map<std::uint8_t, std::vector<ld::SampleHandle>> build_muted_strings(const fs::path& folder) {
  // Rank of a layer tag: none 0, dyn2 1, dyn3 2, dyn1 3, dyn4 4.
  static constexpr int kRank[4] = {3, 1, 2, 4};
  std::map<std::uint8_t, std::pair<int, std::vector<NamedFile>>> by_string;
  for (const auto& e : vfs::load_filemap(folder).entries) {
    const auto digit = sample_names::muted_string_digit(e.stem);
    // Digit 0 is left to build_slap_hits.
    if (!digit || *digit < 1 || *digit > 6) continue;
    const auto layer = sample_names::sample_dyn_layer(e.stem);
    const int rank = layer ? kRank[*layer] : 0;
    auto [it, fresh] = by_string.try_emplace(*digit, rank, std::vector<NamedFile>{});
    // A lower rank wins whatever the listing order. With a dyn2 file (rank 1) held, a dyn1 file
    // (rank 3) is skipped; an untagged file (rank 0) then clears the list and starts a new one,
    // and further untagged files join it.
    if (!fresh && rank > it->second.first) continue;
    if (!fresh && rank < it->second.first) {
      it->second.first = rank;
      it->second.second.clear();
    }
    it->second.second.push_back({e.stem, e.path});
  }
  std::map<std::uint8_t, std::vector<ld::SampleHandle>> out;
  for (auto& [string, entry] : by_string) {
    sort_by_stem(entry.second);
    auto samples = decode_all(entry.second, 60);
    if (!samples.empty()) out[string] = std::move(samples);
  }
  return out;
}

// Collects the files with muted-string digit 0, by layer, from the "x" subfolder or else from the
// instrument folder. Gaps are then filled, so the result has samples in all four layers or in
// none.
ld::SlapTable build_slap_hits(const fs::path& instrument) {
  auto read = [](const fs::path& folder) {
    std::array<std::vector<NamedFile>, 4> layers;
    std::vector<NamedFile> untagged;
    for (const auto& e : vfs::load_filemap(folder).entries) {
      const auto digit = sample_names::muted_string_digit(e.stem);
      if (!digit || *digit != 0) continue;
      if (const auto layer = sample_names::sample_dyn_layer(e.stem)) {
        layers[*layer].push_back({e.stem, e.path});
      } else {
        untagged.push_back({e.stem, e.path});
      }
    }
    ld::SlapTable table;
    std::vector<ld::SampleHandle> plain;
    for (std::size_t l = 0; l < 4; ++l) {
      sort_by_stem(layers[l]);
      table[l] = decode_all(layers[l], 60);
    }
    sort_by_stem(untagged);
    plain = decode_all(untagged, 60);
    return std::pair{table, plain};
  };
  auto [table, plain] = read(instrument / "x");
  const auto empty = [](const ld::SlapTable& t, const std::vector<ld::SampleHandle>& p) {
    return p.empty() && std::all_of(t.begin(), t.end(), [](const auto& l) { return l.empty(); });
  };
  // The test looks at decoded samples, so an "x" folder whose files all fail also leads to the
  // instrument folder. The two folders are not mixed.
  if (empty(table, plain)) std::tie(table, plain) = read(instrument);

  // Untagged samples stand in for layers without their own. If there are any, no layer stays empty
  // and the search below changes nothing.
  for (auto& layer : table)
    if (layer.empty()) layer = plain;
  if (std::any_of(table.begin(), table.end(), [](const auto& l) { return !l.empty(); })) {
    for (int l = 0; l < 4; ++l) {
      if (!table[l].empty()) continue;
      // Looks outwards one step at a time, the lower layer first. Filling happens in place, so a
      // layer filled here can serve a later one. With samples in layer 2 alone, layer 0 finds them
      // at d = 2, layer 1 copies layer 0, and layer 3 copies layer 2. The copies share the decoded
      // samples through their handles.
      for (int d = 1; d < 4; ++d) {
        if (l - d >= 0 && !table[l - d].empty()) {
          table[l] = table[l - d];
          break;
        }
        if (l + d < 4 && !table[l + d].empty()) {
          table[l] = table[l + d];
          break;
        }
      }
    }
  }
  return table;
}

// Gathers palm mutes from all sample subfolders. A stem that turns up more than once, for example
// in two folders or two formats, yields a single sample, so it does not weigh twice in its note's
// list.
ld::NoteSampleLists build_palm_mutes(const fs::path& instrument) {
  std::map<std::string, std::pair<std::uint8_t, fs::path>> by_stem;  // stem -> (kind rank, path)
  for (const auto& folder : vfs::list_sample_subfolders(instrument)) {
    for (const auto& e : vfs::load_filemap(folder).entries) {
      if (!is_palm_mute_stem(e.stem) || !stem_note(e.stem)) continue;
      const std::uint8_t rank = sample_names::audio_file_kind(e.path);
      auto [it, fresh] = by_stem.try_emplace(e.stem, rank, e.path);
      // The smaller kind rank replaces the held file; on equal ranks the first one found stays.
      if (!fresh && rank < it->second.first) it->second = {rank, e.path};
    }
  }
  std::map<std::uint8_t, std::vector<NamedFile>> groups;
  // Dereferencing is fine here because stems without a note were skipped above.
  for (const auto& [stem, entry] : by_stem) groups[*stem_note(stem)].push_back({stem, entry.second});
  ld::NoteSampleLists out;
  for (auto& [note, files] : groups) {
    sort_by_stem(files);
    auto samples = decode_all(files, note);
    if (!samples.empty()) out[note] = std::move(samples);
  }
  return out;
}

// Groups the files of the "har" subfolder by note. Unlike the palm mutes, equal stems are not
// merged.
ld::NoteSampleLists build_harmonics(const fs::path& instrument) {
  std::map<std::uint8_t, std::vector<NamedFile>> groups;
  for (const auto& e : vfs::load_filemap(instrument / "har").entries) {
    if (const auto note = stem_note(e.stem)) groups[*note].push_back({e.stem, e.path});
  }
  ld::NoteSampleLists out;
  for (auto& [note, files] : groups) {
    sort_by_stem(files);
    auto samples = decode_all(files, note);
    if (!samples.empty()) out[note] = std::move(samples);
  }
  return out;
}

ld::LayeredNoteSamples build_note_layers(const fs::path& instrument, std::string_view sub) {
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<NamedFile>> groups;
  for (const auto& e : vfs::load_filemap(instrument / std::string(sub)).entries) {
    const auto note = stem_note(e.stem);
    if (!note) continue;
    // Files without any layer tag go to layer 1; a round-robin tag is consulted before a plain
    // layer tag.
    std::uint8_t layer = 1;
    if (const auto rr = sample_names::parse_round_robin_tag(e.stem)) {
      layer = rr->layer;
    } else if (const auto l = sample_names::sample_dyn_layer(e.stem)) {
      layer = *l;
    }
    groups[{*note, layer}].push_back({e.stem, e.path});
  }
  ld::LayeredNoteSamples out;
  for (auto& [key, files] : groups) {
    sort_by_stem(files);
    auto samples = decode_all(files, key.first);
    if (!samples.empty()) out[key.first][key.second] = std::move(samples);
  }
  return out;
}

// Looks at stems without decoding and stops at the first match, which makes it far cheaper than
// building the table.
bool folder_has_palm_mutes(const fs::path& instrument) {
  if (!vfs::vfs_read_dir(instrument)) return false;
  for (const auto& folder : vfs::list_sample_subfolders(instrument)) {
    for (const auto& e : vfs::load_filemap(folder).entries) {
      if (is_palm_mute_stem(e.stem)) return true;
    }
  }
  return false;
}

void remove_fret_tables(LibrarySampleSource& source, Tone tone) {
  ld::SampleLibrary& lib = *source.handle().library;
  // Declared outside the locked block, so that the handles outlive the lock and samples that lose
  // their last owner are freed without blocking other users of the library.
  std::vector<ld::SampleHandle> released;
  {
    WriteLock w(lib.lock);
    ld::remove_fret_entries(lib, tone, released);
  }
  drop_outside_lock(released);
}

// Works in three stages: publish empty string records, fill them one job at a time, then build and
// store the articulation tables. Between stages and before each job it checks that the tone is
// still wanted, and otherwise removes what it has stored so far.
void build_fret_layer_map(LibrarySampleSource& source, Tone tone, const fs::path& folder) {
  if (!still_slot_tone(source, tone)) return;
  ld::SampleLibrary& lib = *source.handle().library;

  const auto folders = string_folders(folder);
  // Parallel to folders: files[p], folders[p] and the string record at position p belong together.
  std::vector<StringFolderFiles> files;
  files.reserve(folders.size());
  for (const auto& [_, path] : folders) files.push_back(read_string_folder(path));

  {
    // The records appear with their numbers but without samples, so the string positions are fixed
    // from the start and each finished job can be used at once.
    std::vector<ld::StringRecord> skeleton(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) skeleton[i].number = folders[i].first;
    // Takes over the old records and is declared before the lock, so their samples are released
    // after the unlock.
    std::vector<ld::StringRecord> previous;
    WriteLock w(lib.lock);
    auto& entry = lib.fret_layer_maps[tone];
    previous.swap(entry);
    entry = std::move(skeleton);
    w.unlock();
  }

  // Jobs: folders numbered below 7 first; within a pass layer 1, 0, 2, 3, main before round robins.
  struct Job {
    std::size_t position;
    std::uint8_t layer;
    bool round_robin;
  };
  std::vector<Job> jobs;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint8_t layer : {1, 0, 2, 3}) {
      for (bool rr : {false, true}) {
        for (std::size_t p = 0; p < folders.size(); ++p) {
          // With folders 1, 2 and 8, pass 0 handles 1 and 2 through all layers, and pass 1 then
          // handles 8.
          if ((folders[p].first < 7) != (pass == 0)) continue;
          const auto& f = files[p];
          bool has = false;
          if (rr) {
            for (const auto& [key, _] : f.round_robins) has = has || key.second == layer;
          } else {
            for (const auto& [_, slots] : f.layer_files) has = has || slots[layer].has_value();
            // Untagged files are loaded by the layer 1 main job, so they alone are enough to
            // require one.
            if (layer == 1) has = has || !f.untagged.empty();
          }
          if (has) jobs.push_back({p, layer, rr});
        }
      }
    }
  }

  for (const Job& job : jobs) {
    // Decoding can take long and the slots may change meanwhile. Checking per job limits the
    // wasted work to about one job.
    if (!still_slot_tone(source, tone)) {
      remove_fret_tables(source, tone);
      return;
    }
    const auto& f = files[job.position];
    std::map<std::uint8_t, ld::SampleHandle> mains;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<ld::SampleHandle>> lists;
    if (!job.round_robin) {
      for (const auto& [note, slots] : f.layer_files) {
        if (slots[job.layer])
          if (auto s = decode(*slots[job.layer], note)) mains[note] = std::move(s);
      }
      if (job.layer == 1) {
        for (const auto& [note, path] : f.untagged) {
          if (f.layer_files.count(note)) continue;  // a layer file of any layer wins over the untagged one
          if (auto s = decode(path, note)) mains[note] = std::move(s);
        }
      }
    } else {
      for (const auto& [key, named] : f.round_robins) {
        if (key.second != job.layer) continue;
        auto samples = decode_all(named, key.first);
        if (!samples.empty()) lists[key] = std::move(samples);
      }
    }
    // Nothing was decoded, so there is no need to take the write lock.
    if (mains.empty() && lists.empty()) continue;
    // Receives the samples pushed out of their slots and dies at the end of the loop pass, after
    // the lock is gone.
    std::vector<ld::SampleHandle> replaced;
    {
      WriteLock w(lib.lock);
      auto it = lib.fret_layer_maps.find(tone);
      // The entry is looked up again for every job because the lock was released in between: it
      // may have been removed or replaced by a shorter list.
      if (it == lib.fret_layer_maps.end() || job.position >= it->second.size()) continue;
      ld::StringRecord& rec = it->second[job.position];
      for (auto& [note, s] : mains) {
        auto& slot = rec.layers[job.layer][note];
        if (slot) replaced.push_back(std::move(slot));
        slot = std::move(s);
      }
      for (auto& [key, samples] : lists) {
        auto& slot = rec.round_robins[key];
        for (auto& old : slot) replaced.push_back(std::move(old));
        slot = std::move(samples);
      }
    }
  }

  if (!still_slot_tone(source, tone)) {
    remove_fret_tables(source, tone);
    return;
  }
  // Assembled privately and stored in one step at the end, so readers do not see a half-built set.
  // The tone is checked again between the slower parts.
  ld::ArticulationSet set;
  for (std::size_t p = 0; p < folders.size(); ++p) {
    auto strings = build_muted_strings(folders[p].second);
    if (!strings.empty()) set.muted_strings[folders[p].first] = std::move(strings);
  }
  set.slap = build_slap_hits(folder);
  if (!still_slot_tone(source, tone)) {
    remove_fret_tables(source, tone);
    return;
  }
  set.palm_mutes = build_palm_mutes(folder);
  set.harmonics = build_harmonics(folder);
  set.ghost = build_note_layers(folder, "ghost");
  set.staccato = build_note_layers(folder, "stac");
  if (!still_slot_tone(source, tone)) {
    remove_fret_tables(source, tone);
    return;
  }
  WriteLock w(lib.lock);
  // The slot check above ran without the lock, so the entry is tested again under it. This keeps
  // articulations from being stored for a tone whose records are gone.
  if (lib.fret_layer_maps.count(tone)) {
    ld::store_articulation_set(lib, tone, std::move(set));
  } else {
    w.unlock();  // the tone was unloaded meanwhile: the tables are dropped here, outside the lock
  }
}

// Prepares a tone once: an existing entry, even an empty one, ends the call. The caller's thread
// does all listing and decoding, so this can block for long.
void warm_fret_layers(LibrarySampleSource& source, Tone tone) {
  const ld::SampleSourceHandle& h = source.handle();
  ld::SampleLibrary& lib = *h.library;
  {
    ReadLock g(lib.lock);
    if (lib.fret_layer_maps.count(tone)) return;
  }
  const ld::DecodeOptions plan = ld::decode_options_for_tone(lib, h.audio_root, tone, source.ram_environment());
  // Leaves without creating an entry, so a later call for the tone starts over.
  if (ld::announce_ram_confirm(lib, h.audio_root, tone, plan, false, source.ram_environment())) return;
  // Must stay alive to the end of the function, so that it covers all the decoding below.
  const ld::ScopedThreadDecodeOptions scoped(plan);

  const auto folder = sample_loader::library_entry::tone_folder_path(h.audio_root, tone, *lib.tones);
  if (!folder || !vfs::vfs_read_dir(*folder)) {
    WriteLock w(lib.lock);
    // The empty entry records that there is nothing to load, which spares later calls the folder
    // lookup. An entry made in the meantime is left as it is.
    lib.fret_layer_maps.try_emplace(tone);
    return;
  }
  if (has_fret_layer_folders(*folder)) {
    build_fret_layer_map(source, tone, *folder);
    return;
  }
  // Without string folders, the instrument folder itself is searched for muted strings, stored
  // under number 0.
  ld::ArticulationSet set = build_articulations(*folder, {{std::uint16_t{0}, *folder}});
  std::vector<ld::SampleHandle> released;
  {
    WriteLock w(lib.lock);
    ld::remove_fret_entries(lib, tone, released);
    // Creates the empty entry that marks the tone as warmed. It follows the removal of the old
    // tables, so that the mark stays in place.
    lib.fret_layer_maps[tone];
    ld::store_articulation_set(lib, tone, std::move(set));
  }
  drop_outside_lock(released);
}

// ---- FretWarmer ----

FretWarmer::~FretWarmer() {
  // Waiting for idle is not enough: a worker leaves in_flight_ before it calls notify_all, so it
  // may still be using idle_. The joins below make sure that no thread touches the members once
  // they are destroyed.
  wait_idle();
  std::vector<std::pair<std::uint64_t, core::Thread>> workers;
  {
    std::lock_guard g(mutex_);
    workers.swap(workers_);
  }
  for (auto& [_, t] : workers)
    if (t.joinable()) t.join();
}

// Joins the workers that have finished, claims the tone and starts a thread for it. Returns false
// when the tone is already being warmed or the thread cannot be created; true means started, not
// done.
bool FretWarmer::start(std::shared_ptr<SampleSource> source, Tone tone) {
  std::vector<core::Thread> done;
  std::uint64_t id = 0;
  {
    std::lock_guard g(mutex_);
    for (std::uint64_t f : finished_) {
      for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        if (it->first == f) {
          done.push_back(std::move(it->second));
          workers_.erase(it);
          break;
        }
      }
    }
    finished_.clear();  // every finished id had its worker entry (both change under the mutex)
    // The insertion is the claim: for a tone already in flight it fails and id stays 0, which
    // means that there is nothing to start.
    if (in_flight_.insert(tone).second) id = ++next_id_;
  }
  // Joined without the mutex, so that other callers and finishing workers are not held up.
  for (auto& t : done)
    if (t.joinable()) t.join();
  if (id == 0) return false;

  // Held from the spawn until the worker is listed. A very quick worker has to wait for the mutex
  // before it can report its id, so finished_ cannot name a thread that workers_ does not hold
  // yet.
  std::lock_guard g(mutex_);
  // The lambda owns a share of the source, which keeps it alive for the whole run; this stays
  // valid because the destructor waits and joins.
  auto thread = core::spawn_thread({"fret-warm", 0}, [this, source = std::move(source), tone, id] {
    source->prepare_fret_layers(tone);
    {
      std::lock_guard done_guard(mutex_);
      in_flight_.erase(tone);
      finished_.push_back(id);
    }
    idle_.notify_all();
  });
  if (!thread) {
    // Gives the claim back, so that a later start can try again and wait_idle does not wait for a
    // thread that does not exist.
    in_flight_.erase(tone);
    idle_.notify_all();
    core::log::warn(kTarget, "fret-warm thread failed: {}", thread.error());
    return false;
  }
  workers_.emplace_back(id, std::move(*thread));
  return true;
}

// Returns once no tone is in flight. Finished threads may still await their join, which the next
// start or the destructor does.
void FretWarmer::wait_idle() {
  std::unique_lock g(mutex_);
  idle_.wait(g, [&] { return in_flight_.empty(); });
}

}  // namespace velmora::voice_manager
