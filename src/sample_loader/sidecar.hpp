#pragma once
// instrument.json: the typed reader used by the registry, and the generic document helpers that
// every editor of the file shares (reading, the fixed written form, the process-wide write lock,
// the "behavior" object, one-value edits).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/result.hpp"

namespace velmora::sample_loader::sidecar {

namespace fs = std::filesystem;

/// Keys of the tone-code members (top level, and the hi/lo halves inside voicing.layerSplit).
inline constexpr std::string_view kToneKey = "rustTone";
inline constexpr std::string_view kHiToneKey = "hiRustTone";
inline constexpr std::string_view kLoToneKey = "loRustTone";
inline constexpr std::string_view kSidecarName = "instrument.json";
/// Largest sidecar or samples.json read whole (bytes).
inline constexpr std::uint64_t kMaxSidecarBytes = std::uint64_t{16} << 20;

struct MpeConfig {
  std::optional<bool> glide, slide, press, lift;
  std::optional<float> press_db;
  bool operator==(const MpeConfig&) const = default;
};

struct ReverbSetting {
  std::optional<std::string> mode, size;
  std::optional<float> decay_secs, wet, brightness;
  bool operator==(const ReverbSetting&) const = default;
};

/// Older reverb form: a word or a decay time in seconds.
using ReleaseReverbSetting = std::variant<std::string, float>;

struct SidecarBehavior {
  bool piano_family = false;
  bool tail_not_smooth = false;
  bool supports_pedal_down = false;
  bool uses_phrase_start_dyn1 = false;
  bool dyn1_staccato = false;
  std::optional<bool> suppress_release_on_chord_change;
  float gain = 0.0f;
  std::optional<float> gain1, gain2, gain3, gain4;
  std::optional<float> pan1, pan2, pan3, pan4;
  std::optional<std::uint16_t> layer_split_partner;
  std::optional<ReleaseReverbSetting> release_reverb;
  std::optional<ReverbSetting> reverb;
  std::optional<std::uint32_t> min_hold_ms_low;
  std::optional<std::uint32_t> min_hold_ms_high;
  float vary_tune_cents = 0.0f;
  float release_gain = 0.0f;
  float mute_gain = 0.0f;
  float brightness = 0.0f;
  std::optional<bool> swell;
  bool sustain_common_tones_on_chord_change = false;
  std::optional<float> bend_range_semis;
  std::optional<std::string> slide_style;
  MpeConfig mpe;
  std::optional<bool> hammer_ons;
  bool extend_didod = false;
  bool operator==(const SidecarBehavior&) const = default;
};

struct SidecarFile {
  std::uint16_t tone_code = 0;
  std::optional<std::string> type;
  SidecarBehavior behavior;
  bool operator==(const SidecarFile&) const = default;
};

/// The typed reader: object or array form at every record level, unknown keys skipped, known
/// keys twice rejected; the error is the reader's text with line and column.
core::Result<SidecarFile> parse_sidecar(std::string_view bytes);

// ---- generic documents ----

/// Parses a whole document (objects sorted by key, integer kinds kept).
core::Result<nlohmann::json> parse_document(std::string_view text);
/// The written form of every rewrite: pretty-printed, two-space indent, sorted keys, final "\n".
std::string document_bytes(const nlohmann::json& doc);
/// Reads a file whole (capped); the error carries the system text.
core::Result<std::string> read_whole(const fs::path& path);
/// Writes through a temporary file renamed over the old one.
core::Result<void> write_whole(const fs::path& path, std::string_view bytes);

/// The quoted debug form of a path in log lines and error texts.
std::string quoted(const fs::path& path);

/// A non-negative JSON integer as u64, else none.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);

/// The process-wide lock held by every read-modify-write of an instrument.json while the program
/// runs (commands, sample-count heal, analysis workers, heal passes).
extern std::timed_mutex SIDECAR_LOCK;

/// What every read-modify-write of an instrument.json holds, from before the read until after the
/// write: SIDECAR_LOCK, then the folder's cross-process lock (`core::FolderLock`), which the
/// analysis tools and the samples.json writers take as well, so that no process's edit is lost to
/// another's. Waits for both. A folder that cannot be opened is not locked (its file cannot be
/// read either). Never taken while this thread holds another lock of the same folder.
class InstrumentJsonLock {
 public:
  explicit InstrumentJsonLock(const fs::path& sidecar_file);
  /// The same, waiting at most `wait` for both together: none when another thread or program
  /// still holds them then.
  static std::optional<InstrumentJsonLock> take_within(const fs::path& sidecar_file, std::chrono::milliseconds wait);

 private:
  InstrumentJsonLock(std::unique_lock<std::timed_mutex> guard, std::optional<core::FolderLock> folder)
      : guard_(std::move(guard)), folder_(std::move(folder)) {}
  std::unique_lock<std::timed_mutex> guard_;
  std::optional<core::FolderLock> folder_;
};

/// Sets the "behavior" members `set` and removes those of `remove` in an instrument.json (the
/// object inserted when absent), for a thread that must not wait long (the main loop): the
/// read-modify-write runs under InstrumentJsonLock, taken within `core::kMainLoopLockWait`. While
/// the folder is held elsewhere the change is kept (folded into the file's other kept changes) and
/// done as soon as it is free, or at the next start when the program ends first
/// (`core::deferred_writes`), and the answer is "busy: the folder <folder> is locked by another
/// program; the change is kept and written as soon as it is free". Errors: "read {}: {}",
/// "parse {}: {}", "{} is not a JSON object", "behavior is not a JSON object", "write {}: {}".
core::Result<void> write_behavior_members(const fs::path& sidecar_file, const nlohmann::ordered_json& set,
                                          const std::vector<std::string>& remove);

/// Writes a whole sidecar (or samples.json) of a folder, holding the folder's cross-process lock
/// during the write: for writers that create or replace the file rather than edit it.
core::Result<void> write_whole_locked(const fs::path& path, std::string_view bytes);

/// The "behavior" object of a document, inserted empty when absent; none when the document is
/// not an object or "behavior" holds something else.
nlohmann::json* behavior_object_mut(nlohmann::json& doc);

/// Sets behavior.<key> to `value` rounded to one decimal (halves away from zero; non-finite:
/// null) through write_behavior_members (main loop). Errors: "read {}: {}", "parse {}: {}", "{} is not a JSON object",
/// "behavior is not a JSON object", "write {}: {}".
core::Result<void> write_sidecar_behavior_value(const fs::path& path, std::string_view key, float value);

/// What one library pass changed: the files it wrote or moved, and the warnings it logged.
struct PassReport {
  std::vector<fs::path> changed;
  std::vector<std::string> warnings;
  void merge(PassReport other);
};

/// Logs `text` at warning level under `target` and records it in the report.
void report_warning(PassReport* report, std::string_view target, std::string text);

}  // namespace velmora::sample_loader::sidecar
