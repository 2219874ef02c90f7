/*
 * Installs instrument packs, mends links to external samples and reports on the state of the
 * library. An installation moves the pack's folders into place, refreshes the library on disk, and
 * only then rebuilds the registry from it and queues the background analysis. The other commands
 * work on single instruments or on the library root and count samples through the same
 * `report_json` form. Handlers that take arguments decode them before they look up the application
 * state, and the first failure rejects the call.
 */
#include "commands/content_commands.hpp"

#include <mutex>

#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/credit_file.hpp"
#include "commands/invoke_handler.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "presets/library_order.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/registry.hpp"
#include "sample_loader/sidecar_autogen.hpp"
#include "tone/tone.hpp"
#include "tone/tone_info.hpp"
#include "vfs/access.hpp"
#include "vfs/content_manifest.hpp"
#include "vfs/install.hpp"
#include "vfs/path_map.hpp"
#include "vfs/quoted.hpp"
#include "vfs/relink.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
namespace loading = sample_loader::loading;
constexpr std::string_view kLoaderLog = "velmora::sample_loader";

// One install at a time over the library.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}


// The library passes an installation runs, in their fixed order, on the library root.
void refresh_library(const fs::path& root) {
  // Cleared before the passes, so that they do not work from pack lookups made before the folders
  // changed.
  vfs::clear_pack_folder_cache();
  (void)sample_loader::sidecar_autogen::ensure_sidecars_fresh(root);
  // The result of each pass is dropped on purpose: one that fails does not keep the later ones
  // from running, nor does it fail the installation.
  for (const auto& pass : sample_loader::library_entry::heal_passes()) (void)pass.run(root);
  presets::sync_audio_order_files(root, [](const fs::path& folder, std::string_view key) {
    return read_credit_field(folder, key);
  });
}

nlohmann::ordered_json report_json(const std::optional<sample_loader::instrument_samples::SampleReport>& r) {
  // None becomes JSON null, so the page gets a value in either case.
  if (!r) return nullptr;
  return nlohmann::ordered_json{{"name", r->name}, {"expected", r->expected}, {"resolved", r->resolved}, {"external", r->external}};
}

// Runs the whole installation and returns the answer for the page. The missing-library and
// missing-loader errors come before the lock and before the pack is read, so they leave the disk
// untouched. A plan may need no transfer; the refresh, the registry update and the result check
// still run then.
core::Result<nlohmann::ordered_json> install_into_library(const fs::path& pack, AppState& app) {
  auto root = app.find_audio_dir();
  if (!root) return core::err(fmt::format("the audio library could not be found: {}", root.error()));
  if (!app.loader) return core::err("audio library not ready");
  // Held until the function returns, so that taking back a failed install is also finished before
  // the next one plans against the same folders.
  std::lock_guard lock(install_mutex());
  vfs::InstallContext ctx{*root, [](const fs::path& f) { return sample_loader::discovery::folder_has_audio(f); }};
  auto plan = vfs::build_install_plan(pack, ctx);
  if (!plan) return core::err(plan.error());
  // Stays empty when the plan moves nothing; the analysis loop below then has no folders to visit.
  vfs::TransferOutcome moved;
  if (plan->transfer) {
    auto t = vfs::transfer_install(*plan);
    if (!t) return core::err(t.error());
    moved = std::move(*t);
  }
  core::log::info(kLoaderLog, "[install] adopting {} new folder(s) under {}", moved.new_folders.size(), vfs::quoted_form(*root));
  // Must come before the search for sidecars: the refresh brings them up to date, and the registry
  // is built from the ones found on disk.
  refresh_library(*root);
  const auto folders = sample_loader::discovery::find_instrument_sidecars(*root);
  auto registry = sample_loader::registry::build_registry_from_disk(*root, folders, false);
  const std::size_t added = tone::TONE_INFO_TABLE.add_missing(std::move(registry));
  if (app.analysis_queue) {
    for (const auto& f : moved.new_folders) {
      // The trigger searches are skipped for a folder that belongs to a pack. For a loose folder,
      // finding either kind of trigger is enough.
      const bool trigger = !vfs::pack_for_folder(f) && (loading::find_add_didod_triggers(f) || loading::find_extend_triggers(f));
      const auto [loud, release] = loading::folder_analysis_needs(f);
      if (loud) app.analysis_queue->push(f, loading::AnalysisKind::Loudness);
      // Triggers and release needs share one job. With `loud`, `trigger` and `release` all true,
      // the folder is queued twice: once for loudness and once for this kind.
      if (trigger || release) app.analysis_queue->push(f, loading::AnalysisKind::ReleaseAndDidod);
    }
    // Started after the pushes, so that the jobs of this installation are already waiting in the
    // queue.
    loading::spawn_analysis_pool(app.analysis_queue);
  }
  core::log::info(kLoaderLog, "[install] {} instrument(s) added to the live registry", added);
  // The second argument is true only when this run had a transfer and it moved something; a plan
  // without one always passes false.
  auto result = vfs::install_result(*plan, plan->transfer && moved.moved);
  // Without a transfer an error is only passed on, because this run placed nothing that could be
  // taken back.
  if (!result && plan->transfer) {
    // What this install placed does not make a usable instrument: it is taken back, so that no
    // half-installed folder stays in the library.
    core::log::warn(kLoaderLog, "[install] taking back {}: {}", vfs::quoted_form(plan->dest), result.error());
    vfs::undo_transfer(moved);
    // The first refresh ran with the new folders in place, so the passes run again to bring the
    // library's files in line with what is left. `result` still holds the error and is returned.
    refresh_library(*root);
  }
  return result;
}

}  // namespace

