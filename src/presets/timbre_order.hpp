#pragma once
// Timbre order of the instruments of a synthesised chords category: by brightness band from the
// lowest, then by pluckiness from the highest, then by lowercase name. Folders without a current
// timbre block are measured first on "timbre-pass" workers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::presets {

/// The values kept for one entry; only brightness and pluckiness take part in the order.
struct TimbreRecord {
  float brightness = 0, pluckiness = 0, centroid_ratio = 0, hf_ratio = 0, attack_ms = 0, decay_db = 0;
  std::uint32_t samples = 0;
};

using TimbreMap = std::unordered_map<std::string, TimbreRecord>;

/// 0 below 30, 1 in [30, 43), 2 in [43, 63), 3 from 63; 0 for NaN.
int timbre_band(float brightness);

/// Whether `a` comes before `b`; both must be in `map`.
bool timbre_order_less(const TimbreMap& map, const std::string& a, const std::string& b);

/// The usable timbre block of `folder`/instrument.json; none when unreadable or unusable.
std::optional<TimbreRecord> read_timbre_record(const std::filesystem::path& folder);

/// How many workers measure `pending` folders on a machine reporting `processors` (0: unknown).
unsigned timbre_worker_count(unsigned processors, std::size_t pending);

/// Measures the entries of `category` that still need it, then answers the names that have a
/// usable block, in timbre order. Blocks until its workers have ended. A worker that cannot be
/// started leaves its share to the calling thread.
std::vector<std::string> timbre_order(const std::filesystem::path& category, const std::vector<std::string>& names);

}  // namespace velmora::presets
