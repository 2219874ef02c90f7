/*
 * Turns LSTM parameter blocks into padded column-major buffers and runs samples through the kernel
 * set chosen for each call. Parameters are checked against their geometry before any copy that
 * depends on their sizes. The recurrent state stays in the layer buffers between process calls, so
 * consecutive blocks continue one signal. Warming up and resetting both push zero samples through
 * that same process path.
 */
#include "nam_inference/lstm.hpp"

#include <memory>
#include <stdexcept>

namespace velmora::nam_inference {

namespace detail {

// Only rows entries of each column are written, so callers zero the target first. With a stride of
// 16, row 1 of column 2 lands at index 33.
void transpose_into(const float* row_major, std::size_t rows, std::size_t cols, std::size_t stride, float* w_t) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) w_t[c * stride + r] = row_major[r * cols + c];
  }
}

// The output is thrown away; the point is to advance the model's state. 1200 frames run as 512,
// 512 and 176, and 0 frames do nothing.
void run_silence(NamModel& model, std::size_t frames) {
  constexpr std::size_t kBlock = 512;
  float zeros[kBlock] = {};
  float sink[kBlock];
  while (frames > 0) {
    const std::size_t n = std::min(frames, kBlock);
    model.process(std::span<const float>(zeros, n), std::span<float>(sink, n));
    frames -= n;
  }
}

// The loop stops at the first mismatch. For H = 8 the first layer needs 32 * 9 = 288 weights and a
// later one 32 * 16 = 512.
void check_lstm_params(const LstmParams& p) {
  const std::size_t H = p.hidden_size;
  bool ok = p.layers.size() == p.num_layers && p.out_weights.size() == H;
  for (std::size_t l = 0; ok && l < p.layers.size(); ++l) {
    const LstmLayerParams& ly = p.layers[l];
    const std::size_t I = l == 0 ? 1 : H;
    ok = ly.weights.size() == 4 * H * (I + H) && ly.bias.size() == 4 * H && ly.hidden.size() == H &&
         ly.cell.size() == H;
  }
  if (!ok) throw std::invalid_argument("LSTM parameters do not match their geometry");
}

}  // namespace detail

bool is_fixed_lstm_geometry(std::size_t num_layers, std::size_t hidden_size) {
  if (num_layers == 1) return hidden_size == 8 || hidden_size == 12 || hidden_size == 16 || hidden_size == 24;
  if (num_layers == 2) return hidden_size == 8 || hidden_size == 12 || hidden_size == 16;
  return false;
}

NamModelPtr make_fixed_lstm(const LstmParams& p) {
  switch (p.num_layers * 100 + p.hidden_size) {
    case 108: return std::make_unique<FixedLstm<1, 8>>(p);
    case 112: return std::make_unique<FixedLstm<1, 12>>(p);
    case 116: return std::make_unique<FixedLstm<1, 16>>(p);
    case 124: return std::make_unique<FixedLstm<1, 24>>(p);
    case 208: return std::make_unique<FixedLstm<2, 8>>(p);
    case 212: return std::make_unique<FixedLstm<2, 12>>(p);
    case 216: return std::make_unique<FixedLstm<2, 16>>(p);
    default: return nullptr;
  }
}

DynamicLstm::DynamicLstm(const LstmParams& p)
    : num_layers_(p.num_layers), hidden_(p.hidden_size), out_w_(p.out_weights), out_b_(p.out_bias) {
  detail::check_lstm_params(p);
  const std::size_t H = hidden_;
  const std::size_t stride = detail::round_up16(4 * H);
  const std::size_t hpad = detail::round_up16(H);
  layers_.resize(num_layers_);
  views_.resize(num_layers_);
  for (std::size_t l = 0; l < num_layers_; ++l) {
    const std::size_t I = l == 0 ? 1 : H;
    Layer& ly = layers_[l];
    const LstmLayerParams& src = p.layers[l];
    ly.w_t.assign((I + H) * stride, 0.0f);
    detail::transpose_into(src.weights.data(), 4 * H, I + H, stride, ly.w_t.data());
    ly.bias.assign(stride, 0.0f);
    std::copy_n(src.bias.begin(), 4 * H, ly.bias.begin());
    ly.gates.assign(stride, 0.0f);
    ly.cell.assign(hpad, 0.0f);
    std::copy_n(src.cell.begin(), H, ly.cell.begin());
    ly.xh.assign(I + H, 0.0f);
    std::copy_n(src.hidden.begin(), H, ly.xh.begin() + I);
    ly.cell_tanh.assign(hpad, 0.0f);
    ly.scratch.assign(hpad, 0.0f);
    // The view keeps raw pointers, so the layer's vectors must not reallocate from here on.
    views_[l] = detail::LstmLayerView{I,           H,           stride,           ly.w_t.data(),       ly.bias.data(),
                                      ly.gates.data(), ly.cell.data(), ly.xh.data(), ly.cell_tanh.data(), ly.scratch.data()};
  }
}

void DynamicLstm::process(std::span<const float> input, std::span<float> output) {
  // The shorter span sets the length; output samples past it are left untouched.
  const std::size_t n = std::min(input.size(), output.size());
  if (n == 0) return;
  const detail::IsaOps& ops = detail::ops_for_call();
  detail::LstmView net{num_layers_, hidden_, views_.data(), out_w_.data(), out_b_};
  ops.lstm_dyn(net, input.data(), output.data(), n);
}

void DynamicLstm::prewarm(std::size_t frames) { detail::run_silence(*this, frames); }

// State restarts from zeros, not from the initial hidden and cell values in the parameters, and
// then settles over 2048 silent samples. Clearing xh also clears the hidden state.
void DynamicLstm::reset() {
  for (Layer& ly : layers_) {
    std::fill(ly.gates.begin(), ly.gates.end(), 0.0f);
    std::fill(ly.cell.begin(), ly.cell.end(), 0.0f);
    std::fill(ly.xh.begin(), ly.xh.end(), 0.0f);
    std::fill(ly.cell_tanh.begin(), ly.cell_tanh.end(), 0.0f);
  }
  detail::run_silence(*this, 2048);
}

}  // namespace velmora::nam_inference
