/*
 * Finds out which instrument folders still need loudness, timbre or release and loop analysis,
 * queues that work and drains it on background threads. A fill function checks each folder's
 * sidecars and trigger files and pushes items; `spawn_analysis_pool` then starts detached workers
 * that take items until the queue is empty. Loudness and timbre are measured in the process, while
 * release points and loops come from external tools run on one folder at a time. A trigger file is
 * a request that stays on disk until its work has succeeded, so a failed run can be repeated by a
 * later fill. The queue's root, tone table and tool paths are read by the workers without the
 * lock, so they must be set before the pool starts.
 */
#include "sample_loader/loading/analysis_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/loading/child_process.hpp"
#include "sample_loader/loading/loudness_timbre.hpp"
#include "sample_loader/sample_metadata.hpp"
#include "sample_names/sample_names.hpp"
#include "sample_loader/sidecar.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBuildHint = "(build them with `make tools`; they ship next to the velmora executable)";

std::string q(const fs::path& p) { return vfs::quoted_form(p); }

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The error-code overload makes an unreadable path count as absent instead of throwing.
bool has_file(const fs::path& folder, const char* name) {
  std::error_code ec;
  return fs::is_regular_file(folder / name, ec);
}

bool has_filemap(const fs::path& folder) { return has_file(folder, "filemap.json"); }
bool packed(const fs::path& folder) { return vfs::pack_for_folder(folder) != nullptr; }

std::vector<fs::path> list_triggers(const fs::path& folder, TriggerKind kind) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The checks in the body reuse `ec`, but the increment runs before the loop condition and resets
  // it. A single entry that cannot be examined is therefore skipped, while a failing listing ends
  // the loop with what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;  // follows file links; directories and links to them are out
    const std::string n = normalize_trigger_name(it->path().filename().string());
    // Both spellings of each trigger are accepted ("add loops" / "add didod").
    const bool match = kind == TriggerKind::AddDidod
                           ? (n == "addloops.json" || n == "adddidod.json")
                           : (n == "extendloops.json" || n == "extenddidod.json" || n == "extend.json");
    if (match) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the triggers come out in the same order on each
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

// Tells whether the folder has a trigger that may be acted on. A filemap folder gets a warning and
// false, with its trigger left in place. Packed folders are not tested here, so callers check for
// them.
bool find_triggers(const fs::path& folder, TriggerKind kind) {
  if (list_triggers(folder, kind).empty()) return false;
  if (has_filemap(folder)) {
    core::log::warn(kAnalysisTarget,
                    "[loops] {} carries an {} trigger but is an EXTERNAL (filemap) folder — ignored and kept in place "
                    "(external analysis is phase 2)",
                    q(folder), kind == TriggerKind::AddDidod ? "add_didod" : "extend");
    return false;
  }
  return true;
}

// A folder marked to be skipped counts as done, otherwise it would be queued again at each start.
// Apart from that, one entry with a single release or trim value is enough.
bool has_release_data(const sample_metadata::FolderSampleMeta& meta) {
  if (meta.skip_folder) return true;
  return std::any_of(meta.entries.begin(), meta.entries.end(), [](const auto& e) {
    return e.second.start_trim || e.second.release_point || e.second.end_trim;
  });
}

/// Sub-folders of a walk level: digit names first (numeric order), then the rest by name.
std::vector<fs::path> walk_children(const fs::path& folder) {
  std::vector<fs::path> digits, others;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (name.starts_with('.') || discovery::is_skipped_folder_name(name) || !discovery::is_real_dir_entry(*it)) continue;
    const std::string lower = core::to_ascii_lower(name);
    // These names are left out together with everything below them, in any letter case.
    if (lower == "x" || lower == "har" || lower == "stac" || lower == "ghost") continue;
    (all_digits(name) ? digits : others).push_back(p);
  }
  // Compares numbers as text, so long names cannot overflow an integer: leading zeros are dropped,
  // then the shorter one is smaller, then the digits decide. "2" sorts before "10", and "007"
  // compares as "7". The `min` keeps one character of an all-zero name, so "000" becomes "0".
  std::sort(digits.begin(), digits.end(), [](const fs::path& a, const fs::path& b) {
    const std::string x = a.filename().string(), y = b.filename().string();
    const std::string xs = x.substr(std::min(x.find_first_not_of('0'), x.size() - 1));
    const std::string ys = y.substr(std::min(y.find_first_not_of('0'), y.size() - 1));
    return xs.size() != ys.size() ? xs.size() < ys.size() : xs < ys;
  });
  std::sort(others.begin(), others.end());
  digits.insert(digits.end(), others.begin(), others.end());
  return digits;
}

