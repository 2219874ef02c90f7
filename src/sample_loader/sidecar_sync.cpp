/*
 * Brings the instrument.json files of a library in line with their folders, one concern per pass.
 * A pass walks the instrument folders and hands an edit for each sidecar to patch_sidecar, which
 * adds written files to the PassReport the pass returns. sync_pack_names stands apart: it renames
 * pack files and edits no JSON. Names and library paths are overwritten to follow the folder,
 * while settings such as strumStyle are seeded once and then left alone. An edit returns false
 * when nothing needs doing, so a second run over files already put right writes nothing.
 */
#include "sample_loader/sidecar_sync.hpp"

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/instrument_kind.hpp"
#include "sample_loader/sidecar_templates.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::sidecar_sync {

using tone::InstrumentType;
using nlohmann::json;
using sidecar::quoted;

namespace {

// Sub-folders that may hold a sidecar of their own: the halves of a hi/lo pair and the four voices
// of an SATB set. The type and mono-section passes try them all without a check, since
// patch_sidecar returns quietly for a file it cannot read.
constexpr const char* kParts[] = {"hi", "lo", "S", "A", "T", "B"};

/// The read-patch-write step of every pass. `decide` edits the document and returns whether it
/// changed anything; `on_written` logs the pass's success message.
bool patch_sidecar(const fs::path& file, std::string_view tag, const std::function<bool(json&)>& decide,
                   const std::function<void()>& on_written, PassReport* report) {
  // Held from the read to the write, so that another holder of the same lock cannot change the
  // file in between and have its edit overwritten.
  sidecar::InstrumentJsonLock guard(file);
  auto text = sidecar::read_whole(file);
  // A missing, unreadable or non-UTF-8 file is left alone without a warning, and so is one that
  // does not parse to an object.
  if (!text || !core::is_valid_utf8(*text)) return false;
  auto doc = sidecar::parse_document(*text);
  if (!doc || !doc->is_object()) return false;
  // On false the document is dropped. An edit may therefore have added an empty object through
  // nested_object before giving up, and the file still stays as it was.
  if (!decide(*doc)) return false;
  std::string bytes;
  try {
    bytes = sidecar::document_bytes(*doc);
  } catch (const std::exception& e) {
    sidecar::report_warning(report, kLogTarget, fmt::format("{} serialize failed {}: {}", tag, quoted(file), e.what()));
    return false;
  }
  auto done = sidecar::write_whole(file, bytes);
  if (!done) {
    sidecar::report_warning(report, kLogTarget, fmt::format("{} write failed {}: {}", tag, quoted(file), done.error()));
    return false;
  }
  on_written();
  if (report) report->changed.push_back(file);
  return true;
}

/// The nested object `key`, created empty when absent; none when it holds something else.
json* nested_object(json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    doc[key] = json::object();
    return &doc[key];
  }
  // A null, text or array value is not replaced: callers take the null pointer as a reason to
  // leave the file alone.
  return it->is_object() ? &*it : nullptr;
}

fs::path sidecar_of(const fs::path& folder) { return folder / sidecar::kSidecarName; }

fs::path relative_or_absolute(const fs::path& folder, const fs::path& root) {
  auto rel = discovery::relative_to(folder, root);
  return rel ? *rel : folder;
}

std::string last_component_text(const fs::path& folder) { return discovery::file_name_text(folder).value_or(""); }

// Audio in one half alone does not make a pair; the name and path passes then treat the folder as
// a single instrument, unless it is an SATB set.
bool has_hi_lo_audio(const fs::path& folder) {
  return discovery::folder_has_audio(folder / "hi") && discovery::folder_has_audio(folder / "lo");
}

bool is_non_negative_integer(const json& v) { return sidecar::json_unsigned(v).has_value(); }

/// Kind for the strum and slide passes: a known "type" text, else the folder-name detection.
InstrumentType folder_kind(const json& doc, const discovery::InstrumentFolder& f, const fs::path& root) {
  // A text that parses to no known kind is treated like a missing one, so a typo in "type" does
  // not by itself switch the strum and slide passes off.
  if (auto it = doc.find("type"); it != doc.end() && it->is_string()) {
    const auto kind = tone::parse_instrument_type(it->get<std::string>());
    if (kind != InstrumentType::Unknown) return kind;
  }
  return instrument_kind::instrument_kind_from_name(f.category, relative_or_absolute(f.path, root));
}

