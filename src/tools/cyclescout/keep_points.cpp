/*
 * Measures the loops already listed in samples.json and stores the results beside them. A first
 * pass decodes each sample with loop points, fits its tail, runs measure_loop and collects an
 * Outcome. A second pass takes the lock, reads the table again, merges the outcomes whose loop
 * points still match and writes the file once. A dry run stops between the two, without taking the
 * lock.
 */
#include "tools/cyclescout/keep_points.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/folder_lock.hpp"
#include "tools/common/decode_audio.hpp"
#include "tools/common/instrument_options.hpp"
#include "tools/common/sample_files.hpp"
#include "tools/common/sample_stems.hpp"
#include "tools/common/samples_json.hpp"
#include "tools/cyclescout/loop_measure.hpp"
#include "tools/cyclescout/tail_fit.hpp"

namespace velmora::tools::cyclescout {
namespace fs = std::filesystem;

namespace {

std::string summary_text(std::size_t measured, std::size_t not_measurable, std::size_t untouched, bool dips_on) {
  return fmt::format("{} measured, {} not measurable (plain loop), {} without points (untouched){}", measured,
                     not_measurable, untouched, dips_on ? ", dips ON" : ", dips off");
}

// Keeps the loop points the measurement used, so that the second pass can compare them with the
// file. An empty result means not measurable.
struct Outcome {
  std::string stem;
  std::uint32_t loop_start = 0, loop_end = 0;
  std::optional<LoopMeasurement> result;
};

}  // namespace

void measure_kept_points(const fs::path& folder, std::string_view label, bool dry_run,
                         const std::function<void(std::string_view stem)>& measured_hook) {
  std::vector<fs::path> entries;
  std::string error;
  if (!read_folder_entries(folder, entries, error)) {
    errln("  ERROR reading {}: {}\n", label, error);
    return;
  }
  const std::vector<fs::path> files = list_sample_files(entries);
  const SamplesRead first_read = read_samples_json_checked(folder);
  if (first_read.too_large) {
    errln("  ERROR {}: samples.json {}; folder skipped\n", label, first_read.problem);
    return;
  }
  const SamplesObject& samples = first_read.object;
  // Affects what is stored and the summary; the measurement itself is the same either way.
  const bool dips_on = extend_dips_for_folder(folder);

  std::size_t measured = 0, not_measurable = 0, untouched = 0;
  std::vector<Outcome> outcomes;
  for (const auto& file : files) {
    if (!is_audio_extension_lower(lower_extension(file))) continue;
    // A name that is not UTF-8 has no key in samples.json: two such files would share one.
    if (!core::is_valid_utf8(file.filename().string())) {
      errln("    [skip name] {}: the file name is not valid UTF-8\n", core::utf8_lossy(file.string()));
      continue;
    }
    const std::string stem = text_stem(file);
    if (sample_stems::is_auxiliary_stem(stem)) continue;
    const auto note = note_from_stem(stem);
    // Files dropped up to here appear in none of the three totals, and the hook is not called for
    // them.
    if (!note) continue;
    const auto loop_start = entry_u32(samples, stem, "loop_start");
    const auto loop_end = entry_u32(samples, stem, "loop_end");
    if (!loop_start || !loop_end) {
      ++untouched;
      continue;
    }
    // Stays empty when the loop has no length, the decode fails, the tail fit fails or
    // measure_loop gives nothing; all four end up as not measurable.
    std::optional<LoopMeasurement> result;
    // A loop such as (500, 500) is not even decoded.
    if (*loop_end > *loop_start) {
      auto audio = didod_decode_audio(file);
      if (!audio) {
        errln("    [decode fail] {}: {}\n", file.string(), audio.error());
      } else {
        if (audio->damage) errln("    [truncated] {}: {}; analysed as far as it goes\n", file.string(), *audio->damage);
        // The shorter channel sets the length, so the mix and both spans stay inside their
        // buffers.
        const std::size_t n = std::min(audio->left.size(), audio->right.size());
        std::vector<float> mono(n);
        for (std::size_t i = 0; i < n; ++i) mono[i] = (audio->left[i] + audio->right[i]) * 0.5f;
        const auto end_trim = entry_u32(samples, stem, "end_trim");
        const std::span<const float> left(audio->left.data(), n), right(audio->right.data(), n);
        // The fit is made from views of mono and the decoded channels, so measure_loop is called
        // while those buffers are still alive.
        auto fit = fit_extend_tail(mono, audio->sample_rate, *note,
                                   end_trim ? std::optional<std::uint64_t>(*end_trim) : std::nullopt,
                                   std::make_pair(left, right));
        if (fit) result = measure_loop(*fit, *loop_start, *loop_end);
      }
    }
    if (result)
      out("    {}: loop ({}, {}) kept -> decay {:.2f} dB/pass, lpf {}\n", stem, *loop_start, *loop_end,
          result->loop_decay_db, result->lpf_hz ? fmt::format("{:.0f} Hz", *result->lpf_hz) : std::string("none"));
    else
      out("    {}: loop ({}, {}) kept -> NOT measurable (plays as a plain loop)\n", stem, *loop_start, *loop_end);
    // The result is moved only after the line above has printed it, and the outcome is recorded
    // before the hook runs.
    outcomes.push_back({stem, *loop_start, *loop_end, std::move(result)});
    if (measured_hook) measured_hook(stem);
  }

  if (dry_run) {
    // A real run counts these two during the merge instead, because loops that changed meanwhile
    // belong to neither.
    for (const auto& o : outcomes) ++(o.result ? measured : not_measurable);
    out("  {} (dry-run, keep-points): {}\n", label, summary_text(measured, not_measurable, untouched, dips_on));
    return;
  }

  // The results go into the file as it is now, read again under the folder's lock, so that a
  // write of the program or of the other tool during the measurement is kept.
  const fs::path path = samples_json_path(folder);
  auto locked = lock_and_reread_samples_json(folder, label);
  if (!locked) return;
  // Only the table is moved out; locked itself stays in scope until after the write.
  SamplesObject table = std::move(locked->object);
  for (const auto& o : outcomes) {
    const std::string& stem = o.stem;
    const auto& result = o.result;
    // An empty optional compares unequal to a number, so an entry or loop point that has been
    // removed counts as changed too.
    if (entry_u32(table, stem, "loop_start") != o.loop_start || entry_u32(table, stem, "loop_end") != o.loop_end) {
      out("    {}: loop ({}, {}) changed during the measurement -> left as it is now\n", stem, o.loop_start, o.loop_end);
      continue;
    }
    if (!result) {
      ++not_measurable;
      // Values from an earlier measurement would otherwise stay beside a loop that now has none.
      for (const char* key : {"loop_decay_db", "loop_lpf_hz", "loop_dips"}) remove_entry_key(table, stem, key);
    } else {
      ++measured;
      set_entry_number(table, stem, "loop_decay_db", result->loop_decay_db);
      if (result->lpf_hz)
        set_entry_number(table, stem, "loop_lpf_hz", *result->lpf_hz);
      else
        remove_entry_key(table, stem, "loop_lpf_hz");
      // With dips switched off, or none found, a list stored earlier is removed rather than kept.
      if (dips_on && !result->dips.empty()) {
        std::vector<std::pair<double, double>> pairs;
        for (const auto& d : result->dips) pairs.emplace_back(d.hz, d.db);
        set_entry_dips(table, stem, pairs);
      } else {
        remove_entry_key(table, stem, "loop_dips");
      }
    }
    // These go for each merged entry, measurable or not; untouched and changed entries keep
    // theirs.
    for (const char* key : {"loop_lpf_start_hz", "loop_lpf_end_hz", "loop_lpf_wrap1_hz", "loop_lpf_wrap2_hz",
                            "loop_lpf_floor_hz"})
      remove_entry_key(table, stem, key);
  }

  // Built after the merge, which is where the counts are made.
  const std::string summary = summary_text(measured, not_measurable, untouched, dips_on);
  if (auto written = write_samples_json(folder, table); !written)
    errln("  ERROR writing {}: {}\n", path.string(), written.error());
  else
    out("  {} (keep-points): {} -> {}\n", label, summary, path.string());
}

}  // namespace velmora::tools::cyclescout
