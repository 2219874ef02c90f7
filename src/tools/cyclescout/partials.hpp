#pragma once
// Partial analysis of a sustained note: the strong spectral peaks of its sustained part, followed
// through the whole sample in 25 ms frames (level, prominence above the surrounding spectrum,
// strongest bin of the frame). Levels are dB of the unnormalised forward transform, so they are
// relative values. One `PartialTracks` per analysed channel; all channels share the partial list.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "platform/fft.hpp"

namespace velmora::tools::cyclescout {

/// A forward real transform of length N with its symmetric Hann window, reused across frames.
class SpectrumPlan {
 public:
  static core::Result<SpectrumPlan> create(std::size_t n);
  std::size_t size() const { return fft_.size(); }
  /// Hann-windowed magnitudes (N/2 + 1 bins) of the block around `centre`; none when the signal is
  /// shorter than N/2. A block near an edge is shifted inside the signal; a signal shorter than N
  /// is read from its start and padded with zeros.
  std::optional<std::vector<float>> magnitudes(std::span<const float> x, std::uint64_t centre);

 private:
  explicit SpectrumPlan(platform::fft::RealFft fft) : fft_(std::move(fft)) {}
  platform::fft::RealFft fft_;
  std::vector<float> window_;
};

/// The Hann-windowed magnitude spectrum of `x` around `centre` with the plan's length.
inline std::optional<std::vector<float>> hann_magnitude_spectrum(SpectrumPlan& plan, std::span<const float> x,
                                                                 std::uint64_t centre) {
  return plan.magnitudes(x, centre);
}

struct PartialList {
  std::vector<double> hz;          // bin-centre frequency
  std::vector<std::uint64_t> bin;  // ascending
  std::vector<double> hz_refined;  // parabolic refinement
  std::size_t size() const { return bin.size(); }
};

struct PartialTracks {
  std::vector<double> partial_hz;
  std::vector<std::uint64_t> partial_bin;
  std::vector<double> partial_hz_refined;
  std::vector<std::vector<double>> levels;      // [frame][partial] dB
  std::vector<std::vector<double>> prominence;  // [frame][partial] dB
  std::vector<double> frame_peak;               // [frame] dB
  std::uint64_t hop = 1;
  std::size_t partials() const { return partial_bin.size(); }
  std::size_t frames() const { return levels.size(); }
};

/// Mean dB power spectrum over the frames centred on first, first + hop, ... <= last of every
/// channel; none when no channel gives a frame or the spectrum has fewer than 6 bins.
std::optional<std::vector<double>> long_term_spectrum(const std::vector<std::span<const float>>& channels,
                                                      SpectrumPlan& plan, std::uint64_t first, std::uint64_t last,
                                                      std::uint64_t hop);

/// The partials of a mean dB spectrum: peaks at or above 0.9 f0, within 60 dB of the loudest bin,
/// 8 dB above the median of their neighbourhood, at least half a harmonic spacing apart, at most 64.
PartialList pick_partials(const std::vector<double>& mean_db, double f0, double bw);

PartialTracks track_partials(std::span<const float> x, SpectrumPlan& plan, const PartialList& partials,
                             std::uint64_t hop);

/// The frame nearest a position (clamped to the last frame).
std::size_t frame_at(const PartialTracks& tracks, std::uint64_t pos);

/// Per partial, the mean over the channels of the level at the frame nearest `pos`.
std::vector<double> mean_levels_at(const std::vector<PartialTracks>& tracks, std::uint64_t pos);

/// Per partial, the least-squares slope of the level in dB per frame between two positions; zeros
/// over fewer than three frames.
std::vector<double> level_slopes(const PartialTracks& tracks, std::uint64_t from, std::uint64_t to);
std::vector<double> mean_level_slopes(const std::vector<PartialTracks>& tracks, std::uint64_t from, std::uint64_t to);

/// Partial k stands 15 dB above its neighbourhood and within 30 dB of the frame's strongest bin.
bool partial_is_clear(const PartialTracks& tracks, std::size_t k, std::uint64_t pos);

}  // namespace velmora::tools::cyclescout
