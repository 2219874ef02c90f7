/*
 * Finds release points and trims for the samples of one folder and records them in samples.json,
 * then passes the folder's loudest peak on for the gain in instrument.json. Files are listed,
 * decoded and analysed one by one, and the collected results go through a tail fit before anything
 * is counted or written. A folder with recorded release samples gets a skip marker instead of
 * per-sample values. The first read of samples.json, made without the lock, serves only the early
 * checks and the loop ends; writing starts from a second read under the lock.
 */
#include "tools/tailprobe/release_folder.hpp"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/decode_audio.hpp"
#include "tools/common/folder_lock.hpp"
#include "tools/common/sample_files.hpp"
#include "tools/common/samples_json.hpp"
#include "tools/tailprobe/max_gain.hpp"
#include "tools/tailprobe/release_analysis.hpp"
#include "tools/tailprobe/release_tail_fit.hpp"

namespace velmora::tools::tailprobe {
namespace fs = std::filesystem;

namespace {

// The order matches the values array in process_release_folder, which is indexed in step with it.
constexpr const char* kReleaseKeys[] = {"release_point", "start_trim", "end_trim"};

// True for a string skip_folder marker or for a single release key with a non-negative integer in
// some entry. Entries with loop points alone do not count, so such a folder is still analysed.
bool has_release_data(const SamplesObject& samples) {
  if (auto it = samples.find("skip_folder"); it != samples.end() && it->is_string()) return true;
  for (const auto& [stem, entry] : samples.items()) {
    if (!entry.is_object()) continue;
    for (const char* key : kReleaseKeys)
      if (auto v = entry.find(key); v != entry.end() && is_nonneg_integer(*v)) return true;
  }
  return false;
}

// NaN needs its own test: NaN <= peak is false, so it would otherwise become the peak. Infinity
// does pass, and write_max_gain then changes nothing.
float folder_peak_of(float peak, float candidate) { return std::isnan(candidate) || candidate <= peak ? peak : candidate; }

}  // namespace

// Returns false only when the folder cannot be read, and files then keeps its old content.
bool list_audio_files(const fs::path& folder, std::vector<fs::path>& files, std::string& error) {
  std::vector<fs::path> entries;
  if (!read_folder_entries(folder, entries, error)) return false;
  std::vector<fs::path> audio;
  for (auto& e : entries) {
    if (!is_audio_extension_lower(lower_extension(e))) continue;
    // A name that is not UTF-8 has no key in samples.json: two such files would share one.
    if (!core::is_valid_utf8(e.filename().string())) {
      errln("    [skip name] {}: the file name is not valid UTF-8\n", core::utf8_lossy(e.string()));
      continue;
    }
    audio.push_back(std::move(e));
  }
  files = list_sample_files(audio);
  return true;
}

void process_release_folder(const fs::path& folder, bool force, bool dry_run) {
  const std::string label = core::utf8_lossy(folder.string());
  const SamplesRead first_read = read_samples_json_checked(folder);
  if (first_read.too_large) {
    errln("  ERROR {}: samples.json {}; folder skipped\n", label, first_read.problem);
    return;
  }
  // A dry run goes on past recorded data just as force does, so it shows fresh results for a
  // finished folder.
  if (!force && !dry_run && has_release_data(first_read.object)) {
    out("  [skip exists] {} (use --force to overwrite)\n", label);
    return;
  }
  std::vector<fs::path> files;
  std::string error;
  if (!list_audio_files(folder, files, error)) {
    errln("  ERROR reading {}: {}\n", label, error);
    return;
  }
  const fs::path json_path = samples_json_path(folder);

  bool recorded_releases = false;
  // The text may stand anywhere in the stem, and one match decides for the whole folder: C3_rel
  // and pad_relaxed both count.
  for (const auto& f : files) recorded_releases = recorded_releases || text_stem(f).find("_rel") != std::string::npos;
  if (recorded_releases) {
    if (dry_run) {
      out("  {} (dry-run): skip_folder=has_rel_samples\n", label);
    } else if (auto lock = SamplesJsonLock::acquire(folder); !lock) {
      errln("  ERROR writing {}: {}\n", json_path.string(), lock.error());
    } else {
      SamplesObject samples = read_samples_json(folder);
      samples["skip_folder"] = "has_rel_samples";
      // Stems are gathered first because erasing entries would disturb the loop over them. An
      // entry holding only release_point goes entirely; one that also has loop_end keeps that.
      std::vector<std::string> emptied;
      for (auto& [stem, entry] : samples.items()) {
        if (stem == "fade" || stem == "skip_folder" || !entry.is_object()) continue;
        for (const char* key : kReleaseKeys) entry.erase(key);
        if (entry.empty()) emptied.push_back(stem);
      }
      for (const auto& stem : emptied) samples.erase(stem);
      if (auto written = write_samples_json(folder, samples); !written)
        errln("  ERROR writing {}: {}\n", json_path.string(), written.error());
      else
        out("  {}: skip_folder=has_rel_samples -> {}\n", label, json_path.string());
    }
    float peak = 0.0f;
    // No analysis runs on this path, so the files are decoded just for their peak; one that fails
    // to decode adds nothing.
    for (const auto& f : files)
      if (auto mono = releases_decode_audio(f))
        for (float v : mono->samples) peak = folder_peak_of(peak, std::fabs(v));
    write_max_gain(folder, peak, dry_run);
    return;
  }

  const SamplesObject& before = first_read.object;
  std::map<std::string, std::uint32_t> loop_ends;
  for (const auto& [stem, entry] : before.items()) {
    auto s = entry_u32(before, stem, "loop_start");
    auto e = entry_u32(before, stem, "loop_end");
    // A loop counts only with both ends present and start below end; otherwise the sample is
    // searched as if it had no loop.
    if (s && e && *s < *e) loop_ends[stem] = *e;
  }

  std::map<std::string, ReleaseAnalysis> results;
  std::map<std::string, fs::path> paths;
  std::size_t total = 0;
  float peak = 0.0f;
  for (const auto& file : files) {
    // Counted before decoding, so detected and skipped together fall short of total when files
    // fail: 7 and 2 out of 10 with one failure.
    ++total;
    const std::string stem = text_stem(file);
    std::optional<std::uint32_t> loop_end;
    if (auto it = loop_ends.find(stem); it != loop_ends.end()) loop_end = it->second;
    auto mono = releases_decode_audio(file);
    if (!mono) {
      errln("    [decode fail] {}: {}\n", file.string(), mono.error());
      continue;
    }
    if (mono->damage) errln("    [truncated] {}: {}; analysed as far as it goes\n", file.string(), *mono->damage);
    ReleaseAnalysis r = analyse_release_sample(mono->samples, mono->sample_rate, loop_end);
    r.note = note_from_stem(stem);
    r.sample_rate = mono->sample_rate;
    // Needs the end trim just found, since that caps the sound end.
    r.sound_end = sound_end_of(mono->samples, r.end_trim);
    peak = folder_peak_of(peak, r.peak);
    results[stem] = r;
    paths[stem] = file;
  }
  // Works on the whole map, so it has to wait until the last file is in.
  fit_release_tails(results, label);

  // Skipped takes in every status, too_short and sustained_tail as well as hard_end.
  std::size_t detected = 0, fallback = 0, skipped = 0;
  for (const auto& [stem, r] : results) {
    if (r.release_point) ++detected;
    if (r.fallback) ++fallback;
    if (r.status) ++skipped;
  }
  const std::string summary =
      fmt::format("{}/{} detected ({} fallback), {} skipped (hard-end)", detected, total, fallback, skipped);

  if (dry_run) {
    out("  {} (dry-run): {}\n", label, summary);
    for (const auto& [stem, r] : results) {
      const std::string suffix = r.end_trim ? fmt::format(" end_trim={}", *r.end_trim) : std::string();
      if (r.release_point)
        out("    {} -> release_point={}{}\n", stem, *r.release_point, suffix);
      else
        out("    {} -> skip={}{}\n", stem, r.status.value_or(""), suffix);
    }
  } else if (auto lock = SamplesJsonLock::acquire(folder); !lock) {
    errln("  ERROR writing {}: {}\n", json_path.string(), lock.error());
  } else {
    // Read again now that the lock is held, so that changes made to the file during the analysis
    // are kept.
    SamplesObject samples = read_samples_json(folder);
    samples.erase("skip_folder");
    // A value absent this time removes its key, so a forced run leaves no old end_trim behind.
    // Files that failed to decode are not in results and keep what was recorded for them.
    for (const auto& [stem, r] : results) {
      const std::optional<std::uint32_t> values[] = {r.release_point, r.start_trim, r.end_trim};
      for (int k = 0; k < 3; ++k) {
        if (values[k])
          set_entry_integer(samples, stem, kReleaseKeys[k], *values[k]);
        else
          remove_entry_key(samples, stem, kReleaseKeys[k]);
      }
      if (auto code = file_type_code(paths[stem])) set_entry_string(samples, stem, "calc", std::string(1, *code));
    }
    if (!files.empty())
      if (auto code = file_type_code(files.front())) samples["calc"] = std::string(1, *code);
    if (auto written = write_samples_json(folder, samples); !written)
      errln("  ERROR writing {}: {}\n", json_path.string(), written.error());
    else
      out("  {}: {}\n", label, summary);
  }
  // The lock's scope has ended with the if/else above, which matters because the gain edit holds
  // the folder's lock itself. With nothing decoded the peak is still 0 and instrument.json stays
  // as it is.
  write_max_gain(folder, peak, dry_run);
}

}  // namespace velmora::tools::tailprobe
