#pragma once
// The impulse-response reverb engine: a latency-free stereo convolution split into a 64-tap head
// filter, a 64-frame FFT stage (impulse samples 64..2047) and a 2048-frame FFT stage (2048 on).
//
// Builds (`ir_reverb_from_impulse`) plan FFTs and allocate: they run on a command thread without
// the effect host's lock. `install`, `unload` and processing run under the lock and allocate
// nothing; whatever they replace is handed back to the caller to be freed after the lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fx/fft_convolver.hpp"

namespace velmora::fx {

using SharedSamples = std::shared_ptr<const std::vector<float>>;

struct IrStage {
  FftConvolver conv;
  float sample_rate = 48000.0f;
  std::vector<float> input;  ///< a frames, interleaved
  std::vector<float> ring;   ///< 2a frames, interleaved
  std::size_t a = 64;
  std::size_t fill = 0;
  std::size_t read = 0;
  std::size_t write = 64;

  IrStage(std::size_t block, float rate);
  void clear_buffers();
  void process(float l, float r, float& ol, float& orr);
  void fade_pending();
};

/// A prepared impulse, built off the lock, not yet installed.
struct IrReverbBuild {
  std::array<float, 64> head_l{}, head_r{};
  FftConvolver stage1, stage2;
  std::vector<float> processed_l, processed_r;
  SharedSamples full_l, full_r;
  std::uint64_t generation = 0;
  float length_factor = 1.0f;
};

IrReverbBuild ir_reverb_from_impulse(SharedSamples left, SharedSamples right, float length_factor, float rate,
                                     std::uint64_t generation);

struct IrReverb {
  std::vector<float> processed_l, processed_r;
  std::array<float, 64> head_l{}, head_r{};
  /// Frames of input the head histories take before their newest 63 samples move to the front.
  static constexpr std::size_t kHeadRun = 256;
  /// Linear head histories: 63 older samples, then up to kHeadRun new ones.
  std::array<float, 63 + kHeadRun> hist_l{}, hist_r{};
  std::array<float, kHeadRun> head_out_l{}, head_out_r{};
  std::size_t head_index = 0;  ///< new samples held after the 63 older ones
  IrStage stage1;
  IrStage stage2;
  SharedSamples full_l, full_r;
  std::uint64_t generation_counter = 0;
  std::uint64_t installed_generation = 0;
  float length_in_use = 1.0f;
  float length_requested = 1.0f;
  float sample_rate = 48000.0f;

  explicit IrReverb(float rate = 48000.0f);

  bool has_impulse() const { return full_l && !full_l->empty(); }
  std::size_t impulse_frames() const { return full_l ? full_l->size() : 0; }
  /// Installs `build` when it is not older than what is installed. The displaced parts (or the
  /// refused build) are moved into `retired` so the caller frees them after the lock.
  void install(IrReverbBuild&& build, IrReverbBuild& retired);
  /// Empties the engine and refuses builds under way; displaced parts go to `retired`.
  void unload(IrReverbBuild& retired);
  /// Clears the signal state for `rate` (impulse kept).
  void reset(float rate);
  void process_frame(float l, float r, float& ol, float& orr);
  /// Replaces an interleaved stereo block (n samples) by the reverb's output, frame by frame the
  /// same as `process_frame`.
  void process_block(float* block, std::size_t n);

 private:
  void clear_signal();
};

}  // namespace velmora::fx
