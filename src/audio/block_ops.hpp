#pragma once
// Whole-block kernels of the output callback: the stream and master high-passes run side by side,
// one pass for a block's peak, and the soft clip with the write into the device's channels.
// Each gives the same samples as its per-sample form (`fx::stereo_biquad_process`,
// `soft_clip`), a pass at a time instead of a sample at a time.
//
// Audio thread; none allocates, locks or logs.
#include <cstddef>

#include "fx/biquad.hpp"

namespace velmora::audio {

/// The most filters `highpass_blocks` runs side by side.
inline constexpr std::size_t kMaxParallelHighpasses = 4;

/// Does for each `filters[k]` and `blocks[k]` (k < count <= kMaxParallelHighpasses) what
/// `fx::stereo_biquad_process(*filters[k], blocks[k], n)` does: the silence hold, the state and
/// the filtered samples are the same (a silent block through a resting filter stays silent; a
/// negative zero may stay negative). The filters that run are advanced together, one frame of
/// all of them at a time, each channel in its own vector lane.
void highpass_blocks(fx::StereoBiquad* const* filters, float* const* blocks, std::size_t count, std::size_t n);

/// Largest absolute sample of `x[0..n)`; FLT_MAX as soon as a sample is not finite.
float block_peak(const float* x, std::size_t n);

/// `soft_clip` on `2 x frames` interleaved samples of `mix`, in place.
void soft_clip_block(float* mix, std::size_t frames);

}  // namespace velmora::audio