// Adds each folder before its own sub-folders, so a parent always precedes its children in the
// result.
void walk_below(const fs::path& folder, std::vector<fs::path>& out) {
  for (const auto& c : walk_children(folder)) {
    out.push_back(c);
    walk_below(c, out);
  }
}

// Sets `behavior.extendDidod` in one instrument sidecar. Failures are logged and not returned, so
// the caller carries on with the next folder.
void set_extend_flag(const fs::path& path) {
  // Held from the read to the write, so that no other holder of this lock can change the file in
  // between and have its change overwritten.
  sidecar::InstrumentJsonLock g(path);
  auto text = core::read_file_capped(path, 4u << 20);
  std::string error;
  if (!text) {
    error = fmt::format("read {}: {}", q(path), text.error());
  } else {
    nlohmann::json doc;
    if (auto parsed = core::json::parse(*text)) doc = std::move(*parsed);
    else error = fmt::format("parse {}: {}", q(path), parsed.error());
    if (error.empty() && !doc.is_object()) error = fmt::format("{} is not a JSON object", q(path));
    if (error.empty()) {
      auto it = doc.find("behavior");
      // A missing `behavior` is treated like one of the wrong type: the block is not created here
      // and the file stays as it is.
      if (it == doc.end() || !it->is_object()) {
        core::log::warn(kAnalysisTarget, "[extend] behavior in {} is not a JSON object — flag not written", q(path));
        return;
      }
      // An already flagged file is not rewritten, which leaves its modification time alone.
      if (it->value("extendDidod", false) == true) return;
      (*it)["extendDidod"] = true;
      if (auto w = core::write_file_atomically(path, core::json::write(doc, core::json::kPrettyFile)); !w) {
        error = fmt::format("write {}: {}", q(path), w.error());
      } else {
        core::log::info(kAnalysisTarget, "[extend] flagged extendDidod:true for {}", q(path));
        return;
      }
    }
  }
  core::log::warn(kAnalysisTarget, "[extend] extendDidod flag not written for {}: {}", q(path), error);
}

// True just for a JSON object whose `keepPoints` is the boolean true. A 1, the text "true", an
// empty file or an unreadable one all mean no.
bool keep_points_requested(const fs::path& trigger) {
  auto text = core::read_file_capped(trigger, 1u << 20);
  if (!text) return false;
  const auto j = core::json::parse(*text);
  return j && j->is_object() && j->value("keepPoints", nlohmann::json()) == true;
}

}  // namespace

bool AnalysisQueue::push(const fs::path& folder, AnalysisKind kind) {
  std::lock_guard g(mutex);
  // The fills reach a folder more than once (an instrument folder with a trigger is also found by
  // the trigger walk). Two items of one kind for one folder would run the tools twice, possibly at
  // once on two workers, and the second would find its triggers already consumed.
  const fs::path normal = folder.lexically_normal();
  // The normalised paths make "a/./b" and "a/b" the same folder; links are not resolved. The check
  // covers waiting items, so once `take` has removed one, the same folder and kind can be queued
  // again.
  const bool queued = std::any_of(items.begin(), items.end(), [&](const AnalysisItem& i) {
    return i.kind == kind && i.folder.lexically_normal() == normal;
  });
  if (queued) return false;
  // The enum value of the kind doubles as the priority, so reordering the enumerators changes
  // which analysis runs first. The sequence number keeps items of one kind in the order they were
  // pushed.
  items.push_back({folder, next_sequence++, static_cast<std::int32_t>(kind), kind});
  return true;
}

