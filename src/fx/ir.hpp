#pragma once
// Module 4: cabinet impulse. Up to 48000 Hz latency-free: the first kHead taps as a direct FIR and
// the rest through a kHead-frame FFT convolver, whose one block of latency is exactly the delay of
// the taps it holds. Above 48000 Hz 256-frame blocks through an FFT convolver (256 frames of
// latency).
//
// The engine (taps, histories or convolver) is built off the lock by `cab_build_engine` and
// swapped in under it; the displaced engine goes back to the caller to be freed after the lock.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "fx/fft_convolver.hpp"

namespace velmora::fx {

struct CabEngine {
  /// Frames of input the histories take before their newest h - 1 samples move back to the front.
  static constexpr std::size_t kChunk = 1024;
  /// Taps filtered directly (h = min(n, kHead)); also the block size of the tail convolver.
  static constexpr std::size_t kHead = 128;
  /// Head taps reversed (rev[k] = impulse[h-1-k]) so each output is one contiguous dot product.
  std::vector<float> rev_l, rev_r;
  /// Linear histories: h - 1 older samples, then up to kChunk new ones, so the windows of a run of
  /// consecutive frames lie side by side and one pass over the taps serves several outputs.
  std::vector<float> hist_l, hist_r;
  std::size_t pos = 0;  ///< new samples held after the h - 1 older ones
  std::array<float, kChunk> out_l{}, out_r{};
  /// Taps kHead.. of the impulse, convolved a block of kHead frames at a time.
  FftConvolver tail;
  /// Interleaved: the tail's output for the current block at slots not yet reached, this block's
  /// input at slots already passed; a full block of input is convolved in place.
  std::array<float, 2 * kHead> tail_buf{};
  std::size_t tail_fill = 0;
  /// The whole impulse in 256-frame blocks (rates above 48000 Hz).
  FftConvolver conv;
  /// The impulse as handed over (same length both sides).
  std::vector<float> stored_l, stored_r;
  float rate = 48000.0f;

  /// Taps filtered directly (the head).
  std::size_t taps() const { return rev_l.size(); }
  bool block_path() const { return !conv.empty(); }
  void clear_signal();
};

/// Builds the engine for `rate` from the two impulses (both cut to the shorter length).
std::unique_ptr<CabEngine> cab_build_engine(std::span<const float> left, std::span<const float> right, float rate);

struct CabIr {
  std::unique_ptr<CabEngine> engine;
  std::array<float, 512> block{};
  std::array<float, 1024> ring{};
  std::size_t fill = 0, read = 0, write = 256;
  float sample_rate = 48000.0f;

  /// Installs an engine (null: unload); the previous one is returned for freeing off the lock.
  std::unique_ptr<CabEngine> install(std::unique_ptr<CabEngine> next);
  void reset();
  void process(float* data, std::size_t n);
  std::size_t impulse_length() const { return engine ? engine->stored_l.size() : 0; }
};

}  // namespace velmora::fx
