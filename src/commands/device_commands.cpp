// The devices module's audio output commands.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/audio_engine.hpp"
#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "core/log.hpp"
#include "presets/preset_files.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
constexpr std::string_view kDevicesLog = "velmora::commands::devices";

std::string debug_form(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// Keeps a device choice in menu_settings.json, where start-up reads it before the first open. A
// choice that cannot be kept still holds for this run; the error ("<key> not saved for the next
// start: <reason>") is logged and becomes the command's answer, so the page can say so.
core::Result<void> remember_choice(const InvokeMessage& m, const CommandContext& ctx, std::string_view key, nlohmann::ordered_json value) {
  auto state = managed<AppState>(m, ctx);
  const std::optional<fs::path> data_root = state ? (*state)->services.app_data_root : std::nullopt;
  nlohmann::ordered_json change = nlohmann::ordered_json::object();
  change[std::string(key)] = std::move(value);
  if (auto r = presets::merge_settings_members(data_root, presets::SettingsFile::MenuSettings, change); !r) {
    std::string text = fmt::format("{} not saved for the next start: {}", key, r.error());
    core::log::warn(kDevicesLog, "{}", text);
    return core::err(std::move(text));
  }
  return {};
}

void get_audio_sample_rate(InvokeMessage& m, const CommandContext&) {
  m.responder.resolve_json(std::to_string(voice_manager::current_output_rate()));
}

void get_output_device(InvokeMessage& m, const CommandContext&) {
  auto name = audio::output_device_pref();
  if (!name) return m.responder.resolve_json("null");
  answer_ordered(m.responder, *name);
}

void set_output_device(InvokeMessage& m, const CommandContext& ctx) {
  auto name = opt_arg<std::string>(m, "name");
  if (!name) return m.responder.reject(name.error());
  std::optional<std::string> value = *name;
  if (value && value->empty()) value.reset();
  audio::set_output_device_pref(value);
  core::log::info(kDevicesLog, "Output device preference noted: {} (restart required for audio device)", debug_form(value));
  // No choice (the system default) removes the key.
  if (auto r = remember_choice(m, ctx, "modeSetup_audioOutputDevice", value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json()); !r)
    return m.responder.reject(r.error());
  m.responder.resolve_json("null");
}

// The device the output plays into: {"device": name or null, "noDevice": true when nothing but
// the silent null output (or no stream at all) is open, so the page can say no device was found}.
void get_audio_output_status(InvokeMessage& m, const CommandContext&) {
  const auto open = audio::open_output_device();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device"] = open ? nlohmann::ordered_json(*open) : nlohmann::ordered_json();
  out["noDevice"] = !open || *open == platform::audio_device::kNullDeviceName;
  answer_ordered(m.responder, out);
}

void list_output_devices(InvokeMessage& m, const CommandContext& ctx) {
  std::shared_ptr<platform::audio_device::Host> host;
  if (auto state = managed<AppState>(m, ctx); state && (*state)->audio_host) host = (*state)->audio_host;
  if (!host) host = platform::audio_device::system_host();
  answer_ordered(m.responder, nlohmann::ordered_json(audio::enumerate_output_devices(*host)));
}

void set_buffer_size(InvokeMessage& m, const CommandContext& ctx) {
  auto size = arg<std::uint32_t>(m, "bufferSize");
  if (!size) return m.responder.reject(size.error());
  if (!audio::set_buffer_size_pref(*size))
    return m.responder.reject(fmt::format("Invalid buffer size: {}. Must be one of [32, 64, 128, 256, 512, 1024]", *size));
  core::log::info(kDevicesLog, "Buffer size preference noted: {} (restart required for audio device)", *size);
  if (auto r = remember_choice(m, ctx, "modeSetup_audioBufferSize", *size); !r) return m.responder.reject(r.error());
  m.responder.resolve_json(std::to_string(*size));
}

void get_buffer_size(InvokeMessage& m, const CommandContext&) {
  m.responder.resolve_json(std::to_string(audio::buffer_size_pref()));
}

}  // namespace

void install_device_commands(CommandTable& table) {
  table.set("get_audio_sample_rate", get_audio_sample_rate);
  table.set("get_output_device", get_output_device);
  table.set("set_output_device", set_output_device);
  table.set("list_output_devices", list_output_devices);
  table.set("get_audio_output_status", get_audio_output_status);
  table.set("set_buffer_size", set_buffer_size);
  table.set("get_buffer_size", get_buffer_size);
}

}  // namespace velmora::commands
