/*
 * Finds loop points for the samples of one folder and merges them into its samples.json. One pass
 * decodes each undecided file, searches it and stores the outcome in maps keyed by stem. In normal
 * mode a second pass then evens out the folder: a minority of loops is dropped, otherwise the gaps
 * are filled from the average loop position. Only after both passes is the summary built, and the
 * results are either printed or written. The write goes into a fresh copy of samples.json read
 * under the folder lock, so the maps, not the first read, carry the results across.
 */
#include "tools/cyclescout/loop_folder.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/decode_audio.hpp"
#include "tools/common/folder_lock.hpp"
#include "tools/common/instrument_options.hpp"
#include "tools/common/sample_files.hpp"
#include "tools/common/sample_stems.hpp"
#include "tools/common/samples_json.hpp"
#include "tools/cyclescout/extend_seam.hpp"
#include "tools/common/numeric.hpp"
#include "tools/cyclescout/loop_ladder.hpp"
#include "tools/cyclescout/pitch_estimate.hpp"
#include "tools/cyclescout/seam_choice.hpp"
#include "tools/cyclescout/seamless_loop.hpp"
#include "tools/cyclescout/tail_fit.hpp"

namespace velmora::tools::cyclescout {
namespace fs = std::filesystem;

namespace {

// Saturates instead of wrapping: 4294967296 becomes 4294967295, not 0, so an oversized position
// stays large.
std::uint32_t clamp_u32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

// Removed from each entry that extend mode rewrites, whether or not a seam was found; nothing here
// writes them.
const char* const kLegacyLowpassKeys[] = {"loop_lpf_start_hz", "loop_lpf_end_hz", "loop_lpf_wrap1_hz",
                                          "loop_lpf_wrap2_hz", "loop_lpf_floor_hz"};

// The outcome of a folder-average fill. An empty crossfade means that the seam needs none, and
// shape then has no effect.
struct FilledLoop {
  std::pair<std::uint64_t, std::uint64_t> loop;
  std::optional<std::uint64_t> crossfade;
  CrossfadeShape shape = CrossfadeShape::Linear;
};

// A folder-average loop (start, end) for one file, placed as a searched loop is (choose_seam):
// seamless seams from 15 % of the sustain up to the averaged end and ends up to the file's
// sustain end less 0.15 s, else the crossfaded seam the engine plays closest to the sound. None
// when the file cannot be decoded.
std::optional<FilledLoop> seamless_fill(const fs::path& file, std::pair<std::uint64_t, std::uint64_t> rough,
                                        std::uint64_t sustain_end, std::uint8_t note) {
  // Decoded a second time, because the first pass keeps only each file's envelope and sustain
  // length, not its samples.
  auto audio = didod_decode_audio(file);
  if (!audio || audio->sample_rate == 0) return std::nullopt;
  // Cutting at the sustain end makes the percentages below shares of the sustain, not of the whole
  // file.
  const std::size_t n = std::min({audio->left.size(), audio->right.size(), static_cast<std::size_t>(sustain_end)});
  const SampleChannels channels = {std::span<const float>(audio->left.data(), n),
                                   std::span<const float>(audio->right.data(), n)};
  std::vector<float> mono(n);
  for (std::size_t i = 0; i < n; ++i) mono[i] = (audio->left[i] + audio->right[i]) * 0.5f;
  const float sr = static_cast<float>(audio->sample_rate);
  // Equal temperament around note 69 at 440 Hz: note 57 gives 220 Hz, a period of about 200
  // samples at 44100 Hz. Notes below 12 pass a period of 0, as the sustain search does when it has
  // no pitch to go by.
  const float f = 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f);
  const std::uint64_t period = note >= 12 && f > 0.0f ? std::max<std::uint64_t>(round32(sr / f), 2) : 0;
  SeamArea area;
  SeamBounds& bounds = area.near;
  bounds.earliest_start = n * 15 / 100;
  bounds.latest_start = rough.second;
  // The lesser of the two keeps the averaged end itself within bounds, even when it lies before 66
  // % of the sustain.
  bounds.earliest_end = std::min<std::uint64_t>(rough.second, n * 66 / 100 + 1);
  // Besides the 0.15 s margin, ends stop at 95 % of the sustain. At 20000 Hz, 100000 samples give
  // min(97000, 95000) = 95000, while 40000 give min(37000, 38000) = 37000. An averaged end beyond
  // that still raises the limit to itself.
  bounds.latest_end = std::max(rough.second, std::min(sub_sat(n, round32(0.15f * sr)), n * 95 / 100));
  // A quarter of a second, or the averaged loop's own length if that is shorter. The caller passes
  // only loops whose end lies more than 100 samples after the start, so the subtraction cannot
  // wrap.
  bounds.min_len = std::min(round32(0.25f * sr), rough.second - rough.first);
  std::tie(bounds.course_from, bounds.course_to) = sustain_course(mono, audio->sample_rate, n * 15 / 100);
  area.wide = bounds;
  // The wide area may start where the steady course begins, but not before 15 % of the sustain
  // unless the averaged start is already earlier. Its loops must be at least half as long as the
  // averaged one.
  area.wide.earliest_start = std::min(rough.first, std::max(n * 15 / 100, bounds.course_from));
  area.wide.min_len = std::max(bounds.min_len, (rough.second - rough.first) / 2);
  area.wide.latest_start = std::max(area.wide.earliest_start, std::min(rough.second, rough.first + round32(kSeamSearchSeconds * sr)));
  const SeamChoice seam = choose_seam(channels, audio->sample_rate, rough, period, area);
  return FilledLoop{seam.loop, seam.crossfade, seam.shape};
}

}  // namespace

