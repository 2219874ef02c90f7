#pragma once
// One loaded amp model: the interface the effects chain runs every amp network through.
//
// A model is built once by `build_nam_model` / `load_nam_model` (see model_files.hpp and
// dispatcher.hpp), which allocate everything it will ever need. After that it is used by one
// thread at a time: the loading thread prewarms it, then hands it to the audio thread, which calls
// `process` once per block and `reset` when the chain resets. None of the three operations
// allocates, frees, locks, logs or fails.
#include <cstddef>
#include <memory>
#include <span>

namespace velmora::nam_inference {

class NamModel {
 public:
  virtual ~NamModel() = default;

  /// Runs the network over one block: writes one output sample per input sample, at the same
  /// index, in order; the state carries over to the next call. Any length is accepted, zero
  /// included. The caller passes `output.size() >= input.size()` (the chain passes equal
  /// lengths); output elements past the input's length are left untouched. Should a caller pass a
  /// shorter output, only `output.size()` samples are processed (never a write past its end).
  /// Real-time safe.
  virtual void process(std::span<const float> input, std::span<float> output) = 0;

  /// Settles the state on silence. LSTM networks run `frames` zero samples from their current
  /// state; WaveNet networks settle into their steady state for silence at once and ignore
  /// `frames`. The chain calls it with 2048 frames before a model goes live. Real-time safe.
  virtual void prewarm(std::size_t frames) = 0;

  /// Clears every stored signal value, then prewarms / settles again (LSTM: 2048 zero samples
  /// from the all-zero state; WaveNet: the settle step). Real-time safe.
  virtual void reset() = 0;

 protected:
  NamModel() = default;
  NamModel(const NamModel&) = default;
  NamModel& operator=(const NamModel&) = default;
};

/// The owning handle of one model: no sharing, no reference count.
using NamModelPtr = std::unique_ptr<NamModel>;

}  // namespace velmora::nam_inference
