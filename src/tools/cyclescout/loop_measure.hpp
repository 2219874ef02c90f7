#pragma once
// Measures what a loop of an analysed note must apply on every pass so that the looped sound keeps
// decaying like the recording: a level change, a low-pass cutoff and up to six narrow dips, plus
// quality measures used to score candidate seams.
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/cyclescout/tail_fit.hpp"

namespace velmora::tools::cyclescout {

struct LoopDip {
  double hz = 0.0;
  double db = 0.0;  // extra loss per pass
};

struct LoopMeasurement {
  std::vector<double> residual_db;
  std::vector<double> dip_hz;
  double ref_hz = 0.0;
  double direct_drop_db = 0.0;
  double decay_db = 0.0;
  double regression_drop_db = 0.0;
  double mismatch_db = 0.0;
  double excess_dip_db = 0.0;
  bool fundamental_dips = false;
  std::optional<double> lpf_hz;  // per pass, 0.1 Hz
  double loop_decay_db = 0.0;    // per pass, negative, 0.01 dB
  std::vector<LoopDip> dips;     // at most 6, ascending frequency
};

/// Measures the loop [a, b) of an analysed sample; none when it cannot be measured.
std::optional<LoopMeasurement> measure_loop(const TailFit& fit, std::uint64_t a, std::uint64_t b);

}  // namespace velmora::tools::cyclescout