// None and "off" differ. For Unknown the slide pass writes nothing, so the file can still be
// seeded once its kind is known, while a known kind outside both lists, such as Piano, gets an
// explicit "off".
std::optional<std::string_view> slide_style_for(InstrumentType kind) {
  switch (kind) {
    case InstrumentType::Guitar:
    case InstrumentType::Harp:
    case InstrumentType::BassGuitar:
      return "hop";
    case InstrumentType::Synth:
    case InstrumentType::Strings:
    case InstrumentType::StringsSection:
      return "bend";
    case InstrumentType::Unknown:
      return std::nullopt;
    default:
      return "off";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity passes

PassReport sync_pack_names(const fs::path& root, RootScope scope) {
  PassReport report;
  std::vector<fs::path> folders;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    for (const char* part : kParts) {
      if (discovery::is_file_through_link(sidecar_of(f.path / part))) folders.push_back(f.path / part);
    }
    folders.push_back(f.path);
  }
  std::error_code ec;
  // The solfege folder belongs to the main library; a walk limited to the role folders leaves it.
  if (scope == RootScope::AllFolders && discovery::is_real_dir(root / "solfege")) {
    folders.push_back(root / "solfege");
  }
  std::size_t renamed = 0;
  for (const auto& folder : folders) {
    auto name = discovery::file_name_text(folder);
    if (!name) continue;
    const fs::path target = folder / fmt::format("{}.{}", *name, "velmora");
    // With the right name in place nothing else in the folder matters, not even a second pack. The
    // error code is passed so that a failed status does not throw, and the directory_iterator
    // below resets it.
    if (fs::status(target, ec).type() == fs::file_type::regular) continue;
    std::vector<fs::path> candidates;
    fs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    for (; !ec && it != end; it.increment(ec)) {
      if (vfs::is_pack_file_name(it->path()) && discovery::is_regular_entry(*it)) candidates.push_back(it->path());
    }
    if (candidates.empty()) continue;
    // A single pack takes the folder's name: Lute/old.velmora becomes Lute/Lute.velmora. With two
    // or more there is no telling which one belongs, so the folder is only reported and the choice
    // is left to the user.
    if (candidates.size() == 1) {
      std::error_code rec;
      fs::rename(candidates[0], target, rec);
      if (rec) {
        sidecar::report_warning(&report, kLogTarget,
                                fmt::format("[pack] could not rename {} to {}: {}", quoted(candidates[0]),
                                            quoted(target), rec.message()));
      } else {
        ++renamed;
        core::log::info(kLogTarget, "[pack] renamed {} -> {} (the folder names the pack)", quoted(candidates[0]),
                        quoted(target));
        report.changed.push_back(target);
      }
      continue;
    }
    sidecar::report_warning(&report, kLogTarget,
                            fmt::format("[pack] {} holds {} .velmora files and none is named {}.{} — leave one and "
                                        "delete the rest",
                                        quoted(folder), candidates.size(), *name, "velmora"));
  }
  // Renamed packs have new paths, so what was cached per folder may still point to the old names.
  if (renamed > 0) vfs::clear_pack_folder_cache();
  return report;
}

// Fills in a missing or non-text type. An existing text is kept even when it disagrees with the
// folder, with one exception: "wind" becomes "harmonica" when the kind passed in is Harmonica.
void stamp_instrument_type(const fs::path& file, InstrumentType kind, PassReport* report) {
  const auto name = tone::instrument_type_name(kind);
  if (!name) return;
  const std::string type(*name);
  patch_sidecar(
      file, "[inst-type]",
      [&](json& doc) {
        auto it = doc.find("type");
        if (it == doc.end() || !it->is_string()) {
          doc["type"] = type;
          return true;
        }
        if (it->get<std::string>() == "wind" && kind == InstrumentType::Harmonica) {
          core::log::info(kLogTarget, "[inst-type] re-stamped {} {}→{}", quoted(file), "wind", "harmonica");
          *it = type;
          return true;
        }
        return false;
      },
      [&] { core::log::info(kLogTarget, "[inst-type] stamped {} type={}", quoted(file), type); }, report);
}

PassReport sync_instrument_type(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    const fs::path rel = relative_or_absolute(f.path, root);
    const auto kind = instrument_kind::instrument_kind_from_name(f.category, rel);
    if (kind != InstrumentType::Unknown) stamp_instrument_type(sidecar_of(f.path), kind, &report);
    for (const char* part : kParts) {
      // Each part is classified by its own path, such as chords/organs/Duo/lo, so a half can get a
      // type different from its main folder's. Unknown is skipped, which leaves the file open for
      // a later run.
      const auto part_kind = instrument_kind::instrument_kind_from_name(f.category, rel / part);
      if (part_kind != InstrumentType::Unknown) stamp_instrument_type(sidecar_of(f.path / part), part_kind, &report);
    }
  }
  return report;
}

