#pragma once
// Extend mode: loops a stretch of the decaying tail. Pairs of upward zero crossings of the
// band-passed fundamental are tried as seams, measured, checked for pitch agreement and antiphase,
// scored, and the lowest score wins; then the crossfade is sized.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/cyclescout/loop_ladder.hpp"
#include "tools/cyclescout/loop_measure.hpp"
#include "tools/cyclescout/tail_fit.hpp"

namespace velmora::tools::cyclescout {

struct ExtendResult {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool crossfade_on = false;
  std::uint64_t crossfade = 0;
  std::optional<double> lpf_hz;
  double loop_decay_db = 0.0;
  double mismatch_db = 0.0;
  std::vector<LoopDip> dips;
  std::uint64_t usable_end = 0;
};

struct SeamScore {
  double mismatch = 0, early = 0, corr = 0, null = 0, pnull = 0, length = 0;
  double total() const { return mismatch + early + corr + null + pnull + length; }
};

/// The score terms of a measured seam (s, e) with correlation c across the seam.
SeamScore score_seam(const TailFit& fit, const LoopMeasurement& m, std::uint64_t s, std::uint64_t e, double c);

struct SeamSearchResult {
  LoopStatus status = LoopStatus::ExtendFail;
  std::optional<ExtendResult> result;
};

/// Seam search of one sample from its tail fit (or its failure). Debug lines go to the error stream
/// when EXTEND_FIT_DEBUG or DIDOD_DEBUG is present.
SeamSearchResult search_extend_seam(const tl::expected<TailFit, TailFitFailure>& fit, std::string_view file_name,
                                    std::uint8_t note, std::uint64_t n);

}  // namespace velmora::tools::cyclescout
