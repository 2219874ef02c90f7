/*
 * Decodes the solfege recordings from disk and publishes them in the shared store as one complete
 * set. The loader first checks under a shared lock that solfege is wanted and not yet loaded, then
 * decodes folder by folder into local tables with no lock held. At the end it takes the exclusive
 * lock, checks the request again and swaps the tables in. Lookups therefore see either the old set
 * or the finished new one, never a half-filled table.
 */
#include <chrono>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScanTarget = "velmora::sample_loader::scan_rr";

/// The note in a solfege stem's first three characters: three digits or "+" and two digits.
std::optional<std::uint8_t> solfege_note(std::string_view stem) { return sample_names::leading_note_field(stem); }

/// Decodes the audio files of one folder and hands each (stem, note, sample) to `put`.
template <typename Put>
void load_folder(const fs::path& folder, const DecodeContext& ctx, std::string_view failed_list,
                 std::string_view failed_file, Put&& put) {
  // An unreadable folder costs only its own samples: the warning is logged, its table stays empty
  // and the caller goes on to the next folder.
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) {
    core::log::warn(kLoadingTarget, "{}: {}", failed_list, entries.error());
    return;
  }
  for (const auto& e : *entries) {
    if (!e.is_file || !sample_names::is_audio_file(e.path)) continue;
    const std::string name = e.path.filename().native();
    const std::string_view stem = sample_names::file_stem(name);
    // Stems that are too short or not valid UTF-8 are skipped silently, before the note field is
    // parsed.
    if (!core::is_valid_utf8(stem) || stem.size() < 3) continue;
    const auto note = solfege_note(stem);
    if (!note) continue;
    // A file that fails to decode is logged and passed over, so one bad recording doesn't stop the
    // rest of the folder.
    auto s = decode_sample_with_thread_options(e.path, std::nullopt, *note, ctx);
    if (!s) {
      core::log::warn(kScanTarget, "{} {}: {}", failed_file, vfs::quoted_form(e.path), s.error().text());
      continue;
    }
    put(stem, *note, std::make_shared<const DecodedSample>(std::move(*s)));
  }
}

}  // namespace

// Returns the alteration class used in the syllable keys: 1 for the raised syllables listed, 2 for
// the lowered ones, 0 for any other ending. Only the text after the last underscore counts, and
// case matters: "060_Di" gives 1, "060_Ra" gives 2 and "060_Do" gives 0.
std::uint8_t solfege_alteration(std::string_view stem) {
  const auto us = stem.rfind('_');
  const std::string_view last = us == std::string_view::npos ? stem : stem.substr(us + 1);
  for (std::string_view r : {"Di", "Ri", "Fi", "Si"}) {
    if (last == r) return 1;
  }
  for (std::string_view l : {"Ra", "Me", "Se", "Le"}) {
    if (last == l) return 2;
  }
  return 0;
}

void load_solfege_samples(SampleLibrary& lib, const fs::path& root) {
  const Tone solfege(tone::ToneVariant::Solfege);
  {
    // The block ends the shared lock before decoding starts, so lookups and map updates aren't
    // held up by disk work.
    std::shared_lock g(lib.lock);
    const auto it = lib.load_states.find(solfege);
    if (!lib.solfege_requested || (it != lib.load_states.end() && it->second.is_complete())) return;
  }
  const auto start = std::chrono::steady_clock::now();
  ScopedThreadDecodeOptions scoped(DecodeOptions{std::nullopt, true, 0, false});
  const DecodeContext ctx{root, lib.tones};
  SolfegeTables tables;
  const char* centres[] = {"C", "E", "Gs"};
  const char* registers[] = {"hi", "lo"};
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 2; ++r) {
      // The index must follow the table order documented for SolfegeTables: centre first, then
      // register, so "Gs" with "lo" lands at 2 * 2 + 1 = 5.
      auto& table = tables.syllables[static_cast<std::size_t>(c * 2 + r)];
      load_folder(root / "solfege" / centres[c] / registers[r], ctx,
                  fmt::format("Failed to load solfege/{}/{}", centres[c], registers[r]), "Failed to load solfege sample",
                  [&](std::string_view stem, std::uint8_t note, const SampleHandle& s) {
                    const std::uint8_t cls = solfege_alteration(stem);
                    // The four rows share one handle, so the audio exists once. A later file with
                    // the same note and class replaces the earlier one.
                    for (auto& row : table.layers) row[{note, cls}] = s;
                  });
    }
  }
  for (int r = 0; r < 2; ++r) {
    auto& table = tables.ah[static_cast<std::size_t>(r)];
    load_folder(root / "solfege" / "AH" / registers[r], ctx, fmt::format("Failed to load solfege/AH/{}", registers[r]),
                "Failed to load solfege AH sample", [&](std::string_view, std::uint8_t note, const SampleHandle& s) {
                  for (auto& row : table.layers) row[note] = s;
                });
  }
  // Counted before the swap, after which `tables` holds the previous set. Each row counts, so one
  // sample adds four entries.
  std::size_t syllable_entries = 0, ah_entries = 0;
  for (const auto& t : tables.syllables)
    for (const auto& row : t.layers) syllable_entries += row.size();
  for (const auto& t : tables.ah)
    for (const auto& row : t.layers) ah_entries += row.size();

  std::unique_lock g(lib.lock);
  // Solfege may have been switched off while decoding ran unlocked, so the flag is read again.
  // Tables and Complete state change under the same lock, so no reader finds one without the
  // other.
  if (lib.solfege_requested) {
    std::swap(lib.solfege, tables);  // the old tables are freed after the lock is released
    lib.load_states[solfege] = LoadState::complete();
    // The size is taken while the lock still protects the shared tables; formatting and logging
    // wait until it is released.
    const std::uint64_t bytes = solfege_bytes(lib.solfege);
    g.unlock();
    core::log::info(kLoadingTarget, "[solfege] loaded {} syllable + {} AH layer entries (16-bit, {:.1f} MB) in {}",
                    syllable_entries, ah_entries, static_cast<double>(bytes) / 1048576.0,
                    format_elapsed(std::chrono::steady_clock::now() - start));
  } else {
    // The state isn't set to Complete on this path, and the decoded samples go away with the local
    // tables.
    g.unlock();
    core::log::info(kLoadingTarget, "[solfege] load finished after solfege was switched off — dropped");
  }
}

}  // namespace velmora::sample_loader::loading
