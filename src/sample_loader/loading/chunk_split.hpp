#pragma once
// Splitting a decoded chunk of interleaved frames into a sample's channel planes.
//
// A load writes hundreds of megabytes of planes that nothing reads again soon, so the planes are
// written with streaming stores where the processor has AVX2: they go to memory without first
// reading each line into the cache and without pushing out what the decoder is working on. The
// frames that the level envelope still needs are copied into a small window that stays in the
// cache, and the non-finite check and the dual-mono test are done on the frames in registers in
// the same pass.
#include <cstddef>
#include <cstdint>

namespace velmora::sample_loader::loading {

enum class SplitKernel : std::uint8_t {
  Fastest,   ///< streaming stores with AVX2 where the processor has it, else `Portable`
  Portable,  ///< ordinary stores, one frame at a time
};

struct SplitTarget {
  float* left = nullptr;         ///< the first channel's plane
  float* right = nullptr;        ///< the second channel's plane; null for a mono sample
  float* window_left = nullptr;  ///< copy of the first channel (null: no copy)
  float* window_right = nullptr; ///< copy of the second channel (null for mono or no copy)
};

/// Writes `frames` frames of `channels` interleaved channels from `src`: channel 0 to `left` (and
/// `window_left`), channel 1 to `right` (and `window_right`) when `right` is set; further channels
/// are dropped. With `zero_non_finite`, infinities and NaNs are written as +0. Returns whether
/// every frame written had two channels with identical bits (true for a mono target). Streaming
/// stores are fenced before returning, so the planes may be handed to another thread afterwards.
bool split_chunk(const float* src, std::size_t frames, std::uint32_t channels, bool zero_non_finite,
                 const SplitTarget& to, SplitKernel kernel = SplitKernel::Fastest);

/// `split_chunk` for frames of packed little-endian signed 24-bit samples (three bytes each): a
/// sample x is written as the float x / 2^23, bit for bit the value of libsndfile's normalised
/// float read. Integer samples are always finite, so nothing is zeroed.
bool split_pcm24_chunk(const std::uint8_t* src, std::size_t frames, std::uint32_t channels, const SplitTarget& to,
                       SplitKernel kernel = SplitKernel::Fastest);

/// Whether `Fastest` uses the streaming AVX2 kernel on this processor.
bool split_chunk_streams();

}  // namespace velmora::sample_loader::loading
