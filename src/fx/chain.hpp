#pragma once
// The effects chain: twelve modules on one interleaved stereo signal, an insert stage (modules
// 0..7) and a master stage (8..11), each module inside the same frame of ramped gains, meters,
// loudness calibration and gain capture.
//
// The chain has no lock of its own: the effect host (fx_host.hpp) keeps it behind one mutex that
// the audio callback holds across both stages of a block. Nothing here allocates, frees or plans
// an FFT once the chain is built, except the explicitly off-lock builders (`chain_plan_rate`).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fx/centaur.hpp"
#include "fx/chorus.hpp"
#include "fx/comp.hpp"
#include "fx/delay.hpp"
#include "fx/eq_parametric.hpp"
#include "fx/gain_ramp.hpp"
#include "fx/inflamer.hpp"
#include "fx/ir.hpp"
#include "fx/ir_source.hpp"
#include "fx/limiter.hpp"
#include "fx/lufs.hpp"
#include "fx/nam.hpp"
#include "fx/ott.hpp"
#include "fx/reverb_slot.hpp"
#include "fx/band_analyzer.hpp"
#include "fx/tone_filter.hpp"

namespace velmora::fx {

enum FxModule : std::size_t {
  kTone = 0, kComp = 1, kCentaur = 2, kNam = 3, kCab = 4, kChorus = 5, kDelay = 6, kReverb = 7,
  kEq = 8, kOtt = 9, kInflamer = 10, kLimiter = 11, kModules = 12
};

/// Output gains never exceed +24 dB.
inline constexpr float kMaxOutGain = 15.848933f;
/// The cabinet's fixed -10 dB.
inline constexpr float kCabTrim = 0.31622776f;

/// The last 200 ms of a module's input and a copy of the loudest full window seen lately.
///
/// Taking a snapshot costs O(1): the ring itself holds the snapshot until a sample is
/// overwritten, and each write first saves the value it replaces into `snapshot` (copy on write),
/// so `copy_snapshot` can always assemble the window as it was.
struct LoudestWindow {
  static constexpr std::size_t kLength = 19200;
  std::vector<float> ring = std::vector<float>(kLength, 0.0f);
  std::vector<float> snapshot = std::vector<float>(kLength, 0.0f);
  std::uint64_t write_pos = 0;
  float max_rms = 0.0f;
  std::uint8_t ring_full = 0;
  std::uint8_t has_snapshot = 0;
  double sum_sq = 0.0;           ///< running sum of squares of the ring
  std::uint64_t snap_start = 0;  ///< write position when the snapshot was taken
  std::uint64_t snap_saved = 0;  ///< samples overwritten (and saved) since then, up to kLength
  void clear();
  void write(float x) {
    const std::size_t len = ring.size();
    float old = ring[write_pos];
    if (has_snapshot && snap_saved < len) {
      snapshot[write_pos] = old;
      ++snap_saved;
    }
    sum_sq += double(x) * x - double(old) * old;
    if (sum_sq < 0.0) sum_sq = 0.0;
    ring[write_pos] = x;
    if (++write_pos == len) {
      write_pos = 0;
      ring_full = 1;
    }
  }
  /// `write` for each of n samples in turn (the same arithmetic, without its per-sample branches).
  void write_block(const float* x, std::size_t n);
  void take_snapshot() {
    has_snapshot = 1;
    snap_start = write_pos;
    snap_saved = 0;
  }
  /// The loudest window in ring order (index 0 = ring position 0); `out` holds kLength samples.
  void copy_snapshot(float* out) const;
};

struct GainCapture {
  double in_energy = 0, out_energy = 0;
  std::uint64_t frames = 0;
  std::uint32_t glide_length = 0, glide_pos = 0;
  float glide_from_db = 0, glide_to_db = 0;
  std::uint8_t armed = 0, gliding = 0;
  void clear() { *this = GainCapture{}; }
};

struct ModuleLevel {
  float sample_rate = 48000.0f;
  float peak = 0.0f;
  std::uint32_t hold_count = 0;
  std::uint32_t hold_length = 96000;
  float mean_square = 0.0f;
  float coeff = 0.99998957f;
  void set(float rate);
};

/// The effect host's idle state: the audio callback skips both stages while `idle` is set; every
/// effects command clears it.
struct HostIdle {
  std::uint64_t quiet_frames = 0;
  bool idle = false;
  bool quiet = false;
  void clear() { *this = HostIdle{}; }
};

/// The soft ceiling after the amp model and the cabinet: identity up to |x| = 3, then
/// sign(x) (4 - e^(3 - |x|)), continuous in value and slope and never reaching 4. Non-finite
/// samples become 0. Returns whether any sample was shaped.
bool soft_ceiling(float* block, std::size_t n);
/// The same, also telling whether any sample was not finite (and so replaced by 0).
bool soft_ceiling(float* block, std::size_t n, bool& non_finite);

/// Everything a rate change needs that allocates or plans, built off the lock.
struct RatePlan {
  float rate = 48000.0f;
  std::size_t max_frames = 0;
  std::unique_ptr<LufsMeter> lufs;
  std::vector<float> ott_dry;
  std::vector<float> centaur_low, centaur_high, reverb_dry;
  std::array<std::vector<float>, 4> nam_buffers;
  bool has_cab = false;
  std::unique_ptr<CabEngine> cab;
  std::optional<IrReverbBuild> reverb;
};

/// What a locked step displaced; destroyed by the caller after the lock is released.
struct Retired {
  std::unique_ptr<LufsMeter> lufs;
  std::vector<float> ott_dry, centaur_low, centaur_high, reverb_dry;
  std::array<std::vector<float>, 4> nam_buffers;
  std::unique_ptr<CabEngine> cab;
  IrReverbBuild reverb;
  ReverbEngines engines;
  NamModelPtr nam_a, nam_b;
  std::shared_ptr<const IrSource> source_a, source_b;
};

struct FxChain {
  // units
  ToneFilter tone;
  Compressor comp;
  Centaur centaur;
  NamSlot nam;
  CabIr cab;
  Chorus chorus;
  Delay delay;
  ReverbSlot reverb;
  ParametricEq eq;
  Ott ott;
  Inflamer inflamer;
  Limiter limiter;

