#include "app/library_phase.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/boot.hpp"
#include "commands/credit_file.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "presets/library_order.hpp"
#include "sample_loader/bundle_seed.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/loading/gap_fill.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "sample_loader/registry.hpp"
#include "sample_loader/sample_metadata.hpp"
#include "sample_loader/sidecar_autogen.hpp"
#include "tone/tone_info.hpp"
#include "vfs/access.hpp"
#include "vfs/install.hpp"

namespace velmora::app {

namespace loading = sample_loader::loading;
namespace library_entry = sample_loader::library_entry;

namespace {

// The library's own sub-checkpoints, timed from the phase clock.
class PhaseClock {
 public:
  PhaseClock() : start_(core::mono_now()), previous_(start_) {}
  void step(std::string_view label) {
    const core::Instant end = core::mono_now();
    if (core::log::enabled(core::log::Level::Info, kLibraryTarget)) {
      const auto since = static_cast<std::int64_t>(core::whole_millis_between(start_, end));
      const auto took = static_cast<std::int64_t>(core::whole_millis_between(previous_, end));
      core::log::info(kLibraryTarget, "{}", library_entry::library_checkpoint_line(since, took, label));
    }
    previous_ = end;
  }

 private:
  core::Instant start_;
  core::Instant previous_;
};

fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  return a.lexically_normal();
}

std::vector<fs::path> absolute_folders(const fs::path& root, const std::vector<fs::path>& relative) {
  std::vector<fs::path> out;
  out.reserve(relative.size());
  for (const auto& rel : relative) out.push_back(rel.is_absolute() ? rel : root / rel);
  return out;
}

bool triggered(const fs::path& folder) {
  if (vfs::pack_for_folder(folder)) return false;
  return loading::find_add_didod_triggers(folder) || loading::find_extend_triggers(folder);
}

// Whether a release job asked for `folder` would only analyse what is analysed already: the
// results of a folder with numbered sample sub-folders are in those sub-folders' samples.json,
// while the check behind the job reads only the folder's own (empty) one. A folder with a loop
// trigger keeps its job for the trigger.
bool release_job_is_done_already(const fs::path& folder) {
  return sample_loader::sample_metadata::numbered_folders_have_release_results(folder) && !triggered(folder);
}

// Drops the queued release jobs that `release_job_is_done_already` says have nothing to do.
void drop_finished_release_jobs(loading::AnalysisQueue& queue) {
  std::lock_guard lock(queue.mutex);
  std::erase_if(queue.items, [](const loading::AnalysisItem& item) {
    return item.kind == loading::AnalysisKind::ReleaseAndDidod && release_job_is_done_already(item.folder);
  });
}

std::uint64_t samples_in_store(const loading::SampleLibrary& library) {
  std::shared_lock lock(library.lock);
  std::uint64_t n = 0;
  for (const auto& [tone, table] : library.tone_tables) {
    for (const auto& layer : table.layers) n += layer.size();
  }
  return n;
}

std::shared_ptr<loading::AnalysisQueue> new_queue(const fs::path& root, const std::optional<fs::path>& tools_dir) {
  auto queue = std::make_shared<loading::AnalysisQueue>();
  queue->library_root = root;
  queue->release_finder = loading::find_sidecar_tool("tailprobe", tools_dir);
  queue->loop_finder = loading::find_sidecar_tool("cyclescout", tools_dir);
  return queue;
}

}  // namespace

std::function<sample_loader::sidecar::PassReport(const fs::path&, sample_loader::discovery::RootScope)>
library_order_files_pass() {
  return [](const fs::path& root, sample_loader::discovery::RootScope scope) {
    presets::sync_audio_order_files(
        root, [](const fs::path& folder, std::string_view key) { return commands::read_credit_field(folder, key); },
        scope);  // logs its own failures
    return sample_loader::sidecar::PassReport{};
  };
}

