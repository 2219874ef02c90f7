#pragma once
// The library as a whole: the ordered start-up passes over one root (generation, self-heal,
// registry) behind one entry, the per-pass functions the start-up phase times, and the listing of
// installed instruments with their raw sidecars.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tone/tone_info.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::library_entry {

namespace fs = std::filesystem;
using sidecar::PassReport;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader";

/// One start-up pass over a library root, with the label its timing line carries.
struct LibraryPass {
  std::string_view label;
  PassReport (*pass)(const fs::path& root, discovery::RootScope scope);
  /// The pass over the root; `scope` limits which folders under the root it walks.
  PassReport run(const fs::path& root, discovery::RootScope scope = discovery::RootScope::AllFolders) const {
    return pass(root, scope);
  }
};

/// The generation pass (`ensure_instrument_sidecars` over the whole root) and its label.
PassReport run_sidecar_generation(const fs::path& root);
/// The self-heal passes in start-up order, from the pack names to the library paths (the
/// order-file pass belongs to the presets module and is passed in by the caller).
std::span<const LibraryPass> heal_passes();

struct LibraryScanOptions {
  /// The factory library to seed missing instruments from first (only for the user's own library,
  /// root kind 0); none: no seeding. Seeding is not reported through `on_step`.
  std::optional<fs::path> factory_library;
  /// Second library location: generation only under chords/melody/bass, codes and ids of the
  /// main library kept free, registry folders absolute and only role folders registered. The heal
  /// passes still visit every instrument folder (library paths relative to the second root).
  bool second_location = false;
  std::set<std::uint64_t> extra_used_tones;
  std::set<std::string> extra_used_ids;
  /// Runs after the library-path pass (the "_order.txt" self-heal), when given; it is handed the
  /// same scope as the heal passes.
  std::function<PassReport(const fs::path&, discovery::RootScope)> order_files_pass;
  /// Called after each step with its label (for the start-up timing lines).
  std::function<void(std::string_view label)> on_step;
  /// Installs the registry in the process-wide ToneInfo table: replaces it as a whole, or merges
  /// into it for the second location.
  bool install = false;
};

struct LibraryInstrument {
  fs::path folder;  ///< relative to the root (absolute for the second location)
  std::uint16_t tone_code = 0;
  tone::Tone tone;
  tone::InstrumentType kind = tone::InstrumentType::Unknown;
  std::string category;
  bool operator==(const LibraryInstrument&) const = default;
};

struct LibraryScan {
  std::vector<LibraryInstrument> instruments;  ///< sorted by folder
  tone::ToneInfoMap registry;
  std::vector<fs::path> changed;      ///< files written or moved by generation and heal passes
  std::vector<std::string> warnings;  ///< every warning logged on the way
  tone::MergeCounts merged;      ///< when installed as a second location
  std::vector<fs::path> seeded;       ///< items copied from the factory library (relative paths)
  /// The folders holding an instrument.json that the registry was read from, relative to the root
  /// (`discovery::find_instrument_sidecars` order; role folders only for a second location).
  std::vector<fs::path> sidecar_folders;
};

inline constexpr std::string_view kGenerationLabel = "ensure_instrument_sidecars (recursive walk + autogen)";
inline constexpr std::string_view kOrderFilesLabel = "sync_audio_order_files (_order.txt self-heal)";
inline constexpr std::string_view kRegistryLabel = "build_registry_from_disk (read all instrument.json)";

/// The start-up timing line of one library step: "[boot]   library: {:>5}ms (+{}ms) {}" with the
/// whole milliseconds since the phase clock started and of the step (negative values count as 0).
std::string library_checkpoint_line(std::int64_t since_start_ms, std::int64_t step_ms, std::string_view label);

/// Seeding (when asked), generation, the heal passes and the registry over one root, in start-up
/// order. The second location's caller passes the main library's codes and ids
/// (`sidecar_autogen::collect_used_tones`) as the extra used values.
LibraryScan scan_library(const fs::path& root, const LibraryScanOptions& options = {});

// ---- listing ----

struct InstrumentEntry {
  std::string category;
  nlohmann::json sidecar;
  std::uint16_t tone = 0;  ///< the tone-code member when it is an integer 0..65535, else 0
  bool operator==(const InstrumentEntry&) const = default;
};

std::vector<InstrumentEntry> read_instrument_entry(const fs::path& root, const std::vector<fs::path>& folders);
/// Main-library entries not hidden by a second-location entry of the same tone, then the second
/// location's role-folder entries.
std::vector<InstrumentEntry> list_library_instruments(const std::optional<fs::path>& main_root,
                                                      const std::optional<fs::path>& second_root);

/// The root joined with the tone's folder (an absolute folder replaces the root); none without a record.
std::optional<fs::path> tone_folder_path(const fs::path& root, tone::Tone tone,
                                         const tone::ToneInfoTable& table = tone::TONE_INFO_TABLE);

}  // namespace velmora::sample_loader::library_entry
