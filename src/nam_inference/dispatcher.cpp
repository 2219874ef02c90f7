/*
 * Turns parsed model data into a runnable LSTM or WaveNet. build_nam_model picks a builder by
 * architecture name; the builder checks the geometry, reads the flat weight list through one
 * WeightCursor, requires that no weight is left over, and constructs a fixed or a dynamic network.
 * The weight list carries no markers, so the order of the reads is the format itself, and swapping
 * two reads would load wrong values without an error. same_network mirrors the builders' choices
 * to tell whether two models lead to the same network.
 */
#include "nam_inference/dispatcher.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace velmora::nam_inference {

namespace {

using core::err;

/// Sizes computed from file values, saturating to "too large" instead of wrapping.
struct CheckedSize {
  std::size_t value = 0;
  // Once set, the flag survives every later sum and product, so a long formula needs a single
  // check at its end. The value means nothing while it is set.
  bool overflow = false;

  CheckedSize() = default;
  CheckedSize(std::size_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  friend CheckedSize operator+(CheckedSize a, CheckedSize b) {
    CheckedSize r;
    r.overflow = a.overflow || b.overflow || __builtin_add_overflow(a.value, b.value, &r.value);
    return r;
  }
  friend CheckedSize operator*(CheckedSize a, CheckedSize b) {
    CheckedSize r;
    r.overflow = a.overflow || b.overflow || __builtin_mul_overflow(a.value, b.value, &r.value);
    return r;
  }
};

// Gives the next multiple of 16 strictly above n, so 8 becomes 16 and 16 becomes 32. The inner sum
// cannot wrap, because n / 16 is far below the limit of size_t.
CheckedSize pad16(std::size_t n) { return CheckedSize(n / 16 + 1) * 16; }

std::string too_large(std::string_view what, std::uint64_t value, std::uint64_t limit) {
  return fmt::format("Geometria fora dos limites: {} = {} (máximo {})", what, value, limit);
}

std::optional<std::string> check_size(CheckedSize floats) {
  // The conversion to bytes can overflow by itself, so it is done in CheckedSize too and the flag
  // is tested before the value.
  const CheckedSize bytes = floats * sizeof(float);
  if (bytes.overflow || bytes.value > kMaxModelBytes) {
    return fmt::format("Modelo grande demais: a geometria exige mais de {} bytes", kMaxModelBytes);
  }
  return std::nullopt;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

/// Six decimals, with the spellings "NaN", "inf" and "-inf" for the non-finite values.
std::string six_decimals(float v) {
  // The non-finite cases come first because fmt would print a NaN in lower case and might add a
  // sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.6f}", v);
}

core::Result<void> check_all_used(const WeightCursor& c) {
  // Too few weights already fail in take_weights, so this catches the opposite case: weights left
  // over, which means the stated geometry does not fit the data.
  if (c.pos != c.weights.size()) {
    return err(fmt::format("Modelo com pesos inconsistentes: consumidos {}, total {}", c.pos, c.weights.size()));
  }
  return {};
}

// ---- LSTM ---------------------------------------------------------------------------------------

core::Result<NamModelPtr> build_lstm(const NamModelData& model) {
  const NamConfig& cfg = model.config;
  if (!cfg.num_layers || !cfg.hidden_size) {
    return err("Geometria LSTM não detectável (verifique num_layers e hidden_size)");
  }
  const std::uint64_t L = *cfg.num_layers;
  const std::uint64_t H = *cfg.hidden_size;
  // Both values are bounded before the size estimate, since the loop there runs num_layers times
  // and 4 * H is plain arithmetic without an overflow check.
  if (L > kMaxLstmLayers) return err(too_large("num_layers", L, kMaxLstmLayers));
  if (H > kMaxLstmHidden) return err(too_large("hidden_size", H, kMaxLstmHidden));
  // Starts with the output weights, one per hidden unit, and the output bias.
  CheckedSize floats = CheckedSize(H) + 1;
  for (std::uint64_t l = 0; l < L; ++l) {
    const std::size_t I = l == 0 ? 1 : H;
    // Per layer this counts a padded matrix of I + H rows, two padded vectors of 4 * H, three of H
    // and one unpadded row of I + H. For H = 16 and I = 1 that is 17 * 80 + 80 * 2 + 32 * 3 + 17 =
    // 1633 floats.
    floats = floats + CheckedSize(I + H) * pad16(4 * H) + pad16(4 * H) * 2 + pad16(H) * 3 + (I + H);
  }
  if (auto e = check_size(floats)) return err(*e);

  WeightCursor cursor{model.weights, 0};
  LstmParams params;
  params.num_layers = L;
  params.hidden_size = H;
  params.layers.reserve(L);
  for (std::uint64_t l = 0; l < L; ++l) {
    // The first layer takes the single input sample, and each later one takes the H outputs of the
    // layer before. A 1×16 model therefore needs 4 * 16 * 17 + 64 + 16 + 16 = 1184 weights here,
    // and 1201 with the output weights and bias.
    auto layer = read_lstm_weights(cursor, l == 0 ? 1 : H, H);
    if (!layer) return err(std::move(layer.error()));
    params.layers.push_back(std::move(*layer));
  }
  auto head = take_weights(cursor, H);
  if (!head) return err(std::move(head.error()));
  // take_weights returns a view into the model's weights, so the values are copied to let params
  // outlive the model data.
  params.out_weights.assign(head->begin(), head->end());
  auto bias = take_weights(cursor, 1);
  if (!bias) return err(std::move(bias.error()));
  params.out_bias = (*bias)[0];
  if (auto used = check_all_used(cursor); !used) return err(std::move(used.error()));

  const std::size_t count = model.weights.size();
  // Both branches receive the same params, so the choice affects which class runs the network and
  // not how the weights are read.
  if (is_fixed_lstm_geometry(L, H)) {
    NamModelPtr net = make_fixed_lstm(params);
    if (L == 1) {
      print_line(fmt::format("[Dispatcher] LSTM 1×{} construído — pesos={}", H, count));
    } else {
      print_line(fmt::format("[Dispatcher] LSTM {}×{} construído — pesos={}", L, H, count));
    }
    return net;
  }
  NamModelPtr net = std::make_unique<DynamicLstm>(params);
  print_line(fmt::format("[Dispatcher] LSTM Dinâmico {}×{} construído — pesos={}", L, H, count));
  return net;
}

// ---- WaveNet ------------------------------------------------------------------------------------

const std::vector<std::uint64_t> kDilations10 = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
const std::vector<std::uint64_t> kDilations7 = {1, 2, 4, 8, 16, 32, 64};
const std::vector<std::uint64_t> kDilations13 = {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

// Describes a geometry that has its own network class. head is both the head size of the first
// array and the channel count of the second, as read_wavenet uses it.
struct FixedRow {
  WaveNetVariant variant;
  std::uint64_t channels;
  const std::vector<std::uint64_t>* first;
  const std::vector<std::uint64_t>* second;
  std::size_t head;
};

const FixedRow kFixedRows[] = {
    {WaveNetVariant::Standard, 16, &kDilations10, &kDilations10, 8},
    {WaveNetVariant::Lite, 12, &kDilations7, &kDilations13, 6},
    {WaveNetVariant::Feather, 8, &kDilations7, &kDilations13, 4},
    {WaveNetVariant::Nano, 4, &kDilations7, &kDilations13, 2},
};

// Returns a pointer into kFixedRows, or null when the dynamic network has to be used. same_network
// relies on these pointers being unique per row.
const FixedRow* fixed_variant_of(const NamConfig& cfg) {
  if (cfg.layers.size() != 2) return nullptr;
  const NamLayerConfig& a = cfg.layers[0];
  const NamLayerConfig& b = cfg.layers[1];
  if (a.gated.value_or(false) || b.gated.value_or(false)) return nullptr;
  // The first array must have no head bias and the second must state one. A missing value on the
  // second counts as false here, so such a model goes to the dynamic path, where the default is
  // true.
  if (a.head_bias.value_or(false) || !b.head_bias.value_or(false)) return nullptr;
  if (!a.channels || !a.dilations || !b.dilations) return nullptr;
  for (const FixedRow& row : kFixedRows) {
    // Dilations must agree in number, value and order; a single differing entry means no match.
    if (*a.channels == row.channels && *a.dilations == *row.first && *b.dilations == *row.second) return &row;
  }
  return nullptr;
}

std::vector<std::size_t> to_sizes(const std::vector<std::uint64_t>& v) { return {v.begin(), v.end()}; }

/// Builds both arrays (first: input 1, C channels, head Hd; second: input C, Hd channels, head 1)
/// and takes the head scale.
core::Result<WaveNetParams> read_wavenet(WeightCursor& cursor, std::size_t C, std::size_t K, std::size_t Hd,
                                         const std::vector<std::size_t>& d0, const std::vector<std::size_t>& d1,
                                         bool head_bias0, bool head_bias1) {
  WaveNetParams params;
  // Shared by both arrays so that layer numbers run on: with ten layers in the first array, the
  // second starts at 10.
  std::size_t counter = 0;
  auto first = build_layer_array(cursor, 1, C, K, Hd, d0, head_bias0, counter);
  if (!first) return err(std::move(first.error()));
  auto second = build_layer_array(cursor, C, Hd, K, 1, d1, head_bias1, counter);
  if (!second) return err(std::move(second.error()));
  // The head scale is the last weight of the list, so it can be taken only after both arrays have
  // been read.
  auto scale = take_weights(cursor, 1);
  if (!scale) return err(std::move(scale.error()));
  params.arrays[0] = std::move(*first);
  params.arrays[1] = std::move(*second);
  params.head_scale = (*scale)[0];
  if (auto used = check_all_used(cursor); !used) return err(std::move(used.error()));
  return params;
}

/// Floats a WaveNet of this geometry keeps (parameters, histories, scratch), overflow-checked.
CheckedSize wavenet_floats(std::size_t C, std::size_t K, std::size_t Hd, const std::vector<std::size_t>& d0,
                           const std::vector<std::size_t>& d1) {
  CheckedSize total;
  const std::size_t in_sizes[2] = {1, C};
  // The second array is as wide as the first array's head and ends in a single output, matching
  // the calls in read_wavenet.
  const std::size_t widths[2] = {C, Hd};
  const std::size_t heads[2] = {Hd, 1};
  const std::vector<std::size_t>* dils[2] = {&d0, &d1};
  for (int a = 0; a < 2; ++a) {
    const std::size_t c = widths[a];
    const CheckedSize S = pad16(c);
    const CheckedSize HS = pad16(heads[a]);
    total = total + S * in_sizes[a] + HS * c + HS * 2 + S * 5;
    for (std::size_t d : *dils[a]) {
      // A layer looks back (K - 1) * d frames, so K = 3 and d = 512 need 1024 frames plus the run
      // length. K must be at least 1, or the subtraction would wrap; build_wavenet rejects 0
      // beforehand.
      const CheckedSize hist_frames = CheckedSize(K - 1) * d + detail::kHistoryRun;
      total = total + S * K * c + S * c + S * 4 + hist_frames * c;
    }
  }
  return total;
}

}  // namespace

// Returns a view of the next n weights and moves the cursor past them. The view owns nothing and
// is valid only while the underlying weights are. On failure the cursor stays where it was.
core::Result<std::span<const float>> take_weights(WeightCursor& cursor, std::size_t n) {
  const std::size_t size = cursor.weights.size();
  // Testing n against size first keeps size - n from wrapping, and avoiding pos + n rules out an
  // overflow there. With 10 weights, position 8 and n = 5, the test 8 > 5 reports the shortage.
  if (n > size || cursor.pos > size - n) {
    return err(fmt::format("Pesos insuficientes: necessários {} a partir da posição {}, disponíveis {}", n, cursor.pos,
                           size));
  }
  std::span<const float> out = cursor.weights.subspan(cursor.pos, n);
  cursor.pos += n;
  return out;
}

core::Result<Conv1x1> read_conv1x1(WeightCursor& cursor, std::size_t in, std::size_t out, bool has_bias) {
  Conv1x1 conv;
  conv.in = in;
  conv.out = out;
  conv.has_bias = has_bias;
  auto w = take_weights(cursor, in * out);
  if (!w) return err(std::move(w.error()));
  conv.weights.assign(w->begin(), w->end());
  if (has_bias) {
    auto b = take_weights(cursor, out);
    if (!b) return err(std::move(b.error()));
    conv.bias.assign(b->begin(), b->end());
  } else {
    // Without a bias nothing is read from the cursor; zeros of the same length let users of the
    // struct add the bias unconditionally.
    conv.bias.assign(out, 0.0f);
  }
  return conv;
}

core::Result<LstmLayerParams> read_lstm_weights(WeightCursor& cursor, std::size_t input_width, std::size_t hidden) {
  LstmLayerParams p;
  const std::size_t H = hidden;
  // Four blocks of H rows, each row covering the layer input and the previous hidden state, come
  // as one matrix; H = 8 with input 1 gives 4 * 8 * 9 = 288 weights.
  auto w = take_weights(cursor, 4 * H * (input_width + H));
  if (!w) return err(std::move(w.error()));
  p.weights.assign(w->begin(), w->end());
  auto b = take_weights(cursor, 4 * H);
  if (!b) return err(std::move(b.error()));
  p.bias.assign(b->begin(), b->end());
  // The starting hidden and cell states are part of the weight list as well, in this order after
  // the biases.
  auto h = take_weights(cursor, H);
  if (!h) return err(std::move(h.error()));
  p.hidden.assign(h->begin(), h->end());
  auto c = take_weights(cursor, H);
  if (!c) return err(std::move(c.error()));
  p.cell.assign(c->begin(), c->end());
  return p;
}

core::Result<LayerArray> build_layer_array(WeightCursor& cursor, std::size_t input_size, std::size_t channels,
                                           std::size_t kernel_size, std::size_t head_size,
                                           std::span<const std::size_t> dilations, bool head_bias,
                                           std::size_t& layer_counter) {
  LayerArray arr;
  arr.input_size = input_size;
  arr.channels = channels;
  arr.kernel_size = kernel_size;
  arr.head_size = head_size;
  arr.head_bias = head_bias;
  // Taken before the loop advances the counter, so it is the number of this array's first layer.
  arr.first_layer_number = layer_counter;
  const std::size_t C = channels;
  const std::size_t K = kernel_size;

  auto input = read_conv1x1(cursor, input_size, C, false);
  if (!input) return err(std::move(input.error()));
  arr.input_proj = std::move(*input);

  arr.layers.reserve(dilations.size());
  for (std::size_t d : dilations) {
    WaveNetLayer layer;
    layer.dilation = d;
    // The file orders the dilated convolution by output, input, tap; the network keeps it by
    // output, tap, input.
    auto w = take_weights(cursor, C * C * K);
    if (!w) return err(std::move(w.error()));
    layer.conv_weights.assign(C * C * K, 0.0f);
    for (std::size_t o = 0; o < C; ++o) {
      for (std::size_t i = 0; i < C; ++i) {
        // With C = 2 and K = 3, the weight for output 1, input 0, tap 2 sits at (1 * 2 + 0) * 3 +
        // 2 = 8 in the file and goes to (1 * 3 + 2) * 2 + 0 = 10. All inputs of one tap thus end
        // up side by side.
        for (std::size_t k = 0; k < K; ++k) layer.conv_weights[(o * K + k) * C + i] = (*w)[(o * C + i) * K + k];
      }
    }
    auto b = take_weights(cursor, C);
    if (!b) return err(std::move(b.error()));
    layer.conv_bias.assign(b->begin(), b->end());
    // The condition projection has one input and no bias, whereas the output projection after it
    // has a bias; both come after the convolution bias in the list.
    auto cond = read_conv1x1(cursor, 1, C, false);
    if (!cond) return err(std::move(cond.error()));
    layer.cond_proj = std::move(*cond);
    auto out = read_conv1x1(cursor, C, C, true);
    if (!out) return err(std::move(out.error()));
    layer.out_proj = std::move(*out);
    arr.layers.push_back(std::move(layer));
    ++layer_counter;
  }

  auto head = read_conv1x1(cursor, C, head_size, head_bias);
  if (!head) return err(std::move(head.error()));
  arr.head_proj = std::move(*head);
  return arr;
}

// Tries the fixed geometries first and falls back to the dynamic network. A fixed match needs no
// bounds checks, because its channels, dilations and head size come from the table.
core::Result<NamModelPtr> build_wavenet(const NamModelData& model) {
  const NamConfig& cfg = model.config;
  WeightCursor cursor{model.weights, 0};

  if (const FixedRow* row = fixed_variant_of(cfg)) {
    const std::size_t C = row->channels;
    // The fixed variants are read with kernel size 3, no head bias on the first array and one on
    // the second. Nano, for example, takes 544 weights for the first array, 297 for the second and
    // 1 for the scale, 842 in total.
    auto params = read_wavenet(cursor, C, 3, row->head, to_sizes(*row->first), to_sizes(*row->second), false, true);
    if (!params) return err(std::move(params.error()));
    const float scale = params->head_scale;
    NamModelPtr net = std::make_unique<WaveNetFixed>(row->variant, *params);
    print_line(fmt::format("[Dispatcher] WaveNet {} construído — CH={}, K={}, HEAD={}, head_scale={}, pesos={}",
                           variant_name(row->variant), C, 3, row->head, six_decimals(scale), model.weights.size()));
    return net;
  }

  if (cfg.layers.size() != 2) return err("WaveNet dinâmico exige 2 arrays");
  const NamLayerConfig& a = cfg.layers[0];
  const NamLayerConfig& b = cfg.layers[1];
  if (!a.channels) return err("Layer 0: sem channels");
  if (!a.head_size) return err("Layer 0: sem head_size");
  if (!a.dilations) return err("Layer 0: sem dilations");
  if (!b.dilations) return err("Layer 1: sem dilations");
  const std::uint64_t C = *a.channels;
  const std::uint64_t Hd = *a.head_size;
  const std::uint64_t K = a.kernel_size.value_or(3);

  // Configurations the network cannot run, then the size bounds; both before any weight is read.
  if (C == 0) return err("Layer 0: channels deve ser maior que zero");
  if (Hd == 0) return err("Layer 0: head_size deve ser maior que zero");
  if (K == 0) return err("Layer 0: kernel_size deve ser maior que zero");
  if (a.dilations->empty()) return err("Layer 0: dilations vazia");
  if (b.dilations->empty()) return err("Layer 1: dilations vazia");
  if (C > kMaxWaveNetChannels) return err(too_large("channels", C, kMaxWaveNetChannels));
  if (Hd > kMaxWaveNetHeadSize) return err(too_large("head_size", Hd, kMaxWaveNetHeadSize));
  if (K > kMaxKernelSize) return err(too_large("kernel_size", K, kMaxKernelSize));
  // Pointers avoid copying the lists. The length is checked before the entries, so an oversized
  // list is refused without walking through it.
  for (const auto* dl : {&*a.dilations, &*b.dilations}) {
    if (dl->size() > kMaxLayersPerArray) return err(too_large("dilations (camadas)", dl->size(), kMaxLayersPerArray));
    for (std::uint64_t d : *dl) {
      if (d > kMaxDilation) return err(too_large("dilation", d, kMaxDilation));
    }
  }
  const std::vector<std::size_t> d0 = to_sizes(*a.dilations);
  const std::vector<std::size_t> d1 = to_sizes(*b.dilations);
  // Each value can be within its own bound while their product is still too much memory, so the
  // combined size is checked as well.
  if (auto e = check_size(wavenet_floats(C, K, Hd, d0, d1))) return err(*e);

  // A missing head_bias means false for the first array and true for the second; same_network has
  // to use the same defaults.
  auto params = read_wavenet(cursor, C, K, Hd, d0, d1, a.head_bias.value_or(false), b.head_bias.value_or(true));
  if (!params) return err(std::move(params.error()));
  NamModelPtr net = std::make_unique<WaveNetDyn>(*params);
  print_line(fmt::format("[Dispatcher] WaveNet Dinâmico construído — CH={}, K={}, HEAD={}, PESOS={}", C, K, Hd,
                         model.weights.size()));
  return net;
}

// Compares what the builders use, so differences in other configuration fields do not count. Two
// models of an unsupported architecture are not the same network, even when they are identical.
bool same_network(const NamModelData& a, const NamModelData& b) {
  if (a.architecture != b.architecture || a.sample_rate != b.sample_rate) return false;
  // Comparing bits makes a NaN equal to an identical NaN and keeps 0.0 apart from -0.0, neither of
  // which == would do. The sizes are compared first because this form of std::equal assumes the
  // second range is long enough.
  if (a.weights.size() != b.weights.size() ||
      !std::equal(a.weights.begin(), a.weights.end(), b.weights.begin(),
                  [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); })) {
    return false;
  }
  const NamConfig& ca = a.config;
  const NamConfig& cb = b.config;
  if (a.architecture == "LSTM") return ca.num_layers == cb.num_layers && ca.hidden_size == cb.hidden_size;
  if (a.architecture != "WaveNet") return false;
  const FixedRow* fa = fixed_variant_of(ca);
  const FixedRow* fb = fixed_variant_of(cb);
  // Equal pointers mean the same table row; if only one model matches a row, the other is null and
  // the answer is false.
  if (fa || fb) return fa == fb;
  if (ca.layers.size() != 2 || cb.layers.size() != 2) return false;
  const NamLayerConfig &a0 = ca.layers[0], &a1 = ca.layers[1], &b0 = cb.layers[0], &b1 = cb.layers[1];
  return a0.channels == b0.channels && a0.head_size == b0.head_size &&
         a0.kernel_size.value_or(3) == b0.kernel_size.value_or(3) && a0.dilations == b0.dilations &&
         a1.dilations == b1.dilations && a0.head_bias.value_or(false) == b0.head_bias.value_or(false) &&
         a1.head_bias.value_or(true) == b1.head_bias.value_or(true);
}

// The architecture name must match exactly, including case; any other name gives an error that
// quotes it.
core::Result<NamModelPtr> build_nam_model(const NamModelData& model) {
  if (model.architecture == "LSTM") return build_lstm(model);
  if (model.architecture == "WaveNet") return build_wavenet(model);
  return err(fmt::format("Arquitetura não suportada: '{}'", model.architecture));
}

}  // namespace velmora::nam_inference
