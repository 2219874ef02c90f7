#pragma once
// WaveNet amp networks: two layer arrays of dilated causal convolutions with tanh activations,
// residual connections and summed heads.
//
// `WaveNetFixed` runs the four common widths (Nano 4, Feather 8, Lite 12, Standard 16; kernel
// size 3, second array half as wide) with step code compiled for those constant widths;
// `WaveNetDyn` runs any width, kernel size and head size. For the same parameters both perform the
// same operations in the same order, so on one kernel path their outputs are identical. All storage
// (parameters, histories, scratch) is allocated at construction; `process`, `prewarm` and `reset`
// never allocate.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "nam_inference/nam_model.hpp"
#include "nam_inference/net_core.hpp"

namespace velmora::nam_inference {

/// A 1×1 convolution: weights of `out` rows of `in` values, and a bias used when `has_bias`.
struct Conv1x1 {
  std::size_t in = 0;
  std::size_t out = 0;
  std::vector<float> weights;  // out × in, row-major
  std::vector<float> bias;     // out (zeros without bias)
  bool has_bias = false;
};

struct WaveNetLayer {
  std::size_t dilation = 0;
  std::vector<float> conv_weights;  // C × K × C: by output channel, then tap (oldest first), then input
  std::vector<float> conv_bias;     // C
  Conv1x1 cond_proj;                // 1 → C, no bias
  Conv1x1 out_proj;                 // C → C, with bias
};

struct LayerArray {
  std::size_t input_size = 0;
  std::size_t channels = 0;
  std::size_t kernel_size = 0;
  std::size_t head_size = 0;
  bool head_bias = false;
  Conv1x1 input_proj;  // input_size → channels, no bias
  std::vector<WaveNetLayer> layers;
  Conv1x1 head_proj;   // channels → head_size
  /// Running number of this array's first layer across the whole network (0 for the first array).
  std::size_t first_layer_number = 0;
};

struct WaveNetParams {
  std::array<LayerArray, 2> arrays;
  float head_scale = 0.0f;
};

enum class WaveNetVariant { Nano, Feather, Lite, Standard };

/// "Nano", "Feather", "Lite", "Standard".
std::string_view variant_name(WaveNetVariant variant);
/// The first-array width of a variant: 4, 8, 12, 16.
std::size_t variant_channels(WaveNetVariant variant);

/// First history position of the layer with running number `layer_number` and look-behind `hist`.
std::size_t first_history_pos(std::size_t hist, std::size_t layer_number);

/// Frames of storage a layer history needs, and the bytes a whole network's storage takes (for the
/// size bounds checked before building).
std::size_t history_frames(std::size_t kernel_size, std::size_t dilation);

class WaveNetBase : public NamModel {
 public:
  void process(std::span<const float> input, std::span<float> output) override;
  /// Settles into the steady state for silence; `frames` is not used.
  void prewarm(std::size_t frames) override;
  /// Zeroes every stored signal value, keeps every history position, then settles.
  void reset() override;

  /// Current history position of a layer (array 0 or 1, layer index within the array).
  std::size_t history_pos(std::size_t array, std::size_t layer) const;

 protected:
  WaveNetBase(const WaveNetParams& params, std::size_t slot);

 private:
  struct LayerStore {
    std::vector<float> conv_t, conv_bias, cond, out_t, out_bias, conv_w, out_w;
  };
  struct ArrayStore {
    std::vector<LayerStore> layers;
    std::vector<detail::WnLayerView> layer_views;
    std::vector<detail::HistoryDesc> hists;
    std::vector<float> history;
    std::vector<float> in_t, head_t, head_b, in_w, head_w, array_out, head_sum, head_out, z, tmp;
    std::vector<float> block_out, block_head_sum, block_head_out;
  };
  void settle();

  std::array<ArrayStore, 2> arrays_;
  detail::WaveNetView view_;
  std::size_t slot_;
};

/// One of the four fixed-width networks; `params` must have that variant's shapes (else the
/// constructor throws std::invalid_argument, as both constructors do for inconsistent shapes).
class WaveNetFixed final : public WaveNetBase {
 public:
  WaveNetFixed(WaveNetVariant variant, const WaveNetParams& params);
  WaveNetVariant variant() const { return variant_; }

 private:
  WaveNetVariant variant_;
};

/// The general WaveNet: any channel width, kernel size, head size and dilation lists (each array
/// at least one layer, all widths and the kernel size at least 1).
class WaveNetDyn final : public WaveNetBase {
 public:
  explicit WaveNetDyn(const WaveNetParams& params);
};

}  // namespace velmora::nam_inference
