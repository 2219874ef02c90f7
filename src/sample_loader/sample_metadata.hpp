#pragma once
// Per-folder sample metadata: samples.json (with the trailing-comma repair), the older
// didod.json / releases.json, a process-wide cache valid while samples.json keeps its stamp, and
// per-sample lookups by case-insensitive name. All reads go through the pack-aware file layer.
// Every function may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::sample_loader::sample_metadata {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader::attach";
/// The MP3 decoder delay (frames) that positions analysed on an MP3 file include.
inline constexpr std::uint64_t kMp3Delay = 1105;
inline constexpr std::size_t kMaxLoopDips = 6;

enum class CrossfadeShape { Linear, EqualPower };

struct SampleEdit {
  std::optional<std::uint32_t> start_trim, loop_start, loop_end, loop_crossfade;
  CrossfadeShape loop_crossfade_shape = CrossfadeShape::Linear;
  std::optional<std::uint32_t> release_point, end_trim;
  std::optional<float> note_gain_correction;
  std::optional<std::int32_t> tune_cents;
  std::optional<std::uint32_t> hammer_start;
  std::optional<float> loop_decay_db, loop_lpf_hz;
  std::optional<std::vector<std::pair<float, float>>> loop_dips;
  std::optional<std::uint64_t> calc_delay;
  bool operator==(const SampleEdit&) const = default;
};

struct FolderSampleMeta {
  /// Key: sample name lower-cased in ASCII.
  std::map<std::string, SampleEdit> entries;
  std::uint64_t calc_delay = kMp3Delay;
  bool skip_folder = false;
  bool fade = false;
};

using SharedMeta = std::shared_ptr<const FolderSampleMeta>;

/// The advisory lock that every read-modify-write of a folder's samples.json holds (the analysis
/// tools take the same one): an exclusive flock(2) on the folder's directory, which stays the same
/// object while samples.json is replaced by atomic renames. Waits until the lock is free; an
/// object that failed to open the folder holds nothing (`held()` is false).
class SamplesJsonLock {
 public:
  explicit SamplesJsonLock(const fs::path& folder);
  ~SamplesJsonLock();
  SamplesJsonLock(const SamplesJsonLock&) = delete;
  SamplesJsonLock& operator=(const SamplesJsonLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Keeps everything but a comma followed, outside strings, only by white space and "]" or "}".
std::string strip_trailing_commas(std::string_view text);

/// samples.json of the folder, or none when it cannot be read. A file that only parses after the
/// trailing-comma repair is used repaired and rewritten on disk, except when a pack backs the
/// folder or its invalid UTF-8 had to be replaced (then it is left as it is). The rewrite holds the
/// folder's SamplesJsonLock and happens only when the file is still the one that was read.
std::optional<FolderSampleMeta> read_folder_samples_json(const fs::path& folder);
/// Whether a folder's samples.json holds release-analysis results: it marks the folder as skipped,
/// or one of its entries carries a start trim, a release point or an end trim.
bool has_release_results(const FolderSampleMeta& meta);
/// For an instrument folder whose samples all sit in numbered sub-folders ("1", "2", … — string
/// and fret folders): true when every numbered sub-folder that holds samples has release results
/// in its own samples.json, which is where the release finder writes them (the instrument's own
/// samples.json stays empty). False for a folder with samples of its own, without numbered sample
/// folders, or with one of them still unanalysed. Links to folders are never followed.
bool numbered_folders_have_release_results(const fs::path& folder);
/// didod.json loop pairs and releases.json points of the folder; never fails.
FolderSampleMeta read_point_sidecars(const fs::path& folder);
/// The cached metadata of the folder (re-read when samples.json changes stamp); never fails.
SharedMeta load_folder_sample_meta(const fs::path& folder);

const SampleEdit* find_sample_meta(const FolderSampleMeta& meta, std::string_view name);
/// The record with its positions moved to the file's kind (MP3 or not); none when absent.
std::optional<SampleEdit> sample_meta_for_file(const FolderSampleMeta& meta, std::string_view name,
                                               const fs::path& file);
/// At most six (a, b) pairs of positive finite floats from a loop_dips array.
std::vector<std::pair<float, float>> json_number_pairs(const nlohmann::json& array);

struct RmsEnvelope {
  std::vector<float> blocks;
  float first = 0.0f;
};
/// 50 ms block RMS of a mono (empty right) or stereo-mixed signal.
RmsEnvelope rms_envelope(std::span<const float> left, std::span<const float> right, std::uint32_t sample_rate);

}  // namespace velmora::sample_loader::sample_metadata
