#pragma once
// Module 7: predelay, one of two reverb engines (impulse response or algorithmic), a tail
// equaliser on the wet signal and a ramped wet/dry law.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fx/gain_ramp.hpp"
#include "fx/ir_reverb.hpp"
#include "fx/reverb.hpp"
#include "fx/tone_filter.hpp"

namespace velmora::fx {

enum class ReverbMode : std::uint8_t { Ir, Algo };

/// An engine taken out of the slot (or a new one not yet put in); freed by its holder.
struct ReverbEngines {
  std::unique_ptr<IrReverb> ir;
  std::unique_ptr<AlgoReverb> algo;
};

struct ReverbSlot {
  static constexpr std::size_t kPredelayFrames = 28801;

  std::vector<float> dry;
  std::vector<float> predelay_ring;
  ReverbMode mode = ReverbMode::Ir;
  std::unique_ptr<IrReverb> ir;
  std::unique_ptr<AlgoReverb> algo;
  GainRamp wet{0.2f};
  Eq3 tail;
  std::uint64_t predelay_pos = 0;
  std::uint64_t predelay_len = 960;
  float wetness = 0.2f;
  float sample_rate = 48000.0f;

  explicit ReverbSlot(float rate = 48000.0f);

  /// Sizes the dry copy for `max_samples` (allocates; off the audio thread).
  void prepare(std::size_t max_samples);
  void reset(float rate);
  /// Installs a new engine for `mode_name` ("ir" or "algo"), built beforehand off the lock; the
  /// previous engine is moved into `retired`. Returns false (nothing changed) for other names.
  bool set_mode(ReverbMode m, ReverbEngines&& fresh, ReverbEngines& retired);
  void set_predelay(float ms);
  /// Blocks longer than the prepared size are processed in prepared-size pieces.
  void process(float* block, std::size_t n);
  float engine_rate() const;

 private:
  void process_piece(float* block, std::size_t n);
};

}  // namespace velmora::fx
