#pragma once
// The instrument.json side of the instrument commands: reading the reverb and gains an instrument
// stores, and writing the reverb object. Every read-modify-write holds the process-wide sidecar
// lock and replaces the file atomically.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include <nlohmann/json.hpp>

#include "tone/tone_info.hpp"

namespace velmora::commands {

/// The reverb as instrument.json stores it, read back with the documented defaults.
struct StoredReverb {
  float wet = 0.0f;
  float decay_secs = 1.1f;
  float brightness = 0.42f;
};
/// The reverb of a parsed document's `behavior.reverb` (defaults when absent or malformed).
StoredReverb stored_reverb(const nlohmann::json& document);

/// The mode a reverb change gives a tone, and the instrument-table fields it sets.
struct ReverbChoice {
  bool normal = false;  ///< "normal" (melody tone with wet above 0), else "releaseOnly"
  float damping = 0.0f;
  tone::ReleaseTailSize size = tone::ReleaseTailSize::Short;
};
ReverbChoice choose_reverb(bool melody_role, float wet, float decay_secs, float brightness);

/// Stores the choice in the tone's instrument-table record; false when the tone has none.
bool store_reverb_in_table(tone::ToneInfoTable& table, tone::Tone tone, const ReverbChoice& choice, float wet,
                           float decay_secs);

/// Rewrites `path` with behavior.reverb = {mode, decaySecs (1 decimal), wet, brightness (2
/// decimals)} and without behavior.releaseReverb. Refuses non-finite values before touching the
/// file. Errors: "read {}: {}", "parse {}: {}", "{} is not a JSON object", "behavior is not a JSON
/// object", "write {}: {}".
core::Result<void> write_sidecar_reverb(const std::filesystem::path& path, const ReverbChoice& choice, float wet,
                                        float decay_secs, float brightness);

/// The sidecar key of a gain slot ("main" → "gain", …, "mute" → "muteGain"); none for any other
/// text, "dyn2" included.
std::optional<std::string_view> gain_slot_key(std::string_view slot);
/// Index of a slot in the voice engine's seven factors (main, dyn1, dyn2, dyn3, dyn4, release,
/// mute).
std::optional<std::size_t> gain_slot_index(std::string_view slot);
/// The dB an instrument-table record stores for a slot (0 for an absent dyn gain).
float stored_slot_gain_db(const tone::ToneInfo& info, std::string_view slot);
/// 10^((c(db) - c(base)) / 20), c clamping to [-36, 36] and mapping non-finite values to 0.
float gain_slot_factor(float db, float base_db);

/// The melody role is the instrument's category "melody".
bool is_melody_role(const tone::ToneInfo& info);

}  // namespace velmora::commands
