#pragma once
// LSTM amp networks: a stack of LSTM layers (one hidden size for all) and a linear head.
//
// `FixedLstm<L, H>` covers the seven common geometries (1×8, 1×12, 1×16, 1×24, 2×8, 2×12, 2×16)
// with every size a constant and all parameters and state in one block inside the object, and uses
// the fast tanh / sigmoid for every activation. `DynamicLstm` takes any layer count and hidden size,
// allocates each buffer once at construction, and applies activations as slices (values past the
// last whole vector use the precise tanhf). Both are built by the dispatcher from the parameter
// blocks read from a model file; `process`, `prewarm` and `reset` never allocate.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "nam_inference/nam_model.hpp"
#include "nam_inference/net_core.hpp"

namespace velmora::nam_inference {

/// One layer's parameters as a model file stores them.
struct LstmLayerParams {
  std::vector<float> weights;  // 4H rows of (I + H), row-major; gate blocks i, f, g, o
  std::vector<float> bias;     // 4H
  std::vector<float> hidden;   // initial hidden state, H
  std::vector<float> cell;     // initial cell state, H
};

struct LstmParams {
  std::size_t num_layers = 0;
  std::size_t hidden_size = 0;
  std::vector<LstmLayerParams> layers;  // num_layers entries, first layer first (input width 1)
  std::vector<float> out_weights;       // H
  float out_bias = 0.0f;
};

/// True for the seven geometries that have a `FixedLstm`.
bool is_fixed_lstm_geometry(std::size_t num_layers, std::size_t hidden_size);

/// A `FixedLstm` of the parameters' geometry (which must be one of the seven; sizes already checked
/// by the caller), or nullptr for any other geometry.
NamModelPtr make_fixed_lstm(const LstmParams& params);

/// Sample-by-sample LSTM with any number of layers and any hidden size. Parameter sizes must match
/// the geometry (the dispatcher guarantees it); the constructor throws std::invalid_argument when
/// they do not.
class DynamicLstm final : public NamModel {
 public:
  explicit DynamicLstm(const LstmParams& params);
  void process(std::span<const float> input, std::span<float> output) override;
  void prewarm(std::size_t frames) override;
  void reset() override;

 private:
  struct Layer {
    std::vector<float> w_t, bias, gates, cell, xh, cell_tanh, scratch;
  };
  std::size_t num_layers_;
  std::size_t hidden_;
  std::vector<Layer> layers_;
  std::vector<detail::LstmLayerView> views_;
  std::vector<float> out_w_;
  float out_b_;
};

namespace detail {
/// Slot of a fixed geometry in IsaOps::lstm_fixed.
constexpr std::size_t lstm_fixed_slot(std::size_t layers, std::size_t hidden) {
  if (layers == 1) return hidden == 8 ? 0 : hidden == 12 ? 1 : hidden == 16 ? 2 : 3;
  return hidden == 8 ? 4 : hidden == 12 ? 5 : 6;
}

/// Rearranges a row-major rows × cols matrix into the column-major padded layout of net_core.hpp.
void transpose_into(const float* row_major, std::size_t rows, std::size_t cols, std::size_t stride, float* w_t);

/// Runs `frames` zero samples through `model` in blocks of at most 512 (stack buffers only).
void run_silence(NamModel& model, std::size_t frames);

/// Throws std::invalid_argument when a parameter block's length does not match the geometry
/// (a programming error: the dispatcher always passes matching blocks).
void check_lstm_params(const LstmParams& params);
}  // namespace detail

template <std::size_t L, std::size_t H>
class FixedLstm final : public NamModel {
  static_assert(L == 1 || L == 2);

 public:
  /// Throws std::invalid_argument when `params` is not an L × H parameter set.
  explicit FixedLstm(const LstmParams& params) {
    detail::check_lstm_params(params);
    if (params.num_layers != L || params.hidden_size != H) {
      throw std::invalid_argument("FixedLstm: parameters of another geometry");
    }
    init_layer(store0_, params.layers[0], 1);
    if constexpr (L > 1) init_layer(store1_, params.layers[1], H);
    std::copy_n(params.out_weights.begin(), H, out_w_.begin());
    out_b_ = params.out_bias;
  }

  void process(std::span<const float> input, std::span<float> output) override {
    const std::size_t n = std::min(input.size(), output.size());
    if (n == 0) return;
    const detail::IsaOps& ops = detail::ops_for_call();
    detail::LstmLayerView views[L];
    views[0] = view_of(store0_, 1);
    if constexpr (L > 1) views[1] = view_of(store1_, H);
    detail::LstmView net{L, H, views, out_w_.data(), out_b_};
    ops.lstm_fixed[detail::lstm_fixed_slot(L, H)](net, input.data(), output.data(), n);
  }

  void prewarm(std::size_t frames) override { detail::run_silence(*this, frames); }

  void reset() override {
    clear(store0_);
    if constexpr (L > 1) clear(store1_);
    detail::run_silence(*this, 2048);
  }

 private:
  static constexpr std::size_t kStride = detail::round_up16(4 * H);
  static constexpr std::size_t kHPad = detail::round_up16(H);

  template <std::size_t I>
  struct Store {
    std::array<float, (I + H) * kStride> w_t{};
    std::array<float, kStride> bias{};
    std::array<float, kStride> gates{};
    std::array<float, kHPad> cell{};
    std::array<float, I + H> xh{};
    std::array<float, kHPad> cell_tanh{};
    std::array<float, kHPad> scratch{};
  };
  struct Nothing {};

  template <std::size_t I>
  static void init_layer(Store<I>& s, const LstmLayerParams& p, std::size_t) {
    detail::transpose_into(p.weights.data(), 4 * H, I + H, kStride, s.w_t.data());
    std::copy_n(p.bias.begin(), 4 * H, s.bias.begin());
    std::copy_n(p.hidden.begin(), H, s.xh.begin() + I);
    std::copy_n(p.cell.begin(), H, s.cell.begin());
  }

  template <std::size_t I>
  static detail::LstmLayerView view_of(Store<I>& s, std::size_t) {
    return detail::LstmLayerView{I,          H,          kStride,        s.w_t.data(),       s.bias.data(),
                                 s.gates.data(), s.cell.data(), s.xh.data(), s.cell_tanh.data(), s.scratch.data()};
  }

  template <std::size_t I>
  static void clear(Store<I>& s) {
    s.gates.fill(0.0f);
    s.cell.fill(0.0f);
    s.xh.fill(0.0f);
    s.cell_tanh.fill(0.0f);
    s.scratch.fill(0.0f);
  }

  Store<1> store0_;
  [[no_unique_address]] std::conditional_t<(L > 1), Store<H>, Nothing> store1_;
  std::array<float, H> out_w_{};
  float out_b_ = 0.0f;
};

}  // namespace velmora::nam_inference