// Runs the whole job for one folder. An unreadable folder, an oversized samples.json or a failed
// lock ends it without a write; a file that cannot be decoded costs only that sample its loop. A
// dry run still decodes and searches, and strings_ladder has no effect in extend mode.
void process_loop_folder(const fs::path& folder, std::string_view label, bool force, bool dry_run, bool strings_ladder,
                         bool extend) {
  std::vector<fs::path> entries;
  std::string error;
  if (!read_folder_entries(folder, entries, error)) {
    errln("  ERROR reading {}: {}\n", label, error);
    return;
  }
  const std::vector<fs::path> files = list_sample_files(entries);
  const SamplesRead first_read = read_samples_json_checked(folder);
  // Checked before any decoding, so an oversized file costs no search and is never replaced.
  if (first_read.too_large) {
    errln("  ERROR {}: samples.json {}; folder skipped\n", label, first_read.problem);
    return;
  }
  SamplesObject samples = first_read.object;
  // Extend mode searches every sample again, including those whose loop points are already set.
  const bool forced = force || extend;

  // The samples this run decides, in listing order. Those already decided are left out, so they
  // count neither towards the majority test nor towards the average.
  std::vector<std::string> stems;
  std::map<std::string, fs::path> file_of;
  // Length of the sustain region, not of the file. A stem without an entry here could not be
  // decoded.
  std::map<std::string, std::uint64_t> lengths;
  std::map<std::string, std::vector<float>> envelopes;
  std::map<std::string, std::uint64_t> block_of;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> loops;
  std::map<std::string, std::uint32_t> crossfades;  // loops that hide their seam with a crossfade
  std::map<std::string, CrossfadeShape> shapes;     // and the shape of that crossfade
  std::map<std::string, ExtendResult> extend_results;
  // total covers each recognised note sample, including decided and undecodable ones, and is the
  // denominator in the summary.
  std::size_t total = 0, already = 0;
  std::map<LoopStatus, std::size_t> counts;

  for (const auto& file : files) {
    if (!is_audio_extension_lower(lower_extension(file))) continue;
    // A name that is not UTF-8 has no key in samples.json: two such files would share one.
    if (!core::is_valid_utf8(file.filename().string())) {
      errln("    [skip name] {}: the file name is not valid UTF-8\n", core::utf8_lossy(file.string()));
      continue;
    }
    const std::string stem = text_stem(file);
    if (stem.size() < 3 || sample_stems::is_auxiliary_stem(stem)) continue;
    const auto note = note_from_stem(stem);
    if (!note) continue;
    ++total;
    if (!forced) {
      auto it = samples.find(stem);
      // Only the presence of both keys counts, not their values: a pair of nulls from an earlier
      // run means "decided, no loop" and is not searched again.
      if (it != samples.end() && it->is_object() && it->contains("loop_start") && it->contains("loop_end")) {
        ++already;
        continue;
      }
    }
    // Registered before decoding, so an undecodable file still weighs in the majority test and
    // ends up with null loop points.
    stems.push_back(stem);
    file_of[stem] = file;
    const auto release_point = entry_u32(samples, stem, "release_point");
    const auto end_trim = entry_u32(samples, stem, "end_trim");

    auto audio = didod_decode_audio(file);
    // Leaving here means no length is stored, which later keeps the folder average from being
    // applied to this file.
    if (!audio) {
      errln("    [decode fail] {}: {}\n", file.string(), audio.error());
      continue;
    }
    if (audio->damage) errln("    [truncated] {}: {}; analysed as far as it goes\n", file.string(), *audio->damage);
    const std::size_t n = std::min(audio->left.size(), audio->right.size());
    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; ++i) mono[i] = (audio->left[i] + audio->right[i]) * 0.5f;
    const std::string file_name = file.filename().string();

    LoopStatus status;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> loop;
    if (extend) {
      const std::span<const float> left(audio->left.data(), n), right(audio->right.data(), n);
      // The seam stays before the release point as well as the end trim: both tools share one
      // timeline of the file.
      std::optional<std::uint64_t> usable_end;
      if (end_trim) usable_end = *end_trim;
      // The earlier limit wins: an end trim of 30000 and a release point of 25000 give 25000. A
      // release point of 0 counts as none.
      if (release_point && *release_point > 0) usable_end = std::min<std::uint64_t>(usable_end.value_or(n), *release_point);
      auto fit = fit_extend_tail(mono, audio->sample_rate, *note, usable_end, std::make_pair(left, right));
      auto seam = search_extend_seam(fit, file_name, *note, n);
      status = seam.status;
      // The loop and its shaping values are stored together, so the write step finds both for a
      // stem or neither.
      if (seam.result) {
        loop = {seam.result->start, seam.result->end};
        extend_results[stem] = *seam.result;
      }
    } else {
      const SampleChannels channels = {std::span<const float>(audio->left.data(), n),
                                       std::span<const float>(audio->right.data(), n)};
      auto found = find_sustain_loop(mono, audio->sample_rate, *note,
                                     release_point ? std::optional<std::uint64_t>(*release_point) : std::nullopt,
                                     end_trim ? std::optional<std::uint64_t>(*end_trim) : std::nullopt,
                                     strings_ladder, file_name, channels);
      status = found.status;
      loop = found.loop;
      // Without a crossfade no entry is made; the write step reads that absence as an order to
      // delete an older one.
      if (found.loop && found.crossfade) {
        crossfades[stem] = clamp_u32(*found.crossfade);
        shapes[stem] = found.crossfade_shape;
      }
    }
    // The folder average is taken over the sustain part of each file (before its release point,
    // end trim and trailing silence), so files with more or less silence after the note agree.
    const std::uint64_t region = sustain_region_end(mono,
                                                    release_point ? std::optional<std::uint64_t>(*release_point) : std::nullopt,
                                                    end_trim ? std::optional<std::uint64_t>(*end_trim) : std::nullopt,
                                                    audio->sample_rate);
    lengths[stem] = region;
    envelopes[stem] = rms_blocks(std::span<const float>(mono).subspan(0, region), audio->sample_rate);
    // The length of one 20 ms envelope block, 441 samples at 22050 Hz, used below to turn
    // positions into envelope indices. The minimum of 1 prevents a division by zero.
    block_of[stem] = std::max<std::uint64_t>(round32(0.02f * static_cast<float>(audio->sample_rate)), 1);
    if (loop) loops[stem] = {clamp_u32(loop->first), clamp_u32(loop->second)};
    // These tallies describe the search itself and are not corrected when loops are wiped or
    // filled later.
    ++counts[status];
  }

  std::size_t filled = 0, wiped = 0, fill_rejected = 0;
  if (!extend && !stems.empty()) {
    // Strictly fewer than half: 1 loop of 3 is wiped (2 < 3), while 2 of 4 are kept (4 < 4 is
    // false) and go on to the fill.
    if (2 * loops.size() < stems.size()) {
      wiped = loops.size();
      loops.clear();
      crossfades.clear();
      shapes.clear();
    } else if (!loops.empty()) {
      // Starts and ends are averaged as fractions of each sustain, so files of different length
      // can be combined. Loops (20000, 80000) and (30000, 90000) in sustains of 100000 average to
      // 0.25 and 0.85; a sustain of 60000 then gets (15000, 51000).
      double sum_s = 0.0, sum_e = 0.0;
      std::size_t with_len = 0;
      for (const auto& [stem, lp] : loops) {
        auto len = lengths.find(stem);
        if (len == lengths.end() || len->second == 0) continue;
        sum_s += static_cast<double>(lp.first) / static_cast<double>(len->second);
        sum_e += static_cast<double>(lp.second) / static_cast<double>(len->second);
        ++with_len;
      }
      if (with_len > 0) {
        const double avg_s = sum_s / static_cast<double>(with_len), avg_e = sum_e / static_cast<double>(with_len);
        // The range is checked before the cast, since converting an out-of-range double to an
        // unsigned integer is undefined.
        auto to_u32 = [](double v) {
          const double r = std::round(v);
          return r <= 0 ? 0u : r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
        };
        for (const auto& stem : stems) {
          // Searched loops stay as found. The averages were fixed before this loop, so filled
          // samples do not shift them.
          if (loops.count(stem)) continue;
          auto len = lengths.find(stem);
          if (len == lengths.end() || len->second == 0) continue;
          const double l = static_cast<double>(len->second);
          const std::uint32_t s = to_u32(avg_s * l), e = to_u32(avg_e * l);
          // A loop of 100 samples or fewer is not worth placing; it is passed over without
          // counting as rejected.
          if (static_cast<std::uint64_t>(s) + 100 >= e) continue;
          // The filled loop must lie in this file's sustain too: its end before the release point,
          // the end trim and the silence, with no large level step from start to end.
          const auto& env = envelopes[stem];
          const std::uint64_t block = block_of[stem];
          const std::size_t bs = s / block, be = e / block;
          // The order of the tests matters: the size check guards the indexing, and since the
          // start block is not after the end block it covers both. With 441-sample blocks an end
          // at 30000 falls in block 68 and needs a sustain of at least 30882. A nearly silent
          // block yields an infinite level step and so fails too.
          const bool in_sustain = static_cast<std::uint64_t>(e) + 2 * block <= len->second && be < env.size() &&
                                  level_step_db(env[bs], env[be]) <= kMaxLoopLevelStepDb;
          if (!in_sustain) {
            ++fill_rejected;
            continue;
          }
          // Averaged points land anywhere in the waveform: the fill is moved to this file's nearest
          // seamless seam, or crossfaded.
          auto seam = seamless_fill(file_of[stem], {s, e}, len->second, *note_from_stem(stem));
          // If the second decode fails, the sample stays without a loop.
          if (!seam) continue;
          loops[stem] = {clamp_u32(seam->loop.first), clamp_u32(seam->loop.second)};
          if (seam->crossfade) {
            crossfades[stem] = clamp_u32(*seam->crossfade);
            shapes[stem] = seam->shape;
          }
          ++filled;
        }
      }
    }
  }

  std::string pieces;
  // Appends one part of the summary and leaves out zero counts, so plain results give no brackets
  // at all.
  auto piece = [&](std::size_t count, std::string_view text) {
    if (count == 0) return;
    if (!pieces.empty()) pieces += " + ";
    pieces += fmt::format("{} {}", count, text);
  };
  // Primary loops and plain failures have no part of their own in this list; they show only in the
  // ratio of loops to total.
  piece(counts[LoopStatus::Permissive], "permissive");
  piece(counts[LoopStatus::HardCut], "hard-cut");
  piece(counts[LoopStatus::NaturalDecay], "natural-decay skipped");
  piece(counts[LoopStatus::Extend], "extend");
  piece(counts[LoopStatus::ExtendNoFundamental], "no fundamental (no loop)");
  piece(counts[LoopStatus::ExtendFail], "no seam (no loop)");
  piece(filled, "folder-avg fill");
  piece(fill_rejected, "folder-avg outside the sustain (no loop)");
  // Taken from the map as it stands after the wipe and the fill, so it includes filled loops.
  // Extend crossfades are kept elsewhere and are not counted here.
  piece(crossfades.size(), "crossfaded seam");
  piece(wiped, "wiped (minority loopable)");
  piece(already, "already decided");
  const std::string suffix = pieces.empty() ? std::string() : fmt::format(" ({})", pieces);

  // Returns before the lock is taken, so a dry run leaves the folder untouched.
  if (dry_run) {
    out("  {} (dry-run): {}/{} samples got loops{}\n", label, loops.size(), total, suffix);
    for (const auto& [stem, lp] : loops) out("    {} -> ({}, {})  len={}\n", stem, lp.first, lp.second, lp.second - lp.first);
    return;
  }

  // The results go into the file as it is now, read again under the folder's lock, so that a
  // write of another tool or of the program since the first read is kept.
  const fs::path path = samples_json_path(folder);
  auto locked = lock_and_reread_samples_json(folder, label);
  if (!locked) return;
  // From here on the fresh copy is edited; only the keys set or removed below change in it.
  samples = std::move(locked->object);
  const bool dips_on = extend && extend_dips_for_folder(folder);
  for (const auto& stem : stems) {
    if (auto lp = loops.find(stem); lp != loops.end()) {
      set_entry_integer(samples, stem, "loop_start", lp->second.first);
      set_entry_integer(samples, stem, "loop_end", lp->second.second);
      // The crossfade belongs to these loop points: a seamless seam drops an earlier one.
      if (!extend) {
        if (auto xf = crossfades.find(stem); xf != crossfades.end()) {
          set_entry_integer(samples, stem, "loop_crossfade", xf->second);
          const auto shape = shapes.find(stem);
          set_entry_string(samples, stem, "loop_crossfade_shape",
                           std::string(crossfade_shape_text(shape != shapes.end() ? shape->second : CrossfadeShape::Linear)));
        } else {
          remove_entry_key(samples, stem, "loop_crossfade");
          remove_entry_key(samples, stem, "loop_crossfade_shape");
        }
      }
    } else {
      // Nulls are written instead of removing the keys, so that the next run without force counts
      // the sample as decided.
      set_entry_null(samples, stem, "loop_start");
      set_entry_null(samples, stem, "loop_end");
      if (!extend) {
        remove_entry_key(samples, stem, "loop_crossfade");
        remove_entry_key(samples, stem, "loop_crossfade_shape");
      }
    }
    if (extend) {
      if (auto ex = extend_results.find(stem); ex != extend_results.end()) {
        const ExtendResult& r = ex->second;
        if (r.crossfade_on)
          set_entry_integer(samples, stem, "loop_crossfade", clamp_u32(r.crossfade));
        else
          remove_entry_key(samples, stem, "loop_crossfade");
        set_entry_number(samples, stem, "loop_decay_db", r.loop_decay_db);
        // A value the new result lacks is removed, so no setting from an earlier extension stays
        // beside the new loop.
        if (r.lpf_hz)
          set_entry_number(samples, stem, "loop_lpf_hz", *r.lpf_hz);
        else
          remove_entry_key(samples, stem, "loop_lpf_hz");
        // Dips need both the folder's setting and a fit that found some; otherwise older ones are
        // dropped.
        if (dips_on && !r.dips.empty()) {
          std::vector<std::pair<double, double>> pairs;
          for (const auto& d : r.dips) pairs.emplace_back(d.hz, d.db);
          set_entry_dips(samples, stem, pairs);
        } else {
          remove_entry_key(samples, stem, "loop_dips");
        }
      } else {
        // Without a seam there is nothing to shape, so the values of an earlier extension go as
        // well.
        for (const char* key : {"loop_crossfade", "loop_decay_db", "loop_lpf_hz", "loop_dips"})
          remove_entry_key(samples, stem, key);
      }
      // Extension crossfades are linear: a shape left by a sustain loop search no longer applies.
      remove_entry_key(samples, stem, "loop_crossfade_shape");
      for (const char* key : kLegacyLowpassKeys) remove_entry_key(samples, stem, key);
    }
    if (auto code = file_type_code(file_of[stem])) set_entry_string(samples, stem, "calc", std::string(1, *code));
  }
  // The folder-wide code comes from the first listed file that has one, even if that file was not
  // searched, such as a release sample.
  for (const auto& file : files) {
    if (auto code = file_type_code(file)) {
      samples["calc"] = std::string(1, *code);
      break;
    }
  }
  // The success line is printed only after the write went through, so a reported loop count is
  // also on disk.
  if (auto written = write_samples_json(folder, samples); !written)
    errln("  ERROR writing {}: {}\n", path.string(), written.error());
  else
    out("  {}: {}/{} samples got loops{} -> {}\n", label, loops.size(), total, suffix, path.string());
}

}  // namespace velmora::tools::cyclescout
