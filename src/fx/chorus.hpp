#pragma once
// Module 5: stereo ensemble of 18 modulated delay lines (two chains of three stages of three
// lines joined by reflection matrices) with cross-coupled feedback, run at a reduced tick rate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::fx {

/// out[k] = sin(phase + k x 20 degrees), k < 9: the phases of the ensemble's modulation.
void chorus_sines(double phase, double (&out)[9]);

struct Chorus {
  static constexpr std::size_t kCells = 32770;
  static constexpr std::size_t kLines = 18;

  /// The 18 lines interleaved: cell j of line i is cells[j x 18 + i]. Every line is written once per
  /// tick at the same position, so a tick's writes land side by side, and the short windows in use
  /// (257 cells at the usual length) of all lines share a few pages instead of one page each.
  std::vector<double> cells;
  std::array<std::int32_t, 18> pos{};
  double dry_wet = 0.2, speed = 0, rando = 1.0, depth = 1.0, regen = 0, derez = 0.5, buffer = 0, output = 1.0;
  std::array<double, 6> fb_in{};  ///< lines 0, 1, 2, 11, 14, 17
  double smooth_l = 0, smooth_r = 0;
  std::array<double, 2> newest{}, middle{}, oldest{};
  std::array<double, 2> prev_in{}, acc{}, prev_acc{}, prev_y{};
  double tick_phase = 1.0, osc_phase = 0, speed_factor = 0.4294967295, smoothed_depth = 0;
  double prev_step = 0.5, cur_step = 0.5;
  double prev_level = 1.0, cur_level = 1.0;
  double prev_wet = 1.0, cur_wet = 0.36;
  std::array<double, 2> clip_z{};
  std::array<bool, 4> clip_flags{};  ///< high L, low L, high R, low R
  float sample_rate = 48000.0f;
  std::int32_t line_len = 8192;

  explicit Chorus(float rate = 48000.0f);
  void reset(float rate);
  /// Restarts the two per-block crossfades after `dry_wet` or `output` changed.
  void restart_crossfades();
  void process(float* block, std::size_t n);

 private:
  /// Everything `reset` sets except the lines' cells.
  void reset_state(float rate);
  double& cell(int i, std::size_t j) { return cells[j * kLines + static_cast<std::size_t>(i)]; }
  void write(int i, double v);
  double read(int i, double s) const;
  /// Values of the parameters that a tick uses, worked out once per block (the parameters only
  /// change between blocks).
  struct TickConstants {
    double phase_step;    ///< speed^5 x 0.1
    double depth_target;  ///< depth^2 x 0.005
    std::int32_t length_target;
  };
  void tick(const TickConstants& k);
};

}  // namespace velmora::fx