bool is_inside(const fs::path& folder, const fs::path& parent) {
  const fs::path f = normal_absolute(folder);
  const fs::path p = normal_absolute(parent);
  auto fi = f.begin();
  for (auto pi = p.begin(); pi != p.end(); ++pi) {
    if (pi->empty()) continue;  // trailing separator
    if (fi == f.end() || *fi != *pi) return false;
    ++fi;
  }
  return true;
}

namespace {

// Whether a folder holds at least one entry that is not a dot-entry (the root search's rule).
bool holds_visible_entries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() != '.') return true;
  }
  return false;
}

// A new user has no library folder yet: the factory library is seeded into a fresh one, so that
// the first start finds the user's own library (and not nothing) and plays out of the box.
// Returns true when the whole factory library was just copied into the user's folder.
bool seed_new_user_library(const LibraryPhaseInputs& inputs) {
  if (!inputs.factory_library || !inputs.candidates.user_audio_dir) return false;
  const fs::path& user = *inputs.candidates.user_audio_dir;
  std::error_code ec;
  if (fs::symlink_status(*inputs.factory_library, ec).type() != fs::file_type::directory) return false;
  if (holds_visible_entries(user)) return false;
  fs::create_directories(user, ec);
  if (ec) {
    core::log::warn("velmora", "Could not create the audio library {}: {}", sample_loader::sidecar::quoted(user), ec.message());
    return false;
  }
  core::log::info(kLibraryTarget, "[bundle-seed] new audio library at {}", sample_loader::sidecar::quoted(user));
  const auto summary = sample_loader::bundle_seed::seed_user_library(*inputs.factory_library, user);
  return summary.failed.empty() && !summary.copied.empty();
}

}  // namespace

LibraryPhase run_library_phase(const LibraryPhaseInputs& inputs) {
  LibraryPhase phase;
  const bool just_seeded = seed_new_user_library(inputs);
  auto root = sample_loader::audio_library::find_audio_dir(inputs.candidates);
  if (!root) {
    core::log::warn("velmora", "Could not find audio directory: {}", root.error());
    return phase;
  }
  phase.root = *root;
  phase.read_only = inputs.program_root && is_inside(*root, *inputs.program_root);

  // The seeding of the user's own library; a folder that was filled from the factory library a
  // moment ago has every item already, so its second walk is left out.
  const bool seeded_this_root = just_seeded && inputs.candidates.user_audio_dir && *root == *inputs.candidates.user_audio_dir;
  if (sample_loader::audio_library::audio_root_kind() == 0 && inputs.factory_library && !seeded_this_root) {
    sample_loader::bundle_seed::seed_user_library(*inputs.factory_library, *root);
  }

  core::log::info(kLibraryTarget, "Creating sample library with progressive loader");
  PhaseClock clock;

  if (phase.read_only) {
    core::log::info(kLibraryTarget,
                    "[discovery] {} is the factory library inside the program's folder: read-only, no sidecar passes "
                    "and no analysis",
                    sample_loader::sidecar::quoted(*root));
    const auto folders = sample_loader::discovery::find_instrument_sidecars(*root);
    auto registry = sample_loader::registry::build_registry_from_disk(*root, folders, false);
    if (registry.empty()) {
      core::log::warn(kLibraryTarget, "[discovery] no instrument.json sidecars under {}; no instruments will resolve",
                      sample_loader::sidecar::quoted(*root));
    }
    tone::TONE_INFO_TABLE.replace_all(std::move(registry));
    clock.step(library_entry::kRegistryLabel);
    phase.queue = new_queue(*root, inputs.tools_dir);
    clock.step(kAnalysisLabel);
  } else {
    // Copies that installs killed part way left behind are no part of the library.
    vfs::sweep_install_leftovers(*root, fs::file_time_type::clock::now());
    library_entry::LibraryScanOptions options;
    options.order_files_pass = inputs.order_files_pass;
    options.install = true;
    options.on_step = [&clock](std::string_view label) { clock.step(label); };
    const library_entry::LibraryScan scan = library_entry::scan_library(*root, options);

    phase.queue = new_queue(*root, inputs.tools_dir);
    const auto folders = absolute_folders(*root, scan.sidecar_folders);
    loading::fill_analysis_queue(*phase.queue, folders, loading::AnalysisFill::StartUp);
    drop_finished_release_jobs(*phase.queue);
    if (inputs.spawn_analysis) inputs.spawn_analysis(phase.queue);
    clock.step(kAnalysisLabel);
  }

  // The sample store and the two threads that fill it.
  auto library = std::make_shared<loading::SampleLibrary>();
  auto shared = std::make_shared<loading::LoaderShared>();
  auto [loader_tx, loader_rx] = core::unbounded<loading::LoadRequest>();
  clock.step(kSolfegeLabel);

  auto gap = loading::start_gap_fill(library);
  if (!gap) fatal_stop("Failed to spawn gap-fill thread", gap.error());
  gap->thread.detach();

  auto context = std::make_shared<loading::LoaderThreadContext>(
      loading::LoaderThreadContext{std::move(loader_rx), loader_tx, *root, library, shared, inputs.ram, {}, {}});
  auto loader = core::spawn_thread({"sample-loader", 0}, [context] { loading::sample_loader_thread(std::move(*context)); });
  if (!loader) fatal_stop("Failed to spawn sample loader thread", loader.error());
  loader->detach();

  if (core::log::enabled(core::log::Level::Info, "velmora")) {
    core::log::info("velmora", "Loaded {} samples (lazy mode)", samples_in_store(*library));
  }

  phase.source = loading::SampleSourceHandle{library, *root, loader_tx, shared, gap->requests};
  return phase;
}