  // module frame records
  std::array<LoudestWindow, kModules> loudest;
  std::array<GainRamp, kModules> in_ramp, out_ramp;
  std::array<GainCapture, kModules> capture;
  std::array<ModuleMeter, kModules> meter;
  std::array<float, kModules> in_gain, out_gain, peak_in{}, peak_out{}, peak_hold{};
  std::array<ModuleLevel, kModules> level;
  std::array<bool, kModules> bypass;
  std::uint32_t calib_glide_length = 24000;
  std::uint32_t capture_glide_length = 4800;
  float sample_rate = 48000.0f;
  std::uint16_t clip_flags = 0;
  bool nam_post_fx = false;

  // master stage
  SpectrumAnalyzer spectrum_pre, spectrum_post;
  std::unique_ptr<LufsMeter> lufs;
  float ott_mix = 0.0f;
  float ott_mix_step = 1.0f / 480.0f;
  std::vector<float> ott_dry;
  std::uint8_t master_not_run = 1;
  HostIdle idle;

  // decoded impulse sources kept for rate changes
  std::shared_ptr<const IrSource> cab_source;
  std::shared_ptr<const IrSource> reverb_source;

  /// The largest block (frames) the work buffers hold; longer blocks are processed in pieces.
  std::size_t max_frames = 0;

  /// Builds the chain at 48000 Hz with buffers for `max_frames` (allocates: start-up only).
  explicit FxChain(std::size_t max_frames = 4096);
};

/// Off the lock: everything `chain_apply_rate` needs for `rate` and blocks up to `max_frames`.
/// `cab_src` / `reverb_src` are the chain's sources (copied under the lock); `reverb_length` and
/// `reverb_generation` the impulse reverb's requested length and a generation taken under the
/// lock (only used when `reverb_src` is given).
RatePlan chain_plan_rate(float rate, std::size_t max_frames, const std::shared_ptr<const IrSource>& cab_src,
                         const std::shared_ptr<const IrSource>& reverb_src, float reverb_length,
                         std::uint64_t reverb_generation);
/// Under the lock: re-initialises every unit for `plan.rate`; allocates nothing.
void chain_apply_rate(FxChain& chain, RatePlan&& plan, Retired& retired);
/// Both steps at once (for start-up and tests, where no audio thread runs).
void chain_set_sample_rate(FxChain& chain, float rate, std::size_t max_frames = 0);

void chain_reset_modules(FxChain& chain, std::size_t first, std::size_t end);
void chain_process_inserts(FxChain& chain, float* block, std::size_t n);
void chain_process_master(FxChain& chain, float* block, std::size_t n);

/// True while a calibration or gain capture needs blocks (the host must not go idle).
bool chain_needs_blocks(const FxChain& chain);

// Module operations of the effects commands (call under the host lock).
void gain_capture_start(FxChain& chain, std::size_t m);
void gain_capture_cancel(FxChain& chain, std::size_t m);
void gain_capture_stop(FxChain& chain, std::size_t m);
void module_calibrate(FxChain& chain, std::size_t m);
void clip_compensate(FxChain& chain, std::size_t m);
void set_bypass(FxChain& chain, std::size_t m, bool bypassed);

}  // namespace velmora::fx
