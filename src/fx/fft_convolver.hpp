#pragma once
// Uniformly partitioned overlap-add convolution of an interleaved stereo signal with a stereo
// impulse, in blocks of a fixed size B, without added latency.
//
// Building plans transforms and allocates: do it off the audio thread and outside the effect
// host's lock. `process` allocates nothing.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "fx/kernels.hpp"
#include "platform/fft.hpp"

namespace velmora::fx {

class FftConvolver {
 public:
  FftConvolver() = default;
  FftConvolver(FftConvolver&&) noexcept = default;
  FftConvolver& operator=(FftConvolver&&) noexcept = default;

  /// Rebuilds from the two impulses (both cut to the shorter length) with block size B. An empty
  /// right impulse, an empty left one or B = 0 leaves the convolver empty.
  void build(std::span<const float> left, std::span<const float> right, std::size_t block);
  void clear();
  /// Zeroes the input history and tails; keeps the impulse spectra.
  void reset_state();

  /// Convolves one interleaved block of exactly B frames in place; any other length, or an empty
  /// convolver, turns the block into silence and leaves the state alone.
  void process(float* block, std::size_t n);

  /// Spreads work ahead of the next block: the contributions of partitions 1..P-1 depend only
  /// on blocks already processed, so a caller that collects frames one at a time may have them
  /// summed early, up to (not including) partition `k_end`. `process` sums whatever is left, so
  /// the result is the same whether or not this is called. Sums are cheapest in steps of
  /// `group()` partitions.
  static constexpr std::size_t group() { return kGroup; }
  void precompute_to(std::size_t k_end);

  std::size_t block_size() const { return block_; }
  std::size_t partitions() const { return parts_; }
  bool empty() const { return parts_ == 0; }

 private:
  using Cplx = std::complex<float>;
  void run_channel(float* block, int ch);
  /// Partitions added into the sums in one pass over them (the sums stay in registers).
  static constexpr std::size_t kGroup = 4;
  /// Adds partitions ks[0..count) of channel `ch` into its sums, in that order.
  void accumulate(int ch, const std::size_t* ks, std::size_t count);
  void accumulate_range(int ch, std::size_t k_begin, std::size_t k_end);

  std::unique_ptr<platform::fft::RealFft> fft_;
  // Spectra are stored as separate real and imaginary planes (P x K each) so the per-bin
  // multiply-add runs as plain vector arithmetic.
  std::vector<float> imp_re_[2], imp_im_[2];    ///< impulse partitions, scaled by 1/N
  std::vector<float> hist_re_[2], hist_im_[2];  ///< input spectra, a ring of P slots
  std::vector<float> tail_[2];
  std::vector<float> acc_re_, acc_im_;
  std::size_t block_ = 0;
  std::size_t parts_ = 0;
  std::size_t pos_ = 0;
  const kernels::Ops* ops_ = &kernels::portable_ops();
  std::size_t next_k_ = 1;  ///< next partition to add into the accumulators for the coming block
};

}  // namespace velmora::fx
