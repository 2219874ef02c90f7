/*
 * Brings an instrument library from its folders on disk to a registry of playable tones, and lists
 * instruments from their sidecars. The scan seeds and generates missing content first, then runs
 * the heal passes, and only then collects the sidecars and builds the registry from the healed
 * state. Changes and warnings from the steps gather in one LibraryScan, and a callback is told
 * after each step. The listing functions further down only read, and can join a main and a second
 * root.
 */
#include "sample_loader/library_entry.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/bundle_seed.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/registry.hpp"
#include "sample_loader/sidecar_autogen.hpp"
#include "sample_loader/sidecar_sync.hpp"

namespace velmora::sample_loader::library_entry {

using sidecar::quoted;

namespace {

// scan_library runs these from top to bottom and passes each label to the step callback once its
// pass has finished.
constexpr std::array<LibraryPass, 11> kHealPasses = {{
    {"sync_pack_names (<folder>.velmora self-heal)", &sidecar_sync::sync_pack_names},
    {"sync_instrument_type (folder -> type stamp)", &sidecar_sync::sync_instrument_type},
    {"sync_piano_behavior (pianos pianoFamily/minHold self-heal)", &sidecar_sync::sync_piano_behavior},
    {"sync_mono_section (built-in section-of-mono seed)", &sidecar_sync::sync_mono_section},
    {"sync_tuning_variation (varyTuneCents category-default fill)", &sidecar_sync::sync_tuning_variation},
    {"sync_reverb_schema (releaseReverb -> reverb object migration)", &sidecar_sync::sync_reverb_schema},
    {"sync_melody_archetype (melody forceMono/alwaysSustains from loop signal)", &sidecar_sync::sync_melody_archetype},
    {"sync_strum_style (guitars + orch harps -> strumStyle=guitar)", &sidecar_sync::sync_strum_style},
    {"sync_slide_style (per-type behavior.slideStyle)", &sidecar_sync::sync_slide_style},
    {"sync_instrument_names (folder -> instrument.json name)", &sidecar_sync::sync_instrument_names},
    {"sync_library_paths (folder -> instrument.json libraryPath)", &sidecar_sync::sync_library_paths},
}};

void absorb(LibraryScan& scan, PassReport report) {
  scan.changed.insert(scan.changed.end(), report.changed.begin(), report.changed.end());
  scan.warnings.insert(scan.warnings.end(), report.warnings.begin(), report.warnings.end());
}

}  // namespace

// Negative times, as from a clock that was set back, are shown as 0. For 42 and -3 the line reads
// "   42ms (+0ms)", with the first number padded to five places so that lines align.
std::string library_checkpoint_line(std::int64_t since_start_ms, std::int64_t step_ms, std::string_view label) {
  return fmt::format("[boot]   library: {:>5}ms (+{}ms) {}", std::max<std::int64_t>(since_start_ms, 0),
                     std::max<std::int64_t>(step_ms, 0), label);
}

PassReport run_sidecar_generation(const fs::path& root) { return sidecar_autogen::ensure_instrument_sidecars(root, false); }

std::span<const LibraryPass> heal_passes() { return kHealPasses; }

LibraryScan scan_library(const fs::path& root, const LibraryScanOptions& options) {
  LibraryScan scan;
  auto step = [&](std::string_view label) {
    if (options.on_step) options.on_step(label);
  };
  // Seeding comes before generation so that freshly copied folders are already there when sidecars
  // are generated and healed.
  if (options.factory_library) scan.seeded = bundle_seed::seed_user_library(*options.factory_library, root).copied;
  absorb(scan, sidecar_autogen::ensure_instrument_sidecars(root, options.second_location, options.extra_used_tones,
                                                           options.extra_used_ids));
  step(kGenerationLabel);
  // The heal passes visit every instrument folder of the root, a second location's folders outside
  // chords, melody and bass included; only generation and the registry keep to the role folders.
  const auto scope = discovery::RootScope::AllFolders;
  {
    // The heal passes rewrite sidecars in place; they share one instrument-folder walk until a
    // pass reports a file it wrote or moved, after which the next pass walks afresh.
    discovery::FolderWalkMemo walks;
    for (const auto& pass : kHealPasses) {
      PassReport report = pass.run(root, scope);
      // The change list has to be checked before the report is moved into absorb on the next line.
      if (!report.changed.empty()) walks.forget();
      absorb(scan, std::move(report));
      step(pass.label);
    }
  }
  if (options.order_files_pass) {
    absorb(scan, options.order_files_pass(root, scope));
    step(kOrderFilesLabel);
  }

  // The sidecars are collected only now because the passes above may have written or moved some;
  // an earlier list could name folders that are out of date.
  std::vector<fs::path> folders = discovery::find_instrument_sidecars(root);
  if (options.second_location) {
    // For a second location, folders outside the role folders are dropped, so they reach neither
    // the registry nor sidecar_folders.
    std::erase_if(folders, [](const fs::path& rel) { return !sidecar_autogen::is_role_path(rel); });
  }
  PassReport registry_report;
  scan.registry = registry::build_registry_from_disk(root, folders, options.second_location, &registry_report);
  absorb(scan, std::move(registry_report));
  scan.sidecar_folders = std::move(folders);
  if (scan.registry.empty()) {
    // There is no PassReport to collect this warning, so the same text is added to scan.warnings
    // by hand.
    sidecar::report_warning(nullptr, kLogTarget,
                            fmt::format("[discovery] no instrument.json sidecars under {}; no instruments will resolve",
                                        quoted(root)));
    scan.warnings.push_back(
        fmt::format("[discovery] no instrument.json sidecars under {}; no instruments will resolve", quoted(root)));
  }
  for (const auto& [tone, info] : scan.registry) {
    scan.instruments.push_back(LibraryInstrument{info.folder, tone::tone_code(tone), tone, info.kind, info.category});
  }
  // Sorted by folder, with the tone code settling equal folders, so the result does not depend on
  // the registry's own iteration order.
  std::sort(scan.instruments.begin(), scan.instruments.end(), [](const LibraryInstrument& a, const LibraryInstrument& b) {
    const auto c = core::compare_paths(a.folder, b.folder);
    return c != 0 ? c < 0 : a.tone_code < b.tone_code;
  });
  if (options.install) {
    // A second location is merged into the global table to sit beside the main library's tones,
    // whereas a main scan replaces the table's contents. scan.merged is set only by a merge.
    if (options.second_location) scan.merged = tone::TONE_INFO_TABLE.merge(scan.registry);
    else tone::TONE_INFO_TABLE.replace_all(scan.registry);
  }
  step(kRegistryLabel);
  return scan;
}

// An unreadable sidecar is skipped silently and one that does not parse is logged and skipped, so
// the result can be shorter than folders. A document that parses but is not an object still yields
// an entry, with the default tone.
std::vector<InstrumentEntry> read_instrument_entry(const fs::path& root, const std::vector<fs::path>& folders) {
  std::vector<InstrumentEntry> out;
  for (const auto& rel : folders) {
    const fs::path file = root / rel / sidecar::kSidecarName;
    auto bytes = sidecar::read_whole(file);
    if (!bytes) continue;
    auto doc = sidecar::parse_document(*bytes);
    if (!doc) {
      core::log::warn(registry::kLogTarget, "[discovery] bad instrument.json at {}: {}", quoted(file), doc.error());
      continue;
    }
    InstrumentEntry e;
    e.category = discovery::instrument_category(rel);
    if (doc->is_object()) {
      if (auto it = doc->find(sidecar::kToneKey); it != doc->end()) {
        // Codes beyond 16 bits name no tone: they count as absent rather than being cut down.
        if (auto code = sidecar::json_unsigned(*it); code && *code <= 0xFFFF) e.tone = static_cast<std::uint16_t>(*code);
      }
    }
    // The document is moved only after the tone has been read, because the iterator above points
    // into it.
    e.sidecar = std::move(*doc);
    out.push_back(std::move(e));
  }
  return out;
}

// The second root wins on equal tones: with 300 and 301 in the main root and 301 in the second,
// the result is the main 300 followed by the second 301. Duplicates within one root are kept.
// Without a second root, the main list is returned as read.
std::vector<InstrumentEntry> list_library_instruments(const std::optional<fs::path>& main_root,
                                                      const std::optional<fs::path>& second_root) {
  std::vector<InstrumentEntry> main;
  if (main_root) main = read_instrument_entry(*main_root, discovery::find_instrument_sidecars(*main_root));
  if (!second_root) return main;
  std::vector<fs::path> folders = discovery::find_instrument_sidecars(*second_root);
  std::erase_if(folders, [](const fs::path& rel) { return !sidecar_autogen::is_role_path(rel); });
  std::vector<InstrumentEntry> second = read_instrument_entry(*second_root, folders);
  std::unordered_set<std::uint16_t> hidden;
  // All tones of the second root are gathered before the main list is filtered, since any of its
  // entries may hide a main one.
  for (const auto& e : second) hidden.insert(e.tone);
  std::vector<InstrumentEntry> out;
  for (auto& e : main) {
    if (!hidden.count(e.tone)) out.push_back(std::move(e));
  }
  for (auto& e : second) out.push_back(std::move(e));
  return out;
}

std::optional<fs::path> tone_folder_path(const fs::path& root, tone::Tone tone,
                                         const tone::ToneInfoTable& table) {
  // The folder is returned from the callback as a copy, so nothing refers to the table's entry
  // once read is done. A tone that is not in the table gives nullopt.
  auto folder = table.read(tone, [](const tone::ToneInfo& info) { return info.folder; });
  if (!folder) return std::nullopt;
  return root / *folder;  // an absolute folder replaces the root
}

}  // namespace velmora::sample_loader::library_entry