// Chosen by the exact id, so a copy with an id such as "cello-2" is not seeded. An existing
// monoSection is kept, false included, so a user can turn it off for good.
void seed_mono_section(const fs::path& file, PassReport* report) {
  patch_sidecar(
      file, "[mono-section]",
      [](json& doc) {
        auto id = doc.find("id");
        if (id == doc.end() || !id->is_string()) return false;
        const auto& s = id->get_ref<const std::string&>();
        if (s != "strquartet" && s != "horns" && s != "cello") return false;
        json* behavior = nested_object(doc, "behavior");
        if (!behavior || behavior->contains("monoSection")) return false;
        (*behavior)["monoSection"] = true;
        return true;
      },
      [&] { core::log::info(kLogTarget, "[mono-section] seeded monoSection=true for {}", quoted(file)); }, report);
}

PassReport sync_mono_section(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    seed_mono_section(sidecar_of(f.path), &report);
    for (const char* part : kParts) seed_mono_section(sidecar_of(f.path / part), &report);
  }
  return report;
}

namespace {

// Replaces a different value, unlike the seeding passes. The comparison keeps an unchanged file
// from being rewritten and reported.
void write_top_level_text(const fs::path& file, const char* key, std::string_view value, std::string_view tag,
                          std::string_view what, PassReport* report) {
  const std::string v(value);
  patch_sidecar(
      file, tag,
      [&](json& doc) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == v) return false;
        doc[key] = v;
        return true;
      },
      [&] { core::log::info(kLogTarget, "{} {} {} -> {}", tag, quoted(file), what, v); }, report);
}

}  // namespace

void write_instrument_name(const fs::path& file, std::string_view name, PassReport* report) {
  write_top_level_text(file, "name", name, "[name-sync]", "name", report);
}

void write_library_path(const fs::path& file, std::string_view value, PassReport* report) {
  write_top_level_text(file, "libraryPath", value, "[path-sync]", "libraryPath", report);
}

// The folder name decides, so a name edited by hand in the sidecar is replaced on the next run.
// Underscores become spaces: Old_Choir gives "Old Choir", and in an SATB set the alto part gets
// "Old Choir alto".
PassReport sync_instrument_names(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    std::string n = last_component_text(f.path);
    std::replace(n.begin(), n.end(), '_', ' ');
    // SATB is tested before hi/lo, so a folder that fits both layouts is named as a set. S and hi
    // carry the plain name without a suffix, and the main folder's own sidecar is not touched in
    // either case.
    if (discovery::is_satb_set(f.path)) {
      write_instrument_name(sidecar_of(f.path / "S"), n, &report);
      write_instrument_name(sidecar_of(f.path / "A"), fmt::format("{} alto", n), &report);
      write_instrument_name(sidecar_of(f.path / "T"), fmt::format("{} tenor", n), &report);
      write_instrument_name(sidecar_of(f.path / "B"), fmt::format("{} bass", n), &report);
    } else if (has_hi_lo_audio(f.path)) {
      write_instrument_name(sidecar_of(f.path / "hi"), n, &report);
      write_instrument_name(sidecar_of(f.path / "lo"), fmt::format("{} lo", n), &report);
    } else {
      write_instrument_name(sidecar_of(f.path), n, &report);
    }
  }
  return report;
}