// Removes and returns the item with the lowest priority value, the oldest among equals. An empty
// queue gives nullopt at once instead of waiting, which is what ends a worker.
std::optional<AnalysisItem> AnalysisQueue::take() {
  std::lock_guard g(mutex);
  if (items.empty()) return std::nullopt;
  const auto it = std::min_element(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::tie(a.priority, a.sequence) < std::tie(b.priority, b.sequence);
  });
  AnalysisItem item = *it;
  items.erase(it);
  return item;
}

std::size_t AnalysisQueue::size() {
  std::lock_guard g(mutex);
  return items.size();
}

// Lower-cases the name and drops spaces, hyphens and underscores, so "Add Loops.json" and
// "add_loops.json" both become "addloops.json". The extension stays part of the name.
std::string normalize_trigger_name(std::string_view name) {
  std::string out;
  for (char c : core::to_ascii_lower(name)) {
    if (c != ' ' && c != '-' && c != '_') out += c;
  }
  return out;
}

std::vector<fs::path> list_add_didod_triggers(const fs::path& f) { return list_triggers(f, TriggerKind::AddDidod); }
std::vector<fs::path> list_extend_triggers(const fs::path& f) { return list_triggers(f, TriggerKind::Extend); }
bool find_add_didod_triggers(const fs::path& f) { return find_triggers(f, TriggerKind::AddDidod); }
bool find_extend_triggers(const fs::path& f) { return find_triggers(f, TriggerKind::Extend); }

// Collects folders below `root` that hold both an instrument sidecar and a usable trigger; `root`
// itself is not tested. It skips fewer names than `walk_children`, so instruments in folders such
// as "stac" are reached here.
void walk_analysis_triggers(const fs::path& root, std::vector<fs::path>& out) {
  std::vector<fs::path> subs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || discovery::is_skipped_folder_name(name) || !discovery::is_real_dir_entry(*it)) continue;
    subs.push_back(it->path());
  }
  std::sort(subs.begin(), subs.end());
  for (const auto& s : subs) {
    if (has_file(s, "instrument.json") && (find_extend_triggers(s) || find_add_didod_triggers(s))) out.push_back(s);
    // Descends even when the folder was just added, since an instrument nested inside it may carry
    // its own trigger.
    walk_analysis_triggers(s, out);
  }
}

// Decides whether the loudness of a folder still has to be measured. Without a readable, valid
// sidecar the answer is no; with one that lacks a `behavior` object it is yes. For example, a gain
// of -3.5 counts as settled, while a gain of 0 without the analysed mark does not.
bool needs_loudness_gain(const fs::path& folder) {
  auto text = core::read_file_capped(folder / "instrument.json", 4u << 20);
  if (!text) return false;
  const auto parsed = core::json::parse(*text);
  if (!parsed) return false;
  const nlohmann::json& doc = *parsed;
  const auto it = doc.find("behavior");
  if (it == doc.end() || !it->is_object()) return true;
  // Checked before the gain, because a measured gain can be 0 and would otherwise look like one
  // that was never set.
  if (it->value("gainAnalyzed", nlohmann::json()) == true) return false;
  const auto g = it->find("gain");
  if (g != it->end() && g->is_number() && g->get<double>() != 0.0) return false;
  return true;
}

// Returns the loudness need first and the release need second. Filemap folders need neither, and
// packed ones can need loudness alone, because the release tool works on loose files.
std::pair<bool, bool> folder_analysis_needs(const fs::path& folder) {
  if (has_filemap(folder)) return {false, false};
  if (packed(folder)) return {needs_loudness_gain(folder), false};
  const auto meta = sample_metadata::read_folder_samples_json(folder);
  return {needs_loudness_gain(folder), !meta || !has_release_data(*meta)};
}

bool is_loop_sample_folder(const fs::path& folder) {
  if (has_filemap(folder)) {
    core::log::warn(kAnalysisTarget, "[loops] {} is an EXTERNAL (filemap) folder — not analyzed", q(folder));
    return false;
  }
  if (packed(folder)) {
    core::log::warn(kAnalysisTarget,
                    "[loops] {} is a PACKED (.velmora) folder — release/loop analysis needs the loose folder: unpack, "
                    "analyse, repack",
                    q(folder));
    return false;
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || !sample_names::is_audio_file(it->path())) continue;
    const std::string_view stem = sample_names::file_stem(name);
    // One audio file named with three digits and an underscore is enough: "060_C4.wav" matches,
    // "60_C4.wav" does not. The length test comes first, so that reading the fourth character
    // stays within the stem.
    if (stem.size() >= 4 && std::all_of(stem.begin(), stem.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
        stem[3] == '_') {
      return true;
    }
  }
  return false;
}

