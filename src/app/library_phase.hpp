#pragma once
// The library phase of start-up: the library root, seeding of the factory instruments into the
// user's library, the timed generation and self-heal passes, the registry installed as the
// ToneInfo table, the analysis hand-off, then the sample store with its "gap-fill" and
// "sample-loader" threads. Also the scan of the second library location, which prepares that
// folder the same way and merges its instruments into the table.
//
// The factory library inside the program's folder is read-only to the program: when the root is
// that folder, the passes and the analysis (which rewrite sidecars and write analysis results)
// are skipped and only the registry is read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "sample_loader/audio_library.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/loading/analysis_pool.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_store.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::app {

namespace fs = std::filesystem;

inline constexpr std::string_view kLibraryTarget = "velmora::sample_loader";
inline constexpr std::string_view kAnalysisLabel = "analysis pool: walk + enqueue + workers spawned";
inline constexpr std::string_view kSolfegeLabel = "solfege: lazy (loads on first use)";

struct LibraryPhaseInputs {
  sample_loader::audio_library::AudioDirCandidates candidates;
  /// The program's own folder; a root inside it is the read-only factory library.
  std::optional<fs::path> program_root;
  /// The factory library seeded from when the root is the user's own library (root kind 0).
  std::optional<fs::path> factory_library;
  /// The "_order.txt" self-heal pass, when the presets module provides one; the scope limits the
  /// folders it walks (the role folders for the second location).
  std::function<sample_loader::sidecar::PassReport(const fs::path&, sample_loader::discovery::RootScope)>
      order_files_pass;
  /// Folder the analysis tools are looked for in (none: the running program's folder).
  std::optional<fs::path> tools_dir;
  sample_loader::loading::RamEnvironment ram;
  /// Starts the analysis workers over the filled queue (tests replace it).
  std::function<void(std::shared_ptr<sample_loader::loading::AnalysisQueue>)> spawn_analysis =
      [](std::shared_ptr<sample_loader::loading::AnalysisQueue> q) { sample_loader::loading::spawn_analysis_pool(std::move(q)); };
};

struct LibraryPhase {
  std::optional<fs::path> root;
  bool read_only = false;  ///< the root is the factory library inside the program's folder
  std::shared_ptr<sample_loader::loading::AnalysisQueue> queue;
  /// The store, its channels and shared loader state; none without a root.
  std::optional<sample_loader::loading::SampleSourceHandle> source;
};

/// The menu-order pass of the library start-up passes and the second location's scan: the
/// "_order.txt" files of the root, with each new entry's description read from the instrument's
/// credits file ("_credit.txt"), as the pack installation does.
std::function<sample_loader::sidecar::PassReport(const fs::path&, sample_loader::discovery::RootScope)>
library_order_files_pass();

/// Whether `folder` lies inside `parent` (both made absolute and normal; no disk access).
bool is_inside(const fs::path& folder, const fs::path& parent);

/// The whole phase on the calling thread. Without a root it logs "Could not find audio directory:
/// {}" and returns an empty phase. A thread that cannot start stops the program (status 101).
LibraryPhase run_library_phase(const LibraryPhaseInputs& inputs);

/// Analysis jobs of the second location: loudness and release-and-loop jobs of its role folders
/// (a loop trigger counts only where no pack backs the folder), then a release-and-loop job for
/// every folder of the trigger walk of the second root that lies in a role folder, packed or not.
void fill_second_location_analysis(sample_loader::loading::AnalysisQueue& queue, const fs::path& second_root,
                                   const std::vector<fs::path>& instrument_folders);

struct SecondLocationScan {
  std::size_t added = 0;
  std::size_t overriding = 0;
};

/// Prepares the second location and merges it into the ToneInfo table; queues its analysis jobs
/// and starts workers for them. Generation, the registry and the jobs keep to its role folders
/// (chords, melody, bass); the heal passes visit every instrument folder of it. Any thread (the
/// caller keeps it off the window's event loop).
SecondLocationScan scan_second_location(const std::shared_ptr<sample_loader::loading::AnalysisQueue>& queue,
                                        const fs::path& second_root, const fs::path& main_root,
                                        const LibraryPhaseInputs& inputs);

}  // namespace velmora::app
