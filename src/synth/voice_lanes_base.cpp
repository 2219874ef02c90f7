// The lane kernels for the x86-64 baseline (SSE2): the path every processor runs.
#include <cstdint>
#include <cstring>

#include "synth/smoothing.hpp"
#include "synth/voice_lanes.hpp"

namespace velmora::synth::lanes {
namespace baseline {
namespace {
#include "synth/voice_lanes_kernels.inc"
}  // namespace
}  // namespace baseline

const Kernels& baseline_kernels() {
  static const Kernels k{&baseline::mono_kernel, &baseline::unison_kernel, &baseline::stack_kernel,
                        &baseline::controls_kernel};
  return k;
}

}  // namespace velmora::synth::lanes
