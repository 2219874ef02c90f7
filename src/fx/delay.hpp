#pragma once
// Module 6: two tape loops. A record head writes the filtered input plus feedback onto a circular
// tape of 88,200 cells while moving at a variable speed; the echo time is one tape revolution.
// The core runs at about 44.1 kHz and is interpolated back to the host rate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fx/gain_ramp.hpp"

namespace velmora::fx {

struct DelayTape {
  std::vector<double> cells;
  double last = 0, pos = 0, phase = 0;
  double rec_s1 = 0, rec_s2 = 0, play_s1 = 0, play_s2 = 0;
  double prev_out = 0;
  std::array<double, 4> interp{};
  std::array<double, 3> smooth{};
};

struct Delay {
  static constexpr std::size_t kTape = 88200;

  DelayTape a, b;
  GainRamp wet{0.2f};
  std::uint64_t counter = 0;
  std::uint64_t cycle_length = 1;
  float sample_rate = 48000.0f;
  float time = 0.67f, feedback = 0.5f, dry_wet = 0.2f;
  bool ping_pong = false;

  explicit Delay(float rate = 48000.0f);
  void reset(float rate);
  void process(float* block, std::size_t n);

 private:
  /// Everything `reset` sets except the tapes' cells.
  void reset_state(float rate);
};

}  // namespace velmora::fx
