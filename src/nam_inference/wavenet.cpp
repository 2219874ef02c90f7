/*
 * Turns WaveNet parameters into the padded storage that the step code runs on, and hands audio to
 * that code. Construction checks the shapes, copies each array's weights into owned vectors and
 * fills view_ with raw pointers into them, so those vectors must keep their size for the object's
 * life. process, prewarm and reset then pass view_ to the routine that slot_ selects. The fixed
 * and general classes differ in the slot they pick and in the extra geometry check that the fixed
 * one makes first.
 */
#include "nam_inference/wavenet.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "nam_inference/lstm.hpp"  // detail::transpose_into

namespace velmora::nam_inference {

namespace {

/// Column-major padded copy of a Conv1x1's weights (rows = out).
std::vector<float> transposed(const Conv1x1& conv, std::size_t stride) {
  std::vector<float> w_t(conv.in * stride, 0.0f);
  detail::transpose_into(conv.weights.data(), conv.out, conv.in, stride, w_t.data());
  return w_t;
}

// Copies at most n values and leaves the rest of the stride at zero, so a width of 12 in a stride
// of 16 ends in four zero lanes. Taking the smaller of n and v.size() keeps a short vector from
// being read past its end; n itself must not exceed stride.
std::vector<float> padded(const std::vector<float>& v, std::size_t n, std::size_t stride) {
  std::vector<float> out(stride, 0.0f);
  std::copy_n(v.begin(), std::min(n, v.size()), out.begin());
  return out;
}

// A value outside the enum falls through to the general slot, but no such network gets built:
// variant_channels gives 0 for it, and checked_fixed and check_shapes together refuse a width of
// 0.
std::size_t slot_of(WaveNetVariant v) {
  switch (v) {
    case WaveNetVariant::Nano: return detail::kWnNano;
    case WaveNetVariant::Feather: return detail::kWnFeather;
    case WaveNetVariant::Lite: return detail::kWnLite;
    case WaveNetVariant::Standard: return detail::kWnStandard;
  }
  return detail::kWnDyn;
}

// The bias length counts even when has_bias is false, because the constructor copies biases
// without looking at that flag. A projection without bias must still carry `out` zeros.
bool conv_fits(const Conv1x1& conv, std::size_t in, std::size_t out) {
  return conv.in == in && conv.out == out && conv.weights.size() == in * out && conv.bias.size() == out;
}

/// The shapes the step code relies on: the second array reads the first array's output, each
/// array has at least one layer, every width and the kernel size are at least 1, and every weight
/// block has its stated length. Breaking them is a programming error (the dispatcher refuses such
/// geometry before building).
void check_shapes(const WaveNetParams& params) {
  const LayerArray& first = params.arrays[0];
  const LayerArray& second = params.arrays[1];
  bool ok = first.input_size == 1 && second.input_size == first.channels && second.head_size == 1;
  for (const LayerArray& a : params.arrays) {
    const std::size_t C = a.channels, K = a.kernel_size;
    ok = ok && C > 0 && K > 0 && a.head_size > 0 && !a.layers.empty() && conv_fits(a.input_proj, a.input_size, C) &&
         conv_fits(a.head_proj, C, a.head_size);
    for (const WaveNetLayer& l : a.layers) {
      // The constructor indexes conv_weights up to C * K * C - 1 without bounds checks, so the
      // length has to be exact: 48 values for C = 4 and K = 3.
      ok = ok && l.conv_weights.size() == C * K * C && l.conv_bias.size() == C && conv_fits(l.cond_proj, 1, C) &&
           conv_fits(l.out_proj, C, C);
    }
  }
  if (!ok) throw std::invalid_argument("WaveNet parameters do not match their geometry");
}

/// Sizes `v` for n floats starting on a 64-byte boundary and returns that start: the chunk buffers
/// are read and written in whole vectors, which then never straddle a cache line.
float* aligned_buffer(std::vector<float>& v, std::size_t n) {
  // The 16 spare floats cover the largest skip, which is 15. An address 16 bytes past a boundary
  // skips 48 bytes, or 12 floats; the outer % 64 turns the 64 of an already aligned address into
  // 0. The returned pointer holds only as long as v is not resized.
  v.assign(n + 16, 0.0f);
  const auto addr = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((64 - addr % 64) % 64) / sizeof(float);
}

}  // namespace

std::string_view variant_name(WaveNetVariant v) {
  switch (v) {
    case WaveNetVariant::Nano: return "Nano";
    case WaveNetVariant::Feather: return "Feather";
    case WaveNetVariant::Lite: return "Lite";
    case WaveNetVariant::Standard: return "Standard";
  }
  return "";
}

std::size_t variant_channels(WaveNetVariant v) {
  switch (v) {
    case WaveNetVariant::Nano: return 4;
    case WaveNetVariant::Feather: return 8;
    case WaveNetVariant::Lite: return 12;
    case WaveNetVariant::Standard: return 16;
  }
  return 0;
}

// Starts the layers 64 frames apart, so that their history moves fall on different samples instead
// of all at once. With the maximum advance of 1536 that the tests expect, layer 7 with hist 256
// starts at 256 + 1536 - 448 = 1344. The pattern repeats after 24 layers.
std::size_t first_history_pos(std::size_t hist, std::size_t layer_number) {
  return hist + detail::kHistoryMaxAdvance - 64 * (layer_number % 24);
}

// Room for the frames the oldest tap looks back over, plus a run of new ones. kernel_size must be
// at least 1, since the unsigned subtraction wraps at 0; a size of 1 needs no look-behind.
std::size_t history_frames(std::size_t kernel_size, std::size_t dilation) {
  return (kernel_size - 1) * dilation + detail::kHistoryRun;
}

WaveNetBase::WaveNetBase(const WaveNetParams& params, std::size_t slot) : slot_(slot) {
  // Has to come first: the copies below trust these shapes.
  check_shapes(params);
  for (std::size_t a = 0; a < 2; ++a) {
    const LayerArray& src = params.arrays[a];
    ArrayStore& st = arrays_[a];
    const std::size_t C = src.channels;
    const std::size_t K = src.kernel_size;
    const std::size_t S = detail::round_up16(C);
    const std::size_t HS = detail::round_up16(src.head_size);
    const std::size_t L = src.layers.size();

    st.in_t = transposed(src.input_proj, S);
    st.head_t = transposed(src.head_proj, HS);
    st.head_b = padded(src.head_proj.bias, src.head_size, HS);
    st.in_w = src.input_proj.weights;
    st.head_w = src.head_proj.weights;
    st.array_out.assign(S, 0.0f);
    st.head_sum.assign(S, 0.0f);
    st.head_out.assign(HS, 0.0f);
    st.tmp.assign(std::max(S, HS), 0.0f);
    // The view gets these aligned starts, not data() of the vectors, which may lie up to 15 floats
    // earlier.
    float* const z = aligned_buffer(st.z, detail::kWaveNetChunk * S);
    float* const block_out = aligned_buffer(st.block_out, detail::kWaveNetChunk * S);
    float* const block_head_sum = aligned_buffer(st.block_head_sum, detail::kWaveNetChunk * S);
    float* const block_head_out = aligned_buffer(st.block_head_out, detail::kWaveNetChunk * HS);

    // Sized before any element's address is taken: the view keeps pointers into layer_views and
    // hists, which later growth would leave dangling.
    st.layers.resize(L);
    st.layer_views.resize(L);
    st.hists.resize(L);
    std::size_t total_frames = 0;
    // The layers of an array share one allocation, so the total must be known before it is cut
    // into slices. Frames lie C floats apart there, not S.
    for (const WaveNetLayer& layer : src.layers) total_frames += history_frames(K, layer.dilation);
    // Padding after the last frame: the step code reads and writes whole vectors of up to 16 lanes.
    float* const history = aligned_buffer(st.history, total_frames * C + 16);

    std::size_t offset = 0;
    for (std::size_t j = 0; j < L; ++j) {
      const WaveNetLayer& layer = src.layers[j];
      LayerStore& ls = st.layers[j];
      // conv_weights is [o][k][i]; the step code reads tap k, column i, row o at (k*C + i)*S + o.
      ls.conv_t.assign(K * C * S, 0.0f);
      for (std::size_t o = 0; o < C; ++o) {
        for (std::size_t k = 0; k < K; ++k) {
          // With C = 4, K = 3 and S = 16, the weight for o = 3, k = 1, i = 2 moves from (3 * 3 +
          // 1) * 4 + 2 = 42 to (1 * 4 + 2) * 16 + 3 = 99.
          for (std::size_t i = 0; i < C; ++i) ls.conv_t[(k * C + i) * S + o] = layer.conv_weights[(o * K + k) * C + i];
        }
      }
      ls.conv_bias = padded(layer.conv_bias, C, S);
      ls.cond = padded(layer.cond_proj.weights, C, S);
      ls.out_t = transposed(layer.out_proj, S);
      ls.out_bias = padded(layer.out_proj.bias, C, S);
      ls.conv_w = layer.conv_weights;
      ls.out_w = layer.out_proj.weights;
      st.layer_views[j] = detail::WnLayerView{layer.dilation,   ls.conv_t.data(), ls.conv_bias.data(), ls.cond.data(),
                                              ls.out_t.data(),  ls.out_bias.data(), ls.conv_w.data(),  ls.out_w.data()};

      detail::HistoryDesc& h = st.hists[j];
      h.hist = (K - 1) * layer.dilation;
      h.capacity = history_frames(K, layer.dilation);
      h.data = history + offset * C;
      // The layer number runs on across both arrays, so the second array continues the stagger
      // where the first ended instead of repeating it.
      h.pos = first_history_pos(h.hist, src.first_layer_number + j);
      offset += h.capacity;
    }

    detail::WnArrayView& v = view_.arrays[a];
    v.input_size = src.input_size;
    v.channels = C;
    v.kernel_size = K;
    v.head_size = src.head_size;
    v.stride = S;
    v.head_stride = HS;
    v.head_bias = src.head_bias;
    v.in_t = st.in_t.data();
    v.head_t = st.head_t.data();
    v.head_b = st.head_b.data();
    v.in_w = st.in_w.data();
    v.head_w = st.head_w.data();
    v.num_layers = L;
    v.layers = st.layer_views.data();
    v.hists = st.hists.data();
    v.array_out = st.array_out.data();
    v.head_sum = st.head_sum.data();
    v.head_out = st.head_out.data();
    v.z = z;
    v.tmp = st.tmp.data();
    v.block_out = block_out;
    v.block_head_sum = block_head_sum;
    v.block_head_out = block_head_out;
  }
  view_.head_sum_width = params.arrays[0].head_size;
  view_.head_scale = params.head_scale;
}

// Handles as many samples as the shorter span holds and leaves any further output untouched. The
// kernel table is fetched on each call and not kept from construction.
void WaveNetBase::process(std::span<const float> input, std::span<float> output) {
  const std::size_t n = std::min(input.size(), output.size());
  if (n == 0) return;
  detail::ops_for_call().wavenet_process[slot_](view_, input.data(), output.data(), n);
}

void WaveNetBase::settle() { detail::ops_for_call().wavenet_settle[slot_](view_); }

void WaveNetBase::prewarm(std::size_t) { settle(); }

void WaveNetBase::reset() {
  for (ArrayStore& st : arrays_) {
    for (std::vector<float>* v : {&st.history, &st.array_out, &st.head_sum, &st.head_out, &st.z, &st.tmp, &st.block_out,
                                    &st.block_head_sum, &st.block_head_out}) {
      // hists is left out, which is what keeps the positions. With nonzero biases, all-zero
      // signals are not the network's steady response to silence, so settle has to follow.
      std::fill(v->begin(), v->end(), 0.0f);
    }
  }
  settle();
}

std::size_t WaveNetBase::history_pos(std::size_t array, std::size_t layer) const {
  return arrays_.at(array).hists.at(layer).pos;
}

namespace {
/// The fixed step code has the variant's widths and kernel size compiled in.
const WaveNetParams& checked_fixed(WaveNetVariant variant, const WaveNetParams& params) {
  const std::size_t C = variant_channels(variant);
  const LayerArray& a = params.arrays[0];
  const LayerArray& b = params.arrays[1];
  // Runs before the base constructor and looks only at what the compiled code fixes: Nano, for
  // instance, needs widths 4 and 2 and a first head size of 2. Layer counts and dilations stay
  // free, and the remaining shapes are left to check_shapes.
  if (a.channels != C || a.kernel_size != 3 || a.head_size != C / 2 || b.channels != C / 2 || b.kernel_size != 3) {
    throw std::invalid_argument("WaveNetFixed: parameters of another geometry");
  }
  return params;
}
}  // namespace

WaveNetFixed::WaveNetFixed(WaveNetVariant variant, const WaveNetParams& params)
    : WaveNetBase(checked_fixed(variant, params), slot_of(variant)), variant_(variant) {}

WaveNetDyn::WaveNetDyn(const WaveNetParams& params) : WaveNetBase(params, detail::kWnDyn) {}

}  // namespace velmora::nam_inference
