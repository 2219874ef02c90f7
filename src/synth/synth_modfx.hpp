#pragma once
// The modulation-effect nodes of the synth chain: a four-voice chorus, a flanger and a ten-stage
// phaser, each mono (one in, one out). They read two values shared with their chain (the LFO phase
// in cycles and the depth 0..1) at control rate, with jittered segment lengths, and glide linearly
// between control samples. Buffers are sized by `prepare`; processing allocates nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace velmora::synth {

/// A float shared by a chain and its nodes (written by the chain, read by the nodes, one thread).
using SharedValue = std::shared_ptr<float>;

struct ControlSampler {
  float t = 0.0f;
  float segment_start = 0.0f, segment_end = 0.0f;
  std::array<float, 4> start_value{}, end_value{}, current{}, slope{};
  float base_length = 0.002f;
  float dt = 1.0f / 44100.0f;
  std::uint64_t state = 0;
  std::uint64_t seed = 0;
};

struct DelayLine {
  std::vector<float> buffer;
  std::size_t write = 0;
  float rate = 0.0f;
  float min_delay = 0.0f, max_delay = 0.0f;
  float eff_min = 0.0f, eff_max = 0.0f;

  void prepare(float sample_rate);
  /// Interpolated tap `seconds` behind the sample just written.
  float tap(float seconds) const;
};

struct ChorusNode {
  DelayLine line;
  SharedValue phase, depth;
  std::uint64_t voice_seed = 0;
  ControlSampler control;
};

struct FlangerNode {
  DelayLine line;
  SharedValue phase, depth;
  float phase_offset = 0.0f;
  ControlSampler control;
  float feedback = 0.0f;
};

struct PhaserStage {
  float coefficient = 0.0f;
  float previous_in = 0.0f;
  float previous_out = 0.0f;
};

struct PhaserNode {
  SharedValue phase, depth;
  float phase_offset = 0.0f;
  ControlSampler control;
  std::array<PhaserStage, 10> stages{};
  float feedback = 0.0f;
  float rate = 44100.0f;
};

using ModFxNode = std::variant<ChorusNode, FlangerNode, PhaserNode>;

ChorusNode chorus_node_new(std::uint64_t voice_seed, SharedValue phase, SharedValue depth);
FlangerNode flanger_node_new(float phase_offset, SharedValue phase, SharedValue depth);
PhaserNode phaser_node_new(float phase_offset, SharedValue phase, SharedValue depth);

/// Node interface: prepare for a rate (may allocate), reset, process one sample.
void node_prepare(ModFxNode& node, double rate);
void node_reset(ModFxNode& node);
float node_tick(ModFxNode& node, float x);

/// The control values of the nodes at the present shared values (seconds for the delay nodes,
/// 2..20 for the phaser); exposed for tests.
std::array<float, 4> chorus_control(const ChorusNode& n);
float flanger_control(const FlangerNode& n);
float phaser_control(const PhaserNode& n);

/// Switches flush-to-zero and denormals-are-zero on for its lifetime (restores the old mode).
class DenormalGuard {
 public:
  DenormalGuard();
  ~DenormalGuard();
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned int saved_ = 0;
};

}  // namespace velmora::synth