PassReport sync_library_paths(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    auto rel = discovery::relative_to(f.path, root);
    if (!rel) continue;
    std::string r;
    // The components are joined with '/', so a pair in chords/organs/Duo gets
    // "chords/organs/Duo/hi" and "chords/organs/Duo/lo". A component that is not valid UTF-8 is
    // passed over, because JSON text has to be UTF-8.
    for (const auto& c : *rel) {
      if (c.empty() || !core::is_valid_utf8(c.native())) continue;
      if (!r.empty()) r += '/';
      r += c.native();
    }
    if (r.empty()) continue;
    if (discovery::is_satb_set(f.path)) {
      for (const char* p : {"S", "A", "T", "B"}) write_library_path(sidecar_of(f.path / p), fmt::format("{}/{}", r, p), &report);
    } else if (has_hi_lo_audio(f.path)) {
      write_library_path(sidecar_of(f.path / "hi"), fmt::format("{}/hi", r), &report);
      write_library_path(sidecar_of(f.path / "lo"), fmt::format("{}/lo", r), &report);
    } else {
      write_library_path(sidecar_of(f.path), r, &report);
    }
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// Behaviour passes

PassReport sync_piano_behavior(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    // The hold lookup decides which folders take part, by category and folder name. A folder that
    // has hold values but is not in a piano category gets the two times without pianoFamily.
    const auto hold = sidecar_templates::piano_min_hold(f.category, last_component_text(f.path));
    if (!hold) continue;
    const bool piano = instrument_kind::category_folder_type(f.category) == InstrumentType::Piano;
    const fs::path file = sidecar_of(f.path);
    patch_sidecar(
        file, "[piano-heal]",
        [&](json& doc) {
          json* b = nested_object(doc, "behavior");
          if (!b) return false;
          bool changed = false;
          if (piano) {
            auto it = b->find("pianoFamily");
            // Anything but true is replaced, a hand-set false included.
            if (it == b->end() || !(it->is_boolean() && it->get<bool>())) {
              (*b)["pianoFamily"] = true;
              changed = true;
            }
          }
          auto fix = [&](const char* key, std::uint32_t value) {
            auto it = b->find(key);
            // A usable number is kept whatever its size; a negative or text value is replaced by
            // the default.
            if (it == b->end() || !is_non_negative_integer(*it)) {
              (*b)[key] = value;
              changed = true;
            }
          };
          fix("minHoldMsLow", hold->first);
          fix("minHoldMsHigh", hold->second);
          return changed;
        },
        [&] { core::log::info(kLogTarget, "[piano-heal] fixed pianoFamily/minHold for {}", quoted(file)); }, &report);
  }
  return report;
}

// An existing varyTuneCents is kept whatever its value, 0 included, so variation that was turned
// off stays off.
PassReport sync_tuning_variation(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    const auto value = sidecar_templates::default_vary_tune_cents(f.category);
    if (!value) continue;
    const fs::path file = sidecar_of(f.path);
    patch_sidecar(
        file, "[tune-vary-heal]",
        [&](json& doc) {
          json* b = nested_object(doc, "behavior");
          if (!b || b->contains("varyTuneCents")) return false;
          (*b)["varyTuneCents"] = *value;
          return true;
        },
        [&] {
          core::log::info(kLogTarget, "[tune-vary-heal] seeded varyTuneCents={} for {}", static_cast<int>(*value),
                          quoted(file));
        },
        &report);
  }
  return report;
}

PassReport sync_reverb_schema(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    const fs::path file = sidecar_of(f.path);
    patch_sidecar(
        file, "[reverb-heal]",
        [](json& doc) {
          auto bit = doc.find("behavior");
          // Looked up with find instead of nested_object, because a file without a behavior object
          // has nothing to migrate and should not gain an empty one.
          if (bit == doc.end() || !bit->is_object() || bit->empty()) return false;
          json& b = *bit;
          // The new form wins when both are there, and the old key then stays in the file.
          if (b.contains("reverb")) return false;
          auto old = b.find("releaseReverb");
          if (old == b.end()) return false;
          // The starting "off" also covers old values that are neither text nor number, such as
          // true or null.
          std::string mode = "off", size;
          if (old->is_string()) {
            const std::string w = core::to_ascii_lower(core::trim(old->get_ref<const std::string&>()));
            if (w.empty() || w == "off" || w == "none") {
              mode = "off";
            } else if (w == "med" || w == "medium") {
              mode = "releaseOnly", size = "medium";
            } else if (w == "long") {
              mode = "releaseOnly", size = "large";
            } else {
              // Any other word still asks for a release reverb, so it takes the smallest size
              // rather than "off".
              mode = "releaseOnly", size = "short";
            }
          } else if (old->is_number()) {
            // Read as float so that a stored 0.7 equals the 0.7f limit and counts as short; as a
            // double it would lie just above it. 1.5 gives medium, 2 gives large and -1 gives off.
            const float x = old->get<float>();
            if (x <= 0.0f) {
              mode = "off";
            } else if (x <= 0.7f) {
              mode = "releaseOnly", size = "short";
            } else if (x <= 1.5f) {
              mode = "releaseOnly", size = "medium";
            } else {
              mode = "releaseOnly", size = "large";
            }
          }
          json reverb{{"mode", mode}};
          if (mode == "releaseOnly") reverb["size"] = size;
          b.erase("releaseReverb");
          b["reverb"] = std::move(reverb);
          return true;
        },
        [&] { core::log::info(kLogTarget, "[reverb-heal] migrated releaseReverb→reverb for {}", quoted(file)); },
        &report);
  }
  return report;
}

