#pragma once
// Loudness after ITU-R BS.1770: the per-module loudness matcher and the short-term meter.
//
// Both meters K-weight with the same pre-warped bilinear design (a high shelf at 1681.97 Hz and a
// high-pass at 38.135 Hz), so a full-scale 997 Hz sine on both channels reads 0.0 LUFS. All filter
// arithmetic is 64-bit. Everything here runs under the effect host's lock; only the constructors
// and `LufsMeter` building allocate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fx/biquad.hpp"

namespace velmora::fx {

/// One direct-form-I section (a0 = 1).
struct KSection {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  void clear_state() { x1 = x2 = y1 = y2 = 0.0; }
  double tick(double x) {
    double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    if (y < 1e-30 && y > -1e-30) y = 0.0;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

/// K-weighting for two channels: shelf then high-pass, per channel.
struct KWeightFilter {
  KSection shelf_l, shelf_r, hp_l, hp_r;
  float sample_rate = 48000.0f;

  void design(float rate);
  void clear_state();
  /// Sum over the frames of yL^2 + yR^2 (not divided by the frame count); odd last sample ignored.
  double block_power(const float* block, std::size_t n);
  /// Filters one frame and returns yL^2 + yR^2.
  double frame_power(float l, float r) {
    double yl = hp_l.tick(shelf_l.tick(l));
    double yr = hp_r.tick(shelf_r.tick(r));
    return yl * yl + yr * yr;
  }
};

/// Outcome of one calibration step of a `ModuleMeter`.
struct CaptureStep {
  enum class Kind : std::uint8_t { Pending, Failed, Done };
  Kind kind = Kind::Pending;
  float db = 0.0f;  ///< with `Done`: input loudness minus output loudness, [-24, 24]
};

/// Compares the K-weighted loudness entering and leaving a module: 30 ms skip, 400 ms window.
struct ModuleMeter {
  double in_power = 0.0;
  std::uint64_t in_frames = 0;
  std::uint8_t gate = 2;  ///< 1 counts, 0 too quiet, 2 nothing pending
  KWeightFilter in_filter;
  KWeightFilter out_filter;
  std::uint64_t frames_seen = 0;
  std::uint64_t frames_counted = 0;
  double in_sum = 0.0;
  double out_sum = 0.0;
  float sample_rate = 48000.0f;
  std::uint8_t armed = 0;

  ModuleMeter() { set_sample_rate(48000.0f); }
  void set_sample_rate(float rate);
  void arm();
  void disarm() {
    armed = 0;
    gate = 2;
  }
  void measure_input(const float* block, std::size_t n);
  CaptureStep capture_step(const float* block, std::size_t n);
};

/// Sliding 3-second K-weighted loudness. Building allocates the ring; push/read/reset do not.
class LufsMeter {
 public:
  explicit LufsMeter(float rate = 48000.0f);

  /// Feeds an interleaved stereo block (odd last sample ignored).
  void push(const float* block, std::size_t n);
  /// Empties the window and the filters; the meter reports no value again until the window has
  /// been filled anew.
  void reset();
  /// Short-term loudness in LUFS, or no value while the window is not full; -120 for silence.
  std::optional<float> short_term() const;

  std::size_t window_frames() const { return ring_.size(); }
  float sample_rate() const { return rate_; }

 private:
  static constexpr std::size_t kChunks = 64;

  std::vector<double> ring_;
  // The module meter's K-weighting coefficients, run in transposed direct form II.
  Biquad shelf_l_, shelf_r_, hp_l_, hp_r_;
  std::size_t write_index_ = 0;
  // The window's sum is kept as exact per-chunk sums: the chunk being written is updated as a
  // running sum and summed afresh when writing leaves it, so rounding drift never builds up and
  // no block pays for re-summing the whole window.
  std::size_t chunk_len_ = 1;
  std::size_t chunk_ = 0;      ///< chunk holding write_index_
  std::size_t chunk_end_ = 1;  ///< first index past that chunk
  std::vector<double> chunk_sums_;
  std::uint64_t filled_ = 0;
  float rate_;
};

}  // namespace velmora::fx
