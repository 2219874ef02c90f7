#pragma once
// What start-up reads before any device opens: the audio diagnostics switch, the preferred output
// device and buffer size from menu_settings.json, the modelled-strings settings, and the memory
// policy report line. Main thread, at start-up.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/memory_policy.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::app {

inline constexpr std::string_view kAudioDiagnosticsVar = "VELMORA_AUDIO_DIAGNOSTICS";
inline constexpr std::string_view kMenuSettingsFile = "menu_settings.json";
inline constexpr std::string_view kModelledStringsFile = "modelled-strings.json";
inline constexpr std::uint32_t kDefaultBufferSize = 256;
/// Largest settings file read at start-up; a larger one counts as unreadable.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 4u << 20;

/// True only for the exact one-character value "1".
bool audio_diagnostics_on(const std::optional<std::string>& value);

/// The two audio-device values of menu_settings.json that start-up takes (each none when absent
/// or unusable).
struct AudioDeviceSettings {
  std::optional<std::string> output_device;  ///< trimmed, non-empty
  std::optional<std::uint32_t> buffer_size;  ///< a power of two from 32 to 1024
};

/// The settings file's text: none of the two values for text that is not JSON or not an object.
AudioDeviceSettings parse_audio_device_settings(std::string_view text);

/// Reads `data_root`/menu_settings.json with the start-up log lines ("[audio-boot] …").
AudioDeviceSettings read_audio_device_settings(const std::optional<std::filesystem::path>& data_root);

/// Stores what the settings gave in the audio engine's preferences for the next open and logs
/// "Using audio buffer size: {} samples".
void apply_audio_device_settings(const AudioDeviceSettings& settings);

/// One ensemble of the modelled strings, and the six of them in key order, as the voice engine
/// keeps them.
using ModelledStringsValues = voice_manager::ModelledStringsEntry;
using ModelledStrings = voice_manager::ModelledStringsSettings;

inline constexpr std::array<std::string_view, 6> kModelledStringsKeys = {
    "chamber", "chamber (SATB)", "orchestra", "orchestra (SATB)", "soloist (chamber)", "soloist (orch)"};

/// The engine's starting values, in key order.
ModelledStrings default_modelled_strings();

/// The file's text read over the defaults; none (keep the defaults) for text that is not JSON or
/// whose top level is not an object.
std::optional<ModelledStrings> parse_modelled_strings(std::string_view text);

/// `data_root`/modelled-strings.json read over the defaults (defaults when missing or malformed).
ModelledStrings read_modelled_strings(const std::optional<std::filesystem::path>& data_root);

/// The "[ram] policy …" line for a policy and the memory figures.
std::string ram_report_line(RamPolicy policy, const SystemRam& ram);

/// Logs the memory report under `velmora::system_ram` (the figures and the policy are read either
/// way).
void log_ram_report();

}  // namespace velmora::app
