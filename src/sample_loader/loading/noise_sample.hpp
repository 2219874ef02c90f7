#pragma once
// Recorded noise clips for the synthesiser's noise oscillator: the clip a preset asks for, decoded
// to mono at the output rate and cached (four entries, most recent first).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmora::sample_loader::loading {

inline constexpr std::string_view kNoiseTarget = "velmora::noise_sample";
inline constexpr std::uint64_t kMaxNoiseClipBytes = 15728640;  // 15 MiB
inline constexpr std::size_t kNoiseCacheEntries = 4;

struct NoiseSample {
  std::string name;
  std::shared_ptr<const std::vector<float>> samples;  ///< mono, at the rate it was loaded for
  std::uint8_t root_note = 48;
};
using NoiseHandle = std::shared_ptr<const NoiseSample>;

/// The noise keys of a synth preset.
struct NoiseSettings {
  std::string noise_sample;          ///< custom clip name; empty for none
  std::string noise_type = "white";  ///< "white" or "pink"
  bool noise_keytrack = false;
};

/// Where the voice engine keeps its current clip, behind the voice engine's lock.
struct NoiseSlot {
  std::shared_mutex* lock = nullptr;
  NoiseHandle* current = nullptr;
};

std::optional<std::string> noise_clip_name(const NoiseSettings& settings);

/// Root note of a clip name such as "060_C4_air" (48 when the name does not say).
std::uint8_t noise_root_note(std::string_view name);

/// The clip from `clip_folder` (the synth presets' "_samples" folder) at `rate` Hz; none when the
/// name is unusable, no file exists, or decoding fails (logged).
NoiseHandle load_noise_clip(const std::filesystem::path& clip_folder, const std::string& name, float rate);

/// Brings the slot in step with the preset; file work happens without the slot's lock.
void sync_noise_sample(NoiseSlot slot, const std::filesystem::path& clip_folder, const NoiseSettings& settings,
                       float output_rate);

std::vector<float> resample_linear(const std::vector<float>& values, float from, float to);
std::vector<float> strip_mp3_delay(std::vector<float> channel, bool on);
bool is_mp3_extension(std::string_view extension);

/// Empties the process-wide clip cache (tests).
void clear_noise_cache();

}  // namespace velmora::sample_loader::loading
