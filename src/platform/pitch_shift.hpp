#pragma once
// Offline pitch shifting of a whole interleaved buffer, behind a small interface so the gap fill
// can run on the real engine or on a stand-in in tests.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velmora::platform::pitch_shift {

class PitchShifter {
 public:
  virtual ~PitchShifter() = default;
  /// Name of the engine, as log lines show it.
  virtual std::string_view backend_name() const = 0;
  /// Shifts `input` (interleaved, `channels` per frame, `sample_rate` Hz) by `semitones` and
  /// fills all of `output` (interleaved; its frame count sets the time stretch). Returns false
  /// when the engine fails; `output` is then unspecified. Any thread; no shared state.
  virtual bool process(std::span<const float> input, std::span<float> output, std::uint32_t channels,
                       std::uint32_t sample_rate, double semitones) = 0;
};

/// The offline high-quality engine (two passes over the whole buffer).
std::unique_ptr<PitchShifter> make_offline_shifter();

}  // namespace velmora::platform::pitch_shift
