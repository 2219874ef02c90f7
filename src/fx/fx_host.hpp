#pragma once
// The effect host: the one `FxChain` behind the lock that the audio callback holds for both stages
// of a block, and the operations the effects commands and the audio engine perform on it.
//
// Locking rules: every operation here takes `FxShared::mutex` itself (the readers that only
// report try it once and answer no value while it is held). Work that allocates, decodes or plans
// FFTs runs before or after the locked step; what a locked step displaces is freed after the
// lock is released.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "fx/chain.hpp"

namespace velmora::fx {

/// The gain ramp of one stream bus of the audio callback (15 ms linear ramps between targets).
struct StreamGainRamp {
  float current = 1.0f;
  float target = 1.0f;
  float start = 1.0f;
  float step = 0.0f;
  std::uint32_t total = 0;
  std::uint32_t remaining = 0;
  std::uint32_t length = 720;
  /// The next new target is taken at once, without a ramp (until the first block applies it).
  bool snap = true;

  /// length = max(1, round(0.015 x rate)), saturating.
  void set_length(float rate);
  /// Offers a new target; a non-finite value or the current target is ignored.
  void offer(float gain);
  /// Gain of the next frame (advances a running ramp).
  float next();
  /// Multiplies `frames` interleaved stereo frames in place; clears `snap`.
  void apply(float* block, std::size_t frames);
};

/// Fixed per-stream trims in dB (streams 0..3).
inline constexpr std::array<float, 4> kStreamTrimDb = {-6.0f, -4.0f, -6.0f, 0.0f};
/// Routes: 0 dry after the master stage, 1 insert then master stage, 2 master stage only.
inline constexpr std::array<std::uint8_t, 4> kDefaultRoutes = {1, 2, 2, 2};

struct FxShared {
  /// Priority-inheriting where the system offers it: the audio callback takes it every block.
  std::mutex mutex;
  std::unique_ptr<FxChain> chain;

  // The audio engine's per-stream routing and gains (the idle state is `chain->idle`).
  bool idle_skip = true;
  std::array<StreamGainRamp, 4> stream_ramps{};
  std::array<float, 4> stream_gain_db{};  ///< user gains, finite, -24..24 dB
  std::array<float, 4> stream_trim_db = kStreamTrimDb;
  std::array<std::uint8_t, 4> routes = kDefaultRoutes;

  explicit FxShared(std::size_t max_frames = 4096);
};

/// Re-initialises `m` as a priority-inheriting mutex when the system supports it (call before any
/// use). Returns whether it did.
bool make_priority_inheriting(std::mutex& m);

/// Under the lock: what the audio callback does when the chain goes idle. Resets the module
/// level meters and two-second records, the short-term loudness history, both spectrum analysers
/// and the multiband compressor's band meters; captures and settings stay.
void chain_idle_reset(FxChain& chain);

/// Stream set-up for a device rate: prepares everything off the lock (loudness window, impulses
/// prepared again from their decoded sources, work buffers for `max_frames`), then re-initialises
/// the chain under the lock.
void fx_set_sample_rate(FxShared& shared, float rate, std::size_t max_frames);

/// The audio callback's two stages under one lock hold (either block may be null).
void fx_process(FxShared& shared, float* insert_block, float* master_block, std::size_t n);

void fx_set_bypass(FxShared& shared, std::size_t module, bool bypassed);
void fx_calibrate_module(FxShared& shared, std::size_t module);
void fx_start_gain_capture(FxShared& shared, std::size_t module);
void fx_cancel_gain_capture(FxShared& shared, std::size_t module);
void fx_stop_gain_capture(FxShared& shared, std::size_t module);
void fx_clip_compensate(FxShared& shared, std::size_t module);

struct FxMeters {
  std::array<float, kModules> peak_in{}, peak_out{}, peak_hold{};
  std::array<float, kModules> level_peak{}, level_rms{};
  std::array<float, 2> comp{};  ///< compressor: multi fire/stone dB, or digital / vintage meter
  std::array<float, 3> ott_reduction{}, ott_lift{};
  std::uint16_t clip_flags = 0;
};
/// Reads the meters and clears the clip flags in the same locked step.
FxMeters fx_get_meters(FxShared& shared);
float fx_get_module_output_gain_db(FxShared& shared, std::size_t module);
/// No value while the window is not full or while the audio callback holds the lock.
std::optional<float> fx_get_lufs_short(FxShared& shared);

void fx_set_spectrum_enabled(FxShared& shared, bool on);
void fx_set_spectrum_smoothing(FxShared& shared, bool on);
using SpectrumArrays = std::array<SpectrumAnalyzer::Levels, 8>;
/// post mid, post side, pre mid, pre side, post left, post right, pre left, pre right; no value
/// while the lock is held.
std::optional<SpectrumArrays> fx_get_spectrum(FxShared& shared);

/// Loads a cabinet impulse: "{name} ({n} samples)", or the decoder's error (cabinet unchanged).
core::Result<std::string> fx_load_ir(FxShared& shared, const std::string& path);
/// The same from frames already decoded (tests and pack members).
std::string fx_set_cab_source(FxShared& shared, IrSource source);
void fx_unload_ir(FxShared& shared);

core::Result<std::string> fx_load_reverb_ir(FxShared& shared, const std::string& path);
std::string fx_set_reverb_source(FxShared& shared, IrSource source);
void fx_unload_reverb_ir(FxShared& shared);
/// [impulse frames, chain rate] in impulse mode with an impulse loaded; no value otherwise.
/// The page reads it once after each load (never as a poll), so a lock that the audio callback
/// holds is tried again, up to kReverbInfoTries times with `between_tries` (1 ms) in between,
/// before it answers no value: a busy callback no longer hides the length of a loaded impulse.
inline constexpr int kReverbInfoTries = 50;
std::optional<std::pair<std::size_t, float>> fx_get_reverb_ir_info(FxShared& shared,
                                                                  const std::function<void()>& between_tries = {});

/// Builds a model from a file (the amp-model library's loader, or a fake in tests).
using NamLoader = std::function<core::Result<NamModelPtr>(const std::string& path)>;
/// Loads an amp model with its gain staging; answers the file name or the loader's error.
/// `calibration_cab` is the folder-resolved calibration cabinet ("12inch.wav"), if any.
core::Result<std::string> fx_load_nam(FxShared& shared, const std::string& path, const NamLoader& loader,
                                      const std::optional<std::string>& calibration_cab);
/// The same with the amp-model library's file loader.
core::Result<std::string> fx_load_nam(FxShared& shared, const std::string& path,
                                      const std::optional<std::string>& calibration_cab);
void fx_unload_nam(FxShared& shared);
std::optional<float> fx_get_nam_output_gain_db(FxShared& shared);

}  // namespace velmora::fx
