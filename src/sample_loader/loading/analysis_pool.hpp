#pragma once
// The analysis pool: workers that drain a queue of instrument folders, measuring loudness and
// timbre and running the release and loop finders as child processes (loop finder only when the
// user dropped a trigger file into the folder).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tone/tone_info.hpp"

namespace velmora::sample_loader::loading {

enum class AnalysisKind : std::uint8_t { Loudness = 0, Timbre = 1, ReleaseAndDidod = 2 };

struct AnalysisItem {
  std::filesystem::path folder;
  std::uint64_t sequence = 0;
  std::int32_t priority = 0;
  AnalysisKind kind = AnalysisKind::Loudness;
};

struct AnalysisQueue {
  std::filesystem::path library_root;
  std::optional<std::filesystem::path> release_finder;  ///< tailprobe
  std::optional<std::filesystem::path> loop_finder;     ///< cyclescout
  tone::ToneInfoTable* tones = &tone::TONE_INFO_TABLE;

  std::mutex mutex;
  std::vector<AnalysisItem> items;
  std::uint64_t next_sequence = 0;

  /// Adds an item unless one of the same kind for the same folder is still waiting; true when added.
  bool push(const std::filesystem::path& folder, AnalysisKind kind);
  /// The item with the smallest (priority, sequence), or none when empty.
  std::optional<AnalysisItem> take();
  std::size_t size();
};

enum class TriggerKind : std::uint8_t { AddDidod, Extend };

/// Lower-cased, without spaces, hyphens and underscores.
std::string normalize_trigger_name(std::string_view name);
std::vector<std::filesystem::path> list_add_didod_triggers(const std::filesystem::path& folder);
std::vector<std::filesystem::path> list_extend_triggers(const std::filesystem::path& folder);
bool find_add_didod_triggers(const std::filesystem::path& folder);
bool find_extend_triggers(const std::filesystem::path& folder);
/// Every folder below `root` (never through directory links) holding instrument.json and a trigger.
void walk_analysis_triggers(const std::filesystem::path& root, std::vector<std::filesystem::path>& out);

bool needs_loudness_gain(const std::filesystem::path& folder);
/// (needs loudness, needs release analysis).
std::pair<bool, bool> folder_analysis_needs(const std::filesystem::path& folder);
bool is_loop_sample_folder(const std::filesystem::path& folder);
/// The folder, then the folders below it (digit names first, in numeric order), never through links.
std::vector<std::filesystem::path> walk_loop_folders(const std::filesystem::path& folder);

/// Who fills a queue: start-up (every item kind, then the trigger walk of the root), the scan of
/// the second library location (no timbre items, with the walk) or an installation (loudness and
/// release-and-loops items of the installed folders, no walk).
enum class AnalysisFill : std::uint8_t { StartUp, SecondLocation, Installation };

/// Adds the start-up items of every instrument folder, then the trigger walk of the root.
void fill_analysis_queue(AnalysisQueue& queue, const std::vector<std::filesystem::path>& instrument_folders);
void fill_analysis_queue(AnalysisQueue& queue, const std::vector<std::filesystem::path>& instrument_folders,
                         AnalysisFill fill);

/// The tool next to the running executable (`exe_dir`); debug builds also look in the sibling
/// "release" and "debug" folders.
std::optional<std::filesystem::path> find_sidecar_tool(std::string_view name,
                                                       const std::optional<std::filesystem::path>& exe_dir = std::nullopt);

/// Runs the tool with "--user-folder <folder>" and `extra`; true on exit code 0.
bool run_sidecar_tool(const std::filesystem::path& tool, const std::filesystem::path& folder, std::string_view tool_name,
                      std::string_view label, const std::vector<std::string>& extra);

void consume_trigger(const std::filesystem::path& trigger);

/// Serves one release-and-loops item.
void serve_release_and_didod(AnalysisQueue& queue, const std::filesystem::path& folder);

/// Worker body: serves items until the queue is empty.
void analysis_worker(std::shared_ptr<AnalysisQueue> queue);

/// max(processors - 2, 1).
std::size_t analysis_worker_count(std::size_t processors);

/// Starts the workers (detached) over a filled queue; returns how many started.
std::size_t spawn_analysis_pool(std::shared_ptr<AnalysisQueue> queue, std::size_t processors = 0);

}  // namespace velmora::sample_loader::loading
