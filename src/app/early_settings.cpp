/*
 * Turns two JSON settings files and the memory figures into start-up values and log lines. For
 * each file a read function loads the text under a size cap and hands it to a parse function that
 * touches no files, so the rules for odd values can be tested on plain strings. Bad input is not
 * an error here: an unusable value is dropped, replaced or clamped, and an unusable file gives
 * empty settings or the defaults. Audio device values reach the engine only when they are applied
 * afterwards.
 */
#include "app/early_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/audio_engine.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "vfs/quoted.hpp"

namespace velmora::app {

namespace {
constexpr std::string_view kDevicesTarget = "velmora::commands::devices";

// Through the one JSON reader, whose nesting limit keeps a hostile file from exhausting the stack:
// a file nested too deep is one that is not an object.
std::optional<nlohmann::json> parse_object(std::string_view text) {
  auto doc = core::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A power of two has a single bit set, so n & (n - 1) clears it to 0: 64 & 63 is 0, but 48 & 47 is
// 32. The lower bound also keeps out 0, which would pass the bit test.
bool is_allowed_buffer_size(std::uint64_t n) { return n >= 32 && n <= 1024 && (n & (n - 1)) == 0; }

// A JSON number as a 32-bit float; none when it lies beyond the float range (not finite).
std::optional<float> finite_float(const nlohmann::json& v) {
  const double d = v.get<double>();
  // The range is checked on the double, because converting a double beyond the float range to
  // float is undefined behaviour.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(d);
}

std::int8_t whole_clamped(const nlohmann::json& v) {
  const auto f = finite_float(v);
  if (!f) return 0;
  const float r = std::round(*f);  // halves away from zero
  // The clamp comes before the cast, since a float that does not fit an int8 has no defined
  // conversion: 300 becomes 50, and -7.5 rounds to -8.
  return static_cast<std::int8_t>(std::clamp(r, -50.0f, 50.0f));
}
}  // namespace

bool audio_diagnostics_on(const std::optional<std::string>& value) { return value && *value == "1"; }

// The two values are judged independently, so a bad buffer size does not cost the user a good
// device name.
AudioDeviceSettings parse_audio_device_settings(std::string_view text) {
  AudioDeviceSettings out;
  const auto doc = parse_object(text);
  if (!doc) return out;
  if (auto it = doc->find("modeSetup_audioOutputDevice"); it != doc->end() && it->is_string()) {
    const std::string name(core::trim(it->get_ref<const std::string&>()));
    if (!name.empty()) out.output_device = name;
  }
  if (auto it = doc->find("modeSetup_audioBufferSize"); it != doc->end()) {
    // A number written as 256.0 is floating-point to the JSON library and matches neither branch,
    // so it is ignored even though its value is allowed.
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (is_allowed_buffer_size(n)) out.buffer_size = static_cast<std::uint32_t>(n);
    } else if (it->is_number_integer()) {
      const auto n = it->get<std::int64_t>();
      // The sign is tested before the conversion to unsigned, which would wrap a negative number
      // to a huge one.
      if (n >= 0 && is_allowed_buffer_size(static_cast<std::uint64_t>(n))) out.buffer_size = static_cast<std::uint32_t>(n);
    }
  }
  return out;
}

AudioDeviceSettings read_audio_device_settings(const std::optional<std::filesystem::path>& data_root) {
  if (!data_root) {
    core::log::info(kDevicesTarget, "[audio-boot] no writable data dir — keeping default output device + buffer size");
    return {};
  }
  const auto path = *data_root / kMenuSettingsFile;
  auto text = core::read_file_capped(path, kMaxSettingsFileBytes);
  // A file over the size cap ends here too, with the same log line as a missing one.
  if (!text) {
    core::log::info(kDevicesTarget, "[audio-boot] no {} yet — keeping default output device + buffer size",
                    vfs::quoted_form(path));
    return {};
  }
  AudioDeviceSettings settings = parse_audio_device_settings(*text);
  if (settings.output_device)
    core::log::info(kDevicesTarget, "[audio-boot] preferred output device from settings: {}", *settings.output_device);
  if (settings.buffer_size)
    core::log::info(kDevicesTarget, "[audio-boot] buffer size from settings: {} samples", *settings.buffer_size);
  return settings;
}

void apply_audio_device_settings(const AudioDeviceSettings& settings) {
  if (settings.output_device) audio::set_output_device_pref(settings.output_device);
  if (settings.buffer_size) audio::set_buffer_size_pref(*settings.buffer_size);
  // The size is read back from the engine rather than from the settings, so the line shows the
  // size in force even when the file named none.
  core::log::info("velmora", "Using audio buffer size: {} samples", audio::buffer_size_pref());
}

ModelledStrings default_modelled_strings() { return voice_manager::kDefaultModelledStrings; }

std::optional<ModelledStrings> parse_modelled_strings(std::string_view text) {
  const auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  ModelledStrings out = default_modelled_strings();
  // The index ties a key to its entry, so kModelledStringsKeys and the engine's settings must keep
  // the same order. An entry that is missing, empty or not an object keeps its defaults.
  for (std::size_t i = 0; i < kModelledStringsKeys.size(); ++i) {
    const auto it = doc->find(std::string(kModelledStringsKeys[i]));
    if (it == doc->end() || !it->is_object() || it->empty()) continue;
    ModelledStringsValues& e = out[i];
    if (auto g = it->find("gain"); g != it->end() && g->is_number()) {
      const auto f = finite_float(*g);
      // A number too large for a float does not clamp to the limit and does not keep the entry's
      // default: gain falls to 0 and brightness to -10, whichever ensemble it is. A value that is
      // not a number leaves the default alone.
      e.gain = f ? std::clamp(*f, -24.0f, 24.0f) : 0.0f;
    }
    if (auto b = it->find("brightness"); b != it->end() && b->is_number()) {
      const auto f = finite_float(*b);
      e.brightness = f ? std::clamp(*f, -18.0f, 18.0f) : -10.0f;
    }
    if (auto l = it->find("loud"); l != it->end() && l->is_number()) e.loud = whole_clamped(*l);
    if (auto q = it->find("quiet"); q != it->end() && q->is_number()) e.quiet = whole_clamped(*q);
  }
  return out;
}

ModelledStrings read_modelled_strings(const std::optional<std::filesystem::path>& data_root) {
  if (!data_root) return default_modelled_strings();
  auto text = core::read_file_capped(*data_root / kModelledStringsFile, kMaxSettingsFileBytes);
  if (!text) return default_modelled_strings();
  return parse_modelled_strings(*text).value_or(default_modelled_strings());
}

std::string ram_report_line(RamPolicy policy, const SystemRam& ram) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  const double avail = static_cast<double>(ram.available) / kGiB;
  const double total = static_cast<double>(ram.total) / kGiB;
  switch (policy) {
    case RamPolicy::Force:
      return fmt::format("[ram] policy FORCED by {}=force: every instrument converts at load; RAM available {:.1f} GB of {:.1f} GB",
                         kRamPolicyVar, avail, total);
    case RamPolicy::Off:
      return fmt::format("[ram] policy OFF by {}=off: no instrument converts at load; RAM available {:.1f} GB of {:.1f} GB",
                         kRamPolicyVar, avail, total);
    // Leaves the switch for the return below it, which also ends the function for a value outside
    // the three cases.
    case RamPolicy::Auto: break;
  }
  return fmt::format("[ram] policy auto (set {}=force|off to override); RAM available {:.1f} GB of {:.1f} GB",
                     kRamPolicyVar, avail, total);
}

void log_ram_report() {
  const SystemRam ram = system_ram_bytes();
  const RamPolicy policy = ram_policy();
  constexpr std::string_view kTarget = "velmora::system_ram";
  if (core::log::enabled(core::log::Level::Info, kTarget)) core::log::info(kTarget, "{}", ram_report_line(policy, ram));
}

}  // namespace velmora::app