void fill_second_location_analysis(loading::AnalysisQueue& queue, const fs::path& second_root,
                                   const std::vector<fs::path>& instrument_folders) {
  for (const auto& folder : instrument_folders) {
    const auto [loudness, release] = loading::folder_analysis_needs(folder);
    if (loudness) queue.push(folder, loading::AnalysisKind::Loudness);
    const bool trigger = triggered(folder);
    if (trigger || (release && !sample_loader::sample_metadata::numbered_folders_have_release_results(folder))) {
      queue.push(folder, loading::AnalysisKind::ReleaseAndDidod);
    }
  }
  std::vector<fs::path> walked;
  loading::walk_analysis_triggers(second_root, walked);
  for (const auto& folder : walked) {
    if (!sample_loader::sidecar_autogen::is_role_path(folder.lexically_relative(second_root))) continue;
    // Queued whether a pack backs the folder or not: serving it tells the player that the trigger
    // waits for the folder to be unpacked.
    queue.push(folder, loading::AnalysisKind::ReleaseAndDidod);
  }
}

SecondLocationScan scan_second_location(const std::shared_ptr<loading::AnalysisQueue>& queue,
                                        const fs::path& second_root, const fs::path& main_root,
                                        const LibraryPhaseInputs& inputs) {
  core::log::info(kLibraryTarget, "[audio-2nd] scanning 2nd audio location {}", sample_loader::sidecar::quoted(second_root));
  auto [tones, ids] = sample_loader::sidecar_autogen::collect_used_tones(main_root);

  library_entry::LibraryScanOptions options;
  options.second_location = true;
  options.extra_used_tones = std::move(tones);
  options.extra_used_ids = std::move(ids);
  options.order_files_pass = inputs.order_files_pass;
  options.install = true;
  const auto scan = library_entry::scan_library(second_root, options);

  std::vector<fs::path> folders;
  for (const auto& rel : sample_loader::discovery::find_instrument_sidecars(second_root)) {
    if (sample_loader::sidecar_autogen::is_role_path(rel)) folders.push_back(second_root / rel);
  }
  if (queue) {
    fill_second_location_analysis(*queue, second_root, folders);
    if (inputs.spawn_analysis) inputs.spawn_analysis(queue);
  }
  core::log::info(kLibraryTarget, "[audio-2nd] 2nd location: {} new + {} overriding an App Support copy",
                  scan.merged.added, scan.merged.replaced);
  return {scan.merged.added, scan.merged.replaced};
}

}  // namespace velmora::app
