#pragma once
// Model dispatch: turns a parsed model into a running network. Chooses the family from
// `architecture`, a fixed-size variant or the general form from the geometry, reads the flat weight
// list in its fixed order, checks that exactly all weights were used, prints one "[Dispatcher]"
// line on standard output and hands the network out as an owned NamModel.
//
// Runs on the loading thread (never the audio thread); keeps nothing between calls. Geometry is
// bounded before anything is sized from it, so a hostile file cannot make it allocate without
// limit.
#include <cstddef>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "nam_inference/lstm.hpp"
#include "nam_inference/model_data.hpp"
#include "nam_inference/nam_model.hpp"
#include "nam_inference/wavenet.hpp"

namespace velmora::nam_inference {

/// Bounds on what a model file may ask for.
inline constexpr std::size_t kMaxLstmLayers = 16;
inline constexpr std::size_t kMaxLstmHidden = 1024;
inline constexpr std::size_t kMaxWaveNetChannels = 256;
inline constexpr std::size_t kMaxWaveNetHeadSize = 256;
inline constexpr std::size_t kMaxKernelSize = 64;
inline constexpr std::size_t kMaxDilation = 65536;
inline constexpr std::size_t kMaxLayersPerArray = 256;
/// Parameters, histories and scratch of one network together.
inline constexpr std::size_t kMaxModelBytes = std::size_t{256} * 1024 * 1024;

/// The weight list and a read position.
struct WeightCursor {
  std::span<const float> weights;
  std::size_t pos = 0;
};

/// The next n weights (advancing the position), or "Pesos insuficientes: …".
core::Result<std::span<const float>> take_weights(WeightCursor& cursor, std::size_t n);

/// in × out weights grouped by output, then out bias values when `has_bias` (zeros otherwise).
core::Result<Conv1x1> read_conv1x1(WeightCursor& cursor, std::size_t in, std::size_t out, bool has_bias);

/// One LSTM layer: 4H rows of (input_width + H) weights, 4H bias, H initial hidden, H initial cell.
core::Result<LstmLayerParams> read_lstm_weights(WeightCursor& cursor, std::size_t input_width, std::size_t hidden);

/// One layer array of the general WaveNet, in the weight order of the file; the dilated
/// convolutions are stored by output channel, then tap, then input channel. `layer_counter` is the
/// running layer number of the whole network; it advances by the number of layers.
core::Result<LayerArray> build_layer_array(WeightCursor& cursor, std::size_t input_size, std::size_t channels,
                                           std::size_t kernel_size, std::size_t head_size,
                                           std::span<const std::size_t> dilations, bool head_bias,
                                           std::size_t& layer_counter);

/// The WaveNet branch: a fixed variant when the layout matches one, else the general WaveNet.
core::Result<NamModelPtr> build_wavenet(const NamModelData& model);

/// The whole dispatch.
core::Result<NamModelPtr> build_nam_model(const NamModelData& model);

/// Whether two parsed models make the same network: the same family, the same variant or general
/// geometry as the dispatch reads it from their configurations, the same weights bit for bit and
/// the same sample rate. What the dispatch does not read (metadata, the version, the configured
/// head scale, keys a variant ignores) does not tell models apart, so a `.nam` and the `.namb`
/// written from it compare equal.
bool same_network(const NamModelData& a, const NamModelData& b);

}  // namespace velmora::nam_inference
