#pragma once
// The algorithmic reverb engine: two cross-coupled tanks of five stages of five delay lines joined
// by five-point reflection matrices, with a golden-ratio all-pass, slow random-rate modulation,
// soft saturation in the feedback path and a shaped copy of the input re-entering after a long
// delay. Output is wet only, within [-1, 1].
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::fx {

struct ReverbLine {
  std::vector<double> cells;  ///< L + 1 slots
  std::size_t pos = 1;
  explicit ReverbLine(std::size_t len = 0) : cells(len + 1, 0.0) {}
  /// Writes at the position, advances, and returns the value written `len` ticks earlier.
  double push(double v) {
    cells[pos] = v;
    if (++pos == cells.size()) pos = 0;
    return cells[pos];
  }
  double next() const { return cells[pos + 1 == cells.size() ? 0 : pos + 1]; }
  void clear() {
    std::fill(cells.begin(), cells.end(), 0.0);
    pos = 1;
  }
};

struct AlgoReverb {
  struct Tank {
    std::vector<ReverbLine> lines;  ///< 25 lines in grid order
    std::array<double, 5> feedback{};
    std::array<double, 5> history{};
    std::array<double, 5> sat{};
    double phase = 0;
    std::array<double, 2> ap_hist{};  ///< previous, older all-pass outputs
    std::uint32_t rng = 0;
  };
  Tank a, b;
  ReverbLine in_l{14000}, in_r{14000};
  double regen = 0;
  std::array<std::array<double, 3>, 2> shaper{};
  std::array<double, 2> newest{}, middle{}, oldest{};
  std::array<double, 2> prev_in{}, acc{}, prev_acc{};
  double tick_phase = 1.0;
  float sample_rate = 48000.0f;

  explicit AlgoReverb(float rate = 48000.0f);
  void reset(float rate);
  void process(float* block, std::size_t n);

 private:
  void tick();
};

}  // namespace velmora::fx