PassReport sync_melody_archetype(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    if (f.category != "melody") continue;
    const fs::path file = sidecar_of(f.path);
    std::string decided;
    patch_sidecar(
        file, "[melody-archetype]",
        [&](json& doc) {
          json* v = nested_object(doc, "voicing");
          if (!v) return false;
          auto is_true = [&](const char* key) {
            auto it = v->find(key);
            return it != v->end() && it->is_boolean() && it->get<bool>();
          };
          // Either flag set to true settles the matter. A false one does not, so it can be changed
          // to true below.
          if (is_true("forceMonophonic") || is_true("alwaysSustains")) return false;
          auto bytes = vfs::vfs_read(f.path / "samples.json", sidecar::kMaxSidecarBytes);
          // Without readable sample data there is nothing to judge by, so the file stays undecided
          // and a later run can try again.
          if (!bytes) return false;
          auto samples = sidecar::parse_document(*bytes);
          if (!samples || !samples->is_object() || samples->empty()) return false;
          bool any_loop = false, any_integer = false;
          for (const auto& [name, entry] : samples->items()) {
            if (!entry.is_object() || entry.empty()) continue;
            auto ls = entry.find("loop_start");
            if (ls == entry.end()) continue;
            any_loop = true;
            if (is_non_negative_integer(*ls)) any_integer = true;
          }
          if (!any_loop) return false;
          // The loop_start key alone marks a loop, and one non-negative integer among the samples
          // is enough for forceMonophonic: 1200 and null together give "Mono", null alone gives
          // "AlwaysSustains". With no loop_start in the data neither flag is set.
          decided = any_integer ? "Mono" : "AlwaysSustains";
          (*v)[any_integer ? "forceMonophonic" : "alwaysSustains"] = true;
          return true;
        },
        [&] { core::log::info(kLogTarget, "[melody-archetype] {} -> {}", quoted(file), decided); }, &report);
  }
  return report;
}

PassReport sync_strum_style(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    const fs::path file = sidecar_of(f.path);
    patch_sidecar(
        file, "[strum-style]",
        [&](json& doc) {
          // The kind is worked out inside the edit because it needs the document: a known "type"
          // text in the file comes before the folder name.
          const auto kind = folder_kind(doc, f, root);
          if (kind != InstrumentType::Guitar && kind != InstrumentType::Harp) return false;
          json* v = nested_object(doc, "voicing");
          if (!v || v->contains("strumStyle")) return false;
          (*v)["strumStyle"] = "guitar";
          return true;
        },
        [&] { core::log::info(kLogTarget, "[strum-style] flagged {} strumStyle={}", quoted(file), "guitar"); },
        &report);
  }
  return report;
}

PassReport sync_slide_style(const fs::path& root, RootScope scope) {
  PassReport report;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    const fs::path file = sidecar_of(f.path);
    std::string style;
    patch_sidecar(
        file, "[slide-style]",
        [&](json& doc) {
          const auto s = slide_style_for(folder_kind(doc, f, root));
          if (!s) return false;
          json* b = nested_object(doc, "behavior");
          // A slideStyle already in the file is kept, even when the kind now points to another
          // one: a file with "hop" whose type was changed to strings does not move to "bend".
          if (!b || b->contains("slideStyle")) return false;
          style = std::string(*s);
          (*b)["slideStyle"] = style;
          return true;
        },
        [&] { core::log::info(kLogTarget, "[slide-style] seeded {} slideStyle={}", quoted(file), style); }, &report);
  }
  return report;
}

}  // namespace velmora::sample_loader::sidecar_sync