std::vector<fs::path> walk_loop_folders(const fs::path& folder) {
  // The folder itself comes first, so the result is never empty.
  std::vector<fs::path> out{folder};
  walk_below(folder, out);
  return out;
}

void fill_analysis_queue(AnalysisQueue& queue, const std::vector<fs::path>& folders) {
  fill_analysis_queue(queue, folders, AnalysisFill::StartUp);
}

void fill_analysis_queue(AnalysisQueue& queue, const std::vector<fs::path>& folders, AnalysisFill fill) {
  for (const auto& f : folders) {
    const auto [loud, release] = folder_analysis_needs(f);
    if (loud) queue.push(f, AnalysisKind::Loudness);
    // Timbre is queued at start-up alone, so a fill for a new installation leaves it to a later
    // start.
    if (fill == AnalysisFill::StartUp && !has_filemap(f)) {
      const bool measure = timbre_needs_measuring(f);
      if (measure) queue.push(f, AnalysisKind::Timbre);
    }
    // For a packed folder `release` is already false and the trigger search is skipped, so no item
    // of this kind is queued for it. Release points and triggers share one item because one
    // function serves both.
    if (release || (!packed(f) && (find_add_didod_triggers(f) || find_extend_triggers(f)))) {
      queue.push(f, AnalysisKind::ReleaseAndDidod);
    }
  }
  // An installation fill stops at the folders it was given; the walk over the whole library
  // belongs to start-up.
  if (fill == AnalysisFill::Installation) return;
  std::vector<fs::path> triggered;
  // Finds triggered instruments that the caller's list does not contain. Folders already queued
  // above are dropped by `push`.
  walk_analysis_triggers(queue.library_root, triggered);
  for (const auto& f : triggered) {
    if (!packed(f)) queue.push(f, AnalysisKind::ReleaseAndDidod);
  }
}

std::optional<fs::path> find_sidecar_tool(std::string_view name, const std::optional<fs::path>& exe_dir) {
  fs::path dir;
  if (exe_dir) {
    dir = *exe_dir;
  } else {
    std::error_code ec;
    // On Linux this link names the running executable, so the tools are looked up next to it
    // whatever the working directory is.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    dir = self.parent_path();
  }
  std::vector<fs::path> candidates{dir / name};
#ifndef NDEBUG
  // Development builds also find the tools of a sibling build folder.
  candidates.push_back(dir.parent_path() / "release" / name);
  // With the program in build/debug the parent is build, so the extra candidates lie in
  // build/release and build/debug. The program's own folder is still tried first.
  candidates.push_back(dir.parent_path() / "debug" / name);
#endif
  for (const auto& c : candidates) {
    std::error_code ec;
    // Both tests are needed: a directory can pass the access check, and a regular file may lack
    // execute permission.
    if (fs::is_regular_file(c, ec) && ::access(c.c_str(), X_OK) == 0) return c;
  }
  return std::nullopt;
}

// Runs one tool on one folder and reports success. A tool that cannot be started and one that
// exits with a non-zero code both give false after a warning, so callers need not tell them apart.
// `tool_name` appears in the warnings and `label` in the success line.
bool run_sidecar_tool(const fs::path& tool, const fs::path& folder, std::string_view tool_name, std::string_view label,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--user-folder", folder.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = run_child(tool, args);
  if (!r) {
    core::log::warn(kAnalysisTarget, "[user-inst] could not spawn {} for {}: {}", tool_name, q(folder), r.error());
    return false;
  }
  if (r->exit_code != 0) {
    // The tool's error output can hold line breaks and other control characters, so it is escaped
    // before it enters the log line.
    core::log::warn(kAnalysisTarget, "[user-inst] {} failed for {} (exit {}): {}", tool_name, q(folder), r->exit_code,
                    escape_control_chars(r->err));
    return false;
  }
  core::log::info(kAnalysisTarget, "[user-inst] {} analyzed for {}", label, q(folder));
  return true;
}

