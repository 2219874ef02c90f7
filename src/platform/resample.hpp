#pragma once
// Offline fixed-ratio sample-rate conversion of whole channels (libsoxr).
//
// The input is fed in 4096-frame chunks after a few zero frames of padding, the converter is then
// flushed, and the result is cut or zero-filled to exactly round(n x target / source) frames, so
// frame positions scaled by the same ratio stay aligned with the audio. The converter's own delay
// is kept: the result starts with the converter's first output frame.
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform::resample {

/// Frames fed to the converter per call.
inline constexpr std::size_t kChunkFrames = 4096;

/// Output length of `frames` input frames: (frames x target + source / 2) / source.
std::uint64_t expected_frames(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate);

/// Zero frames put before the input: round(source / target - 1), at least 0.
std::size_t pad_frames(std::uint32_t source_rate, std::uint32_t target_rate);

/// Converts one or two channels (`channels.size()` is 1 or 2) from `source_rate` to `target_rate`.
/// Stereo input is taken to the shorter channel's length. A source rate of 0, equal rates or no
/// frames return a copy. Errors: "create resampler: ...", "resample: ...", "resample tail: ...",
/// "resample flush: ..." with the converter's text after the colon.
core::Result<std::vector<std::vector<float>>> resample_channels(const std::vector<std::vector<float>>& channels,
                                                                std::uint32_t source_rate,
                                                                std::uint32_t target_rate);

}  // namespace velmora::platform::resample
