#pragma once
// The 50 ms level envelope of a sample worked out while it decodes.
//
// Each block's sum of squares is summed in frame order, exactly as the one-pass envelope of the
// sample metadata does, so the blocks are bit-identical to it. The decoder's freshly written frames
// are still in the cache, so eight blocks are summed side by side (eight independent sums instead
// of one chain of dependent additions). Where the processor has AVX2, four frames of each of the
// eight blocks are squared in registers and turned so that each block's squares are added in
// frame order, four blocks to a register; elsewhere the squares are worked out a tile at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::sample_loader::loading {

class LevelEnvelope {
 public:
  /// `Fastest` takes the AVX2 kernel where the processor has it; `Portable` always the tiled one.
  /// Both give the same bits.
  enum class Kernel : std::uint8_t { Fastest, Portable };

  /// Blocks of llround(rate * 0.05) frames; a rate giving no frames per block gives no blocks.
  explicit LevelEnvelope(std::uint32_t sample_rate, Kernel kernel = Kernel::Fastest);

  /// Works out every group of eight whole blocks that the frames so far complete. `left` and
  /// `right` are the whole planes decoded so far (right empty for mono; equal lengths otherwise);
  /// frames already summed are not read again. With `first`, the spans hold the frames from
  /// `first` on instead (a window of the planes; `first` must not lie past the frames summed).
  void advance(std::span<const float> left, std::span<const float> right, std::size_t first = 0);
  /// Works out the rest (the last block may be short) and returns the block levels; `first` as
  /// for `advance`.
  std::vector<float> finish(std::span<const float> left, std::span<const float> right, std::size_t first = 0);
  /// Frames in a group of blocks summed side by side (0 when there are no blocks): a window of
  /// that many frames, starting where the summed frames end, completes one group.
  std::size_t group_frames() const;

 private:
  void group(const float* l, const float* r);
  void one_block(const float* l, const float* r, std::size_t n);

  std::size_t block_ = 0;
  bool wide_ = false;     // the AVX2 kernel
  std::size_t done_ = 0;  // frames summed
  std::vector<float> blocks_;
  std::vector<double> squares_;
};

}  // namespace velmora::sample_loader::loading