void consume_trigger(const fs::path& trigger) {
  std::error_code ec;
  // `remove` returns false without an error when the file is already gone, which is why the
  // message below falls back to "not found".
  if (fs::remove(trigger, ec) && !ec) {
    core::log::info(kAnalysisTarget, "[loops] consumed trigger {}", q(trigger));
  } else {
    core::log::warn(kAnalysisTarget, "[loops] could not consume trigger {}: {}", q(trigger),
                    ec ? ec.message() : std::string("not found"));
  }
}

// Serves one folder in two stages: release points if none are stored, then loops if a trigger is
// present. Each early return after the trigger check leaves the trigger files in place, so the
// request survives until a run succeeds.
void serve_release_and_didod(AnalysisQueue& queue, const fs::path& folder) {
  // The release finder reads and writes loose files only: in a packed folder it would find no
  // samples and leave a loose samples.json that hides the pack's own.
  const auto meta = sample_metadata::read_folder_samples_json(folder);
  // Checked again here because the item may have been queued for its trigger alone, with release
  // data already stored. The result is ignored: a failed release run must not hold back the loop
  // request.
  if (!(meta && has_release_data(*meta)) && queue.release_finder && !packed(folder)) {
    (void)run_sidecar_tool(*queue.release_finder, folder, "tailprobe", "release points", {});
  }
  const auto extend = list_extend_triggers(folder);
  const auto add = list_add_didod_triggers(folder);
  if (extend.empty() && add.empty()) return;
  // If both kinds of trigger are present, one extend run serves them both, and both are consumed
  // at the end.
  const bool is_extend = !extend.empty();
  const char* kind = is_extend ? "extend" : "add_didod";
  if (auto pack = vfs::pack_for_folder(folder)) {
    core::log::warn(kAnalysisTarget,
                    "[loops] {} trigger in PACKED folder {} ({}) — release/loop analysis needs the loose folder: unpack, "
                    "analyse, repack. Trigger kept in place",
                    kind, q(folder), q(pack->path));
    return;
  }
  if (has_filemap(folder)) {
    core::log::warn(kAnalysisTarget, "[loops] {} trigger in EXTERNAL (filemap) folder {} — not analyzed, trigger kept in place",
                    kind, q(folder));
    return;
  }
  if (!queue.loop_finder) {
    core::log::warn(kAnalysisTarget, "[loops] {} trigger in {} but the cyclescout binary is missing {} — trigger kept for retry",
                    kind, q(folder), kBuildHint);
    return;
  }
  std::vector<fs::path> loop_folders;
  for (const auto& f : walk_loop_folders(folder)) {
    // The walk passes through every eligible sub-folder, but a folder is analysed when it is the
    // triggered one, has its own sidecar or has an all-digit name. Under "Piano", both "2" and
    // "notes/3" can qualify, while "notes" without a sidecar cannot.
    const bool candidate = f == folder || has_file(f, "instrument.json") || all_digits(f.filename().string());
    if (candidate && is_loop_sample_folder(f)) loop_folders.push_back(f);
  }
  if (loop_folders.empty()) {
    core::log::warn(kAnalysisTarget, "[loops] {} trigger in {} reaches no sample folder — nothing analyzed, trigger kept in place",
                    kind, q(folder));
    return;
  }
  core::log::info(kAnalysisTarget, "[loops] {} trigger in {} → {} folder(s)", kind, q(folder), loop_folders.size());
  std::vector<std::string> args{"--force"};
  if (is_extend) {
    args.push_back("--extend");
    // One trigger asking to keep the points is enough to apply this to all the folders of the run.
    if (std::any_of(extend.begin(), extend.end(), keep_points_requested)) args.push_back("--keep-points");
  }
  bool all_ok = true;
  for (const auto& f : loop_folders) {
    // The call stands left of `&&`, so the remaining folders are still analysed after one has
    // failed. Swapping the operands would skip them.
    all_ok = run_sidecar_tool(*queue.loop_finder, f, "cyclescout", is_extend ? "extend loops" : "didod", args) && all_ok;
  }
  // A single failure keeps all the triggers, so the next attempt goes over every folder again,
  // including those that succeeded.
  if (!all_ok) {
    if (is_extend) {
      core::log::warn(kAnalysisTarget, "[loops] cyclescout --extend did not complete for {} — extend trigger kept for retry", q(folder));
    } else {
      core::log::warn(kAnalysisTarget, "[loops] cyclescout did not complete for {} — add_didod trigger kept for retry", q(folder));
    }
    return;
  }
  if (is_extend) {
    // Flags are written before the triggers are removed, so if the program stops in between, the
    // request is still on disk. Every instrument sidecar in the walk is flagged, including those
    // in folders without samples of their own.
    for (const auto& f : walk_loop_folders(folder)) {
      if (has_file(f, "instrument.json")) set_extend_flag(f / "instrument.json");
    }
    for (const auto& t : extend) consume_trigger(t);
  }
  for (const auto& t : add) consume_trigger(t);
}

