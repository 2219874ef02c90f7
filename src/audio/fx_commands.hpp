#pragma once
// The effect host commands of the output-effects panel: routing, stream gains, bypass,
// parameters, spectrum and loudness (analysis), the meters and module gain calibration, and the
// impulse, amp-model and asset commands. Each takes its decoded arguments and answers a JSON value
// or an error text; the command table decodes the arguments and sends the answers.
//
// Getters the page polls (meters, spectrum, loudness, reverb info, amp gain, module gain) only try
// the host lock and answer `null` (the meters: the last vector) while the audio thread holds it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "fx/fx_host.hpp"

namespace velmora::audio::fx_host {

using Json = nlohmann::json;

// ---- routing, bypass, parameters, analysis ------------------------------------------------------
Json fx_get_routes(fx::FxShared& shared);
core::Result<Json> fx_set_route(fx::FxShared& shared, std::uint64_t stream, std::uint8_t route);
Json fx_get_stream_gains(fx::FxShared& shared);
core::Result<Json> fx_set_stream_gain(fx::FxShared& shared, std::uint64_t stream, float db);
/// Peaks of streams 0..3 and of the output since the previous call (read and zeroed; no lock).
Json fx_get_stream_meters();
Json fx_get_bypass_states(fx::FxShared& shared);
Json fx_set_bypass(fx::FxShared& shared, std::uint64_t module, bool bypassed);
Json fx_set_param(fx::FxShared& shared, const std::string& module, const std::string& param, float value);
Json fx_set_spectrum_enabled(fx::FxShared& shared, bool on);
Json fx_set_spectrum_smoothing(fx::FxShared& shared, bool on);
Json fx_get_spectrum(fx::FxShared& shared);
Json fx_get_lufs_short(fx::FxShared& shared);

// ---- meters and calibration -------------------------------------------------------------------
inline constexpr std::size_t kMeterValues = 85;
/// The 85-value meter vector (never null).
std::vector<float> fx_meter_vector(fx::FxShared& shared);
Json fx_get_meters(fx::FxShared& shared);
Json fx_get_module_output_gain_db(fx::FxShared& shared, std::uint64_t module);
Json fx_calibrate_module(fx::FxShared& shared, std::uint64_t module);
Json fx_clip_compensate(fx::FxShared& shared, std::uint64_t module);
Json fx_start_gain_capture(fx::FxShared& shared, std::uint64_t module);
Json fx_stop_gain_capture(fx::FxShared& shared, std::uint64_t module);
Json fx_cancel_gain_capture(fx::FxShared& shared, std::uint64_t module);

// ---- impulses, amp models, assets --------------------------------------------------------------
/// The largest impulse or model file accepted (bytes).
inline constexpr std::uint64_t kMaxEffectFileBytes = 256ull << 20;
/// Decodes an impulse file: a regular file (or pack member) under the size cap, decoding no more
/// than the longest impulse the chain keeps (`keep_seconds` of the file's rate).
core::Result<fx::IrSource> load_ir_file(const std::filesystem::path& path, double keep_seconds);

core::Result<Json> fx_load_ir(fx::FxShared& shared, const std::string& path);
Json fx_unload_ir(fx::FxShared& shared);
core::Result<Json> fx_load_reverb_ir(fx::FxShared& shared, const std::string& path);
Json fx_unload_reverb_ir(fx::FxShared& shared);
Json fx_get_reverb_ir_info(fx::FxShared& shared);
/// Loads an amp model (regular file under the size cap) with its gain staging; the calibration
/// cabinet is `audio/IR/cab/12inch.wav` of the resource root (the program's factory files), when
/// there is one.
core::Result<Json> fx_load_nam(fx::FxShared& shared, const std::string& path,
                               const std::optional<std::filesystem::path>& app_data);
Json fx_unload_nam(fx::FxShared& shared);
Json fx_get_nam_output_gain_db(fx::FxShared& shared);

/// Asset folders under the resource root (`app_data` none: every asset command answers null).
Json fx_resolve_asset(const std::optional<std::filesystem::path>& app_data, const std::string& kind,
                      const std::string& name);
Json fx_default_reverb_ir_path(const std::optional<std::filesystem::path>& app_data);
Json fx_default_cab_ir_path(const std::optional<std::filesystem::path>& app_data);
Json fx_default_nam_path(const std::optional<std::filesystem::path>& app_data);
Json fx_adjacent_path(const std::string& current, const std::vector<std::string>& extensions, std::int32_t delta);

/// The first matching file of a folder in byte order, or none.
std::optional<std::string> default_fx_asset_path(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& extensions);

}  // namespace velmora::audio::fx_host