void install_content_commands(CommandTable& table) {
  table.set("install_velmora_pack", [](InvokeMessage& m, const CommandContext& ctx) {
    auto path = arg<std::string>(m, "path");
    if (!path) return m.responder.reject(path.error());
    auto app = managed<AppState>(m, ctx);
    if (!app) return m.responder.reject(app.error());
    auto r = install_into_library(*path, **app);
    if (!r) return m.responder.reject(r.error());
    answer_ordered(m.responder, *r);
  });

  table.set("relink_external_samples", [](InvokeMessage& m, const CommandContext& ctx) {
    auto tone = arg<std::uint16_t>(m, "tone");
    if (!tone) return m.responder.reject(tone.error());
    auto search = arg<std::string>(m, "searchRoot");
    if (!search) return m.responder.reject(search.error());
    auto update_others = arg<bool>(m, "updateOthers");
    if (!update_others) return m.responder.reject(update_others.error());
    auto app = managed<AppState>(m, ctx);
    if (!app) return m.responder.reject(app.error());
    const AppState& a = **app;
    auto folder = sample_loader::audio_library::tone_code_folder_path(*tone, a.services.audio_dirs);
    // An unknown instrument is a normal answer with its `error` field filled, not a rejection. It
    // carries the same four keys as the answer at the end, so the page can read both alike.
    if (!folder) {
      return answer_ordered(m.responder, {{"relinked", 0}, {"healedOthers", 0}, {"error", "instrument not found"}, {"report", nullptr}});
    }
    // Left empty when other instruments are not to be updated, which differs from a list without
    // entries. With `updateOthers` set, the list can still lack the main root if the search for it
    // fails.
    std::optional<std::vector<fs::path>> roots;
    if (*update_others) {
      roots.emplace();
      if (auto r = a.find_audio_dir()) roots->push_back(*r);
      if (auto second = a.services.second_location ? a.services.second_location() : std::nullopt) {
        bool dup = false;
        // When the second location is the same folder as the main root, it is not added, so its
        // instruments are not visited twice.
        for (const auto& r : *roots) dup = dup || vfs::paths_equal(r.string(), second->string());
        if (!dup) roots->push_back(*second);
      }
    }
    vfs::RelinkHooks hooks;
    hooks.sample_folders = [](const fs::path& i) { return sample_loader::instrument_samples::list_sample_folders(i); };
    hooks.instrument_folders = [](const fs::path& root) {
      std::vector<fs::path> out;
      // The search yields paths relative to the root, so they are joined to it here: "/lib" and
      // "Piano" give "/lib/Piano".
      for (const auto& rel : sample_loader::discovery::find_instrument_sidecars(root)) out.push_back(root / rel);
      return out;
    };
    auto r = vfs::relink_samples_under(*folder, *search, roots, hooks);
    // Counted after the relinking, so that the report shows the samples as they are now, even when
    // `r` carries an error.
    auto report = sample_loader::instrument_samples::sync_sample_count(*folder);
    nlohmann::ordered_json out{{"relinked", r.relinked}, {"healedOthers", r.healed_others}};
    // Both branches are wrapped in the JSON type because the conditional operator needs a common
    // type. The key is written in either case, with null for no error.
    out["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    out["report"] = report_json(report);
    answer_ordered(m.responder, out);
  });

  table.set("get_audio_root_status", [](InvokeMessage& m, const CommandContext& ctx) {
    auto app = managed<AppState>(m, ctx);
    if (!app) return m.responder.reject(app.error());
    const AppState& a = **app;
    std::uint8_t kind = sample_loader::audio_library::audio_root_kind();
    // At 255 the library search is run and its result ignored, then the kind is read again. The
    // search must come first, since the second read relies on what it leaves behind. A kind other
    // than 1 gives `fallback` false.
    if (kind == 255) {
      (void)a.find_audio_dir();
      kind = sample_loader::audio_library::audio_root_kind();
    }
    bool seen = false;
    if (a.services.app_data_root) {
      std::error_code ec;
      // The marker's contents do not matter, only that the entry exists. The link itself is
      // examined, so a symbolic link with a missing target still counts as seen.
      seen = fs::exists(fs::symlink_status(*a.services.app_data_root / "audio_library_seen", ec));
    }
    answer_ordered(m.responder, {{"fallback", kind == 1},
                                 {"seenUserLibraryBefore", seen},
                                 {"path", path_text(a.services.audio_dirs.user_audio_dir.value_or(fs::path()))}});
  });

  table.set("get_sample_report", [](InvokeMessage& m, const CommandContext& ctx) {
    auto code = arg<std::uint16_t>(m, "tone");
    if (!code) return m.responder.reject(code.error());
    auto app = managed<AppState>(m, ctx);
    if (!app) return m.responder.reject(app.error());
    const AppState& a = **app;
    // An unknown tone, a library that is not found and factory content all answer null instead of
    // an error, so the page can ask about any tone without handling a rejection for these cases.
    auto info = tone::TONE_INFO_TABLE.clone(tone::tone_from_code(*code));
    if (!info) return m.responder.resolve_json("null");
    auto root = a.find_audio_dir();
    if (!root) return m.responder.resolve_json("null");
    const std::string folder_text = info->folder;
    // The factory library beside the program; the bookkeeping of content updates lies in the
    // writable data root.
    std::optional<fs::path> data_audio;
    if (a.services.resource_root) data_audio = *a.services.resource_root / "audio";
    if (vfs::is_factory_content(folder_text, data_audio, vfs::read_factory_items(a.services.app_data_root)))
      return m.responder.resolve_json("null");
    // `folder_text` is normally joined below the root; an absolute path would replace the root, by
    // the rule of the path operator.
    answer_ordered(m.responder, report_json(sample_loader::instrument_samples::sync_sample_count(*root / folder_text)));
  });
}

}  // namespace velmora::commands