// Body of one worker thread. An item leaves the queue before it is served and failures are merely
// logged, so the pool does not retry it. The shared pointer is held by value, which keeps the
// queue alive for as long as a detached worker runs.
void analysis_worker(std::shared_ptr<AnalysisQueue> queue) {
  while (auto item = queue->take()) {
    switch (item->kind) {
      case AnalysisKind::Loudness:
        // Dereferences the queue's tone table, so it must be set before any loudness item is
        // served.
        if (auto r = measure_loudness_gain(queue->library_root, item->folder, *queue->tones); !r) {
          core::log::warn(kAnalysisTarget, "[loudness] failed for {}: {}", q(item->folder), r.error());
        }
        break;
      case AnalysisKind::Timbre:
        if (auto r = timbre_analysis(item->folder); !r) {
          core::log::warn(kAnalysisTarget, "[timbre] failed for {}: {}", q(item->folder), r.error());
        }
        break;
      case AnalysisKind::ReleaseAndDidod: serve_release_and_didod(*queue, item->folder); break;
    }
  }
}

// Leaves two processors free for other threads: 8 give 6 workers, 4 give 2, and 3 or fewer give 1.
// The comparison also keeps the unsigned subtraction from wrapping around for 0 or 1.
std::size_t analysis_worker_count(std::size_t processors) { return processors > 3 ? processors - 2 : 1; }

std::size_t spawn_analysis_pool(std::shared_ptr<AnalysisQueue> queue, std::size_t processors) {
  // Zero means "ask the system", and that answer may itself be 0 when the count is unknown, in
  // which case one worker is used.
  const std::size_t workers = analysis_worker_count(processors ? processors : std::thread::hardware_concurrency());
  std::size_t items = 0;
  bool release_pending = false;
  {
    // The lock covers this count alone and is released before any worker starts, as the workers
    // need it to take items.
    std::lock_guard g(queue->mutex);
    items = queue->items.size();
    release_pending = std::any_of(queue->items.begin(), queue->items.end(),
                                  [](const auto& i) { return i.kind == AnalysisKind::ReleaseAndDidod; });
  }
  // The warning needs both tools to be missing. With one missing, the stage that needs it is
  // skipped or warns when the item is served.
  if (release_pending && !queue->release_finder && !queue->loop_finder) {
    core::log::warn(kAnalysisTarget,
                    "[analysis] neither tailprobe nor cyclescout found — folders will load without auto-detected "
                    "release/loop points {}",
                    kBuildHint);
  }
  // Comes after the tool check and before any thread is created, so an empty queue costs nothing.
  if (items == 0) return 0;
  core::log::info(kAnalysisTarget, "[analysis] pool draining {} item(s) across {} worker(s)", items, workers);
  std::size_t started = 0;
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = core::spawn_thread({"analysis-pool", 0}, [queue] { analysis_worker(queue); });
    if (!t) {
      core::log::error(kAnalysisTarget, "Failed to spawn analysis-pool worker");
      // Workers that did start keep draining the queue, so a failed start means fewer threads and
      // not lost items, as long as at least one is running.
      break;
    }
    // Nobody joins the workers; each ends by itself when the queue is empty. Items pushed after
    // that need another call to this function.
    t->detach();
    ++started;
  }
  // This is the number of threads really started, which can be 0 although items are waiting.
  return started;
}

}  // namespace velmora::sample_loader::loading
