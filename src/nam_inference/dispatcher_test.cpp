/*
 * Exercises the model dispatch from built-in model descriptions, without reading a file. One group
 * builds models through `dispatch`, which returns the network together with the printed line or
 * the error text, so each case can check the chosen class and the exact wording. The models come
 * from `testing_util`, and `weights` supplies lists of a chosen length with a known last value.
 * Further tests drive the weight cursor directly and compare pairs of models with `same_network`,
 * which needs no network to be built.
 */
#include "nam_inference/dispatcher.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nam_inference/test_util.hpp"

namespace velmora::nam_inference {
namespace {

using testing_util::Lcg;

// What one dispatch left behind. `text` has two meanings, chosen by `ok`, and `model` is null when
// the build was refused.
struct Outcome {
  bool ok;
  std::string text;  // the error, or what was printed
  NamModelPtr model;
};

// Captures standard output around the build alone. The capture is closed before the result is
// examined, so the early return on failure cannot leave it open for the next case.
Outcome dispatch(const NamModelData& m) {
  ::testing::internal::CaptureStdout();
  auto r = build_nam_model(m);
  std::string printed = ::testing::internal::GetCapturedStdout();
  if (!r) {
    EXPECT_EQ(printed, "") << "nothing is printed for a failed build";
    return {false, r.error(), nullptr};
  }
  // Moves the network out of the result, so the `Outcome` becomes its owner and the test can run
  // it after this function returns.
  return {true, printed, std::move(*r)};
}

// Weights that depend on the count alone, since the generator starts from n. The last value is set
// by hand because it has a role of its own: the head bias of an LSTM, the head scale of a WaveNet.
// The check on n keeps `back()` off an empty list.
std::vector<float> weights(std::size_t n, float last = 0.25f) {
  Lcg rng(n);
  auto w = rng.vector(n, -0.3f, 0.3f);
  if (n > 0) w.back() = last;
  return w;
}

class NamDispatcher : public testing_util::FpTest {};

// Walks the LSTM sizes on both sides of the table of fixed networks. 3×8 has a tabled width but
// too many layers, 1×20 has a tabled depth but another width, and 0×0 is the smallest form, with
// one weight for the head bias.
TEST_F(NamDispatcher, LstmGeometriesPickTheirNetworkAndPrintTheirLine) {
  struct Case {
    std::size_t layers, hidden, count;
    // Null for a general network whose line is formatted from the sizes further down.
    const char* line;
    bool fixed;
  };
  const Case cases[] = {
      {1, 8, 345, "[Dispatcher] LSTM 1×8 construído — pesos=345\n", true},
      {1, 12, 709, "[Dispatcher] LSTM 1×12 construído — pesos=709\n", true},
      {1, 16, 1201, "[Dispatcher] LSTM 1×16 construído — pesos=1201\n", true},
      {1, 24, 2569, "[Dispatcher] LSTM 1×24 construído — pesos=2569\n", true},
      {2, 8, 905, "[Dispatcher] LSTM 2×8 construído — pesos=905\n", true},
      {2, 12, 1933, "[Dispatcher] LSTM 2×12 construído — pesos=1933\n", true},
      {2, 16, 3345, "[Dispatcher] LSTM 2×16 construído — pesos=3345\n", true},
      {3, 8, testing_util::lstm_weight_count(3, 8), nullptr, false},
      {1, 20, testing_util::lstm_weight_count(1, 20), nullptr, false},
      {0, 0, 1, "[Dispatcher] LSTM Dinâmico 0×0 construído — pesos=1\n", false},
  };
  for (const Case& c : cases) {
    // Ties the helper's formula to the literal counts. For 1×8: 32 rows of 1 + 8 weights make 288,
    // then 32 biases, 8 hidden and 8 cell values make 336, and a head of 8 weights plus a bias
    // gives 345. A second layer of 8 takes 8 inputs and adds 512 + 32 + 16 = 560, hence 905.
    ASSERT_EQ(testing_util::lstm_weight_count(c.layers, c.hidden), c.count);
    Outcome o = dispatch(testing_util::lstm_model(c.layers, c.hidden, weights(c.count)));
    ASSERT_TRUE(o.ok) << o.text;
    const std::string expected =
        c.line ? c.line : fmt::format("[Dispatcher] LSTM Dinâmico {}×{} construído — pesos={}\n", c.layers, c.hidden, c.count);
    EXPECT_EQ(o.text, expected);
    // The cast gives null when the network is of another class, so a null result has to coincide
    // with `fixed`.
    EXPECT_EQ(dynamic_cast<DynamicLstm*>(o.model.get()) == nullptr, c.fixed) << c.layers << "x" << c.hidden;
  }
}

TEST_F(NamDispatcher, LstmWithoutLayersAppliesTheHeadToTheInput) {
  // Hidden size 3 gives the head three weights and a bias. With no layers there is a single input
  // value to weigh, so only the first weight counts; the two 9.0 values would show up in the
  // output if they were applied. The expected samples are 1.25 and -0.25.
  Outcome o = dispatch(testing_util::lstm_model(0, 3, {0.5f, 9.0f, 9.0f, 0.25f}));
  ASSERT_TRUE(o.ok) << o.text;
  const float in[2] = {2.0f, -1.0f};
  float out[2];
  o.model->process(std::span<const float>(in, 2), std::span<float>(out, 2));
  EXPECT_EQ(out[0], 0.5f * 2.0f + 0.25f);
  EXPECT_EQ(out[1], 0.5f * -1.0f + 0.25f);
}

TEST_F(NamDispatcher, RefusalsCarryTheirTexts) {
  // An empty optional stands for a key absent from the file, which is a different case from a key
  // holding zero.
  auto lstm = [](std::optional<std::uint64_t> L, std::optional<std::uint64_t> H, std::size_t n) {
    NamModelData m = testing_util::lstm_model(0, 0, weights(n));
    m.config.num_layers = L;
    m.config.hidden_size = H;
    return m;
  };
  // Ten weights are enough for the cases refused on their geometry, because those never get as far
  // as reading the list.
  auto wavenet = [](std::vector<NamLayerConfig> layers, std::size_t n = 10) {
    NamModelData m;
    m.architecture = "WaveNet";
    m.config.layers = std::move(layers);
    m.weights = weights(n);
    return m;
  };
  using testing_util::layer_config;
  const NamLayerConfig ok = layer_config(4, 2, 3, {1, 2}, false);
  NamLayerConfig no_channels = ok, no_head = ok, no_dilations = ok;
  // Both keys are removed here, yet the expected text names channels: this fixes the order in
  // which missing keys are reported.
  no_channels.channels.reset();
  no_channels.head_size.reset();
  no_head.head_size.reset();
  no_dilations.dilations.reset();
  // Sizes and weight count are valid for 1×8, so the lower-case name is the only reason left to
  // refuse.
  NamModelData lower = lstm(1, 8, 345);
  lower.architecture = "lstm";

  struct Case {
    const char* what;
    NamModelData model;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"architecture case", lower, "Arquitetura não suportada: 'lstm'"});
  cases.push_back({"no num_layers", lstm(std::nullopt, 8, 345),
                   "Geometria LSTM não detectável (verifique num_layers e hidden_size)"});
  cases.push_back({"no hidden_size", lstm(1, std::nullopt, 345),
                   "Geometria LSTM não detectável (verifique num_layers e hidden_size)"});
  // 1×24 uses 2569 weights, so with 2570 every read succeeds and only the final comparison of
  // consumed and total can notice the extra one.
  cases.push_back({"one weight too many", lstm(1, 24, 2570), "Modelo com pesos inconsistentes: consumidos 2569, total 2570"});
  // The head bias is read last and on its own, which is why the message asks for 1 weight at
  // position 2568 and not for a larger block.
  cases.push_back({"one weight short", lstm(1, 24, 2568),
                   "Pesos insuficientes: necessários 1 a partir da posição 2568, disponíveis 2568"});
  cases.push_back({"no layers", wavenet({}), "WaveNet dinâmico exige 2 arrays"});
  cases.push_back({"three arrays", wavenet({ok, ok, ok}), "WaveNet dinâmico exige 2 arrays"});
  cases.push_back({"no channels", wavenet({no_channels, ok}), "Layer 0: sem channels"});
  cases.push_back({"no head_size", wavenet({no_head, ok}), "Layer 0: sem head_size"});
  cases.push_back({"no dilations 0", wavenet({no_dilations, ok}), "Layer 0: sem dilations"});
  cases.push_back({"no dilations 1", wavenet({ok, no_dilations}), "Layer 1: sem dilations"});
  // The fixed variant takes 842 weights. With 841 all reads succeed up to the last one, the head
  // scale.
  cases.push_back({"nano one short", testing_util::wavenet_model(testing_util::kVariants[0], true, weights(841)),
                   "Pesos insuficientes: necessários 1 a partir da posição 841, disponíveis 841"});
  // The first read is the 1×4 input convolution without bias, so it wants 4 weights and finds 3.
  cases.push_back({"general short at start", wavenet({ok, ok}, 3),
                   "Pesos insuficientes: necessários 4 a partir da posição 0, disponíveis 3"});
  // Geometry the network cannot run, or that would need unbounded memory: refused before reading.
  cases.push_back({"zero channels", wavenet({layer_config(0, 2, 3, {1}, false), ok}),
                   "Layer 0: channels deve ser maior que zero"});
  cases.push_back({"zero head", wavenet({layer_config(4, 0, 3, {1}, false), ok}),
                   "Layer 0: head_size deve ser maior que zero"});
  cases.push_back({"zero kernel", wavenet({layer_config(4, 2, 0, {1}, false), ok}),
                   "Layer 0: kernel_size deve ser maior que zero"});
  // A list that is present but empty has its own text, apart from the one for a missing list.
  cases.push_back({"empty dilations", wavenet({ok, layer_config(2, 1, 3, {}, true)}), "Layer 1: dilations vazia"});
  // The ten weights are far too few for this size, so getting the bounds text shows that the limit
  // is tested before the weights are.
  cases.push_back({"huge hidden", lstm(1, 5000, 10), "Geometria fora dos limites: hidden_size = 5000 (máximo 1024)"});
  cases.push_back({"huge layers", lstm(1000000, 8, 10), "Geometria fora dos limites: num_layers = 1000000 (máximo 16)"});
  cases.push_back({"huge dilation", wavenet({layer_config(4, 2, 3, {1, 4000000000ull}, false), ok}),
                   "Geometria fora dos limites: dilation = 4000000000 (máximo 65536)"});
  // 2^40 has only zeros in its low 32 bits. Narrowing it before the check would turn it into 0 and
  // yield the "maior que zero" text instead.
  cases.push_back({"huge channels", wavenet({layer_config(1ull << 40, 2, 3, {1}, false), ok}),
                   "Geometria fora dos limites: channels = 1099511627776 (máximo 256)"});
  // Each value is within its own limit, so only the total can refuse this. The dilated weights
  // alone take 64 × 256 × 256 floats, or 16 MiB, per layer, and 200 layers far exceed the 256 MiB
  // allowed.
  cases.push_back({"total size", wavenet({layer_config(256, 256, 64, std::vector<std::uint64_t>(200, 65536), false), ok}),
                   "Modelo grande demais: a geometria exige mais de 268435456 bytes"});
  for (Case& c : cases) {
    Outcome o = dispatch(c.model);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.text, c.text) << c.what;
  }
}

TEST_F(NamDispatcher, WaveNetLayoutsPickFixedOrGeneralNetwork) {
  for (const auto& v : testing_util::kVariants) {
    // The last weight is 0.5, so the head_scale=0.500000 expected below can only come from the
    // weight list, not from the 0.02 set in the configuration.
    NamModelData m = testing_util::wavenet_model(v, true, weights(v.weights, 0.5f));
    m.config.head_scale = 0.02f;  // the head scale is the last weight, never this key
    m.config.layers[0].kernel_size = 7;  // a fixed variant reads nothing but its row
    m.config.layers[1].channels = 99;
    Outcome o = dispatch(m);
    ASSERT_TRUE(o.ok) << v.name << ": " << o.text;
    EXPECT_EQ(o.text, fmt::format("[Dispatcher] WaveNet {} construído — CH={}, K=3, HEAD={}, head_scale=0.500000, pesos={}\n",
                                  v.name, v.channels, v.head, v.weights));
    EXPECT_NE(dynamic_cast<WaveNetFixed*>(o.model.get()), nullptr);
  }

  // Standard arrays, but with head_size and no kernel_size in the first array and no head_bias in
  // the second: the general network, reading the same 13802 weights.
  Outcome general = dispatch(testing_util::wavenet_model(testing_util::kVariants[3], false, weights(13802)));
  ASSERT_TRUE(general.ok) << general.text;
  // The general line differs in form from the fixed one: no head_scale, and PESOS in capitals.
  EXPECT_EQ(general.text, "[Dispatcher] WaveNet Dinâmico construído — CH=16, K=3, HEAD=8, PESOS=13802\n");

  // Width 16 with the seven-plus-thirteen lists is no row of the table.
  NamModelData mixed = testing_util::wavenet_model(testing_util::kVariants[1], true, {});  // Feather
  mixed.config.layers[0].channels = 16;
  // The first array is 16 wide, so the second is counted with 16 inputs. The final 1 is the head
  // scale.
  const std::size_t n = testing_util::array_weight_count(1, 16, 3, 4, 7, false) +
                        testing_util::array_weight_count(16, 4, 3, 1, 13, true) + 1;
  mixed.weights = weights(n);
  Outcome o = dispatch(mixed);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, fmt::format("[Dispatcher] WaveNet Dinâmico construído — CH=16, K=3, HEAD=4, PESOS={}\n", n));

  // Gating or a head bias in the first array also leaves the table.
  for (int variant : {0, 1}) {
    // Gating the second array leaves the count at 842, while a bias on the first array's head adds
    // two weights. A wrong count would fail the build before the class could be checked.
    NamModelData m = testing_util::wavenet_model(testing_util::kVariants[0], true, weights(variant == 0 ? 842 : 844));
    if (variant == 0) m.config.layers[1].gated = true;
    if (variant == 1) m.config.layers[0].head_bias = true;
    Outcome g = dispatch(m);
    ASSERT_TRUE(g.ok) << g.text;
    EXPECT_NE(dynamic_cast<WaveNetDyn*>(g.model.get()), nullptr);
  }
}

TEST_F(NamDispatcher, WeightCursorHandsOutBlocksInOrder) {
  const std::vector<float> w = {1, 2, 3, 4, 5};
  WeightCursor c{w, 0};
  auto a = take_weights(c, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[1], 2.0f);
  // Takes 3 and 4 and moves the position to 4. Without a bias nothing more is read, but the bias
  // vector still has one zero per output.
  auto conv = read_conv1x1(c, 1, 2, false);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->weights, (std::vector<float>{3, 4}));
  EXPECT_EQ(conv->bias, (std::vector<float>{0, 0}));
  // The largest `size_t` guards the bounds check against wrapping: 4 + n would come out as 3,
  // which is below the 5 available. Comparing n with what remains does not overflow.
  auto big = take_weights(c, static_cast<std::size_t>(-1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), fmt::format("Pesos insuficientes: necessários {} a partir da posição 4, disponíveis 5",
                                     static_cast<std::size_t>(-1)));
}

// Two files fold into one amp model only when they build the same network: what the dispatch
// reads decides, what it ignores does not.
TEST(NamSameNetwork, ComparesWhatTheDispatchReads) {
  using testing_util::kVariants;
  const auto& standard = kVariants[3];
  const auto& lite = kVariants[2];
  // Three weights fit none of these layouts. That is fine here, since the comparison does not
  // require the count to suit the geometry.
  const std::vector<float> w = {0.5f, -0.25f, 1.0f};
  NamModelData base = testing_util::wavenet_model(standard, true, w);
  base.sample_rate = 48000.0f;
  // Applies one change to a fresh copy of `base`, so every case differs from it in that change
  // alone.
  const auto with = [&](auto change) {
    NamModelData m = base;
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    NamModelData other;
    bool same;
  };
  const Case cases[] = {
      {"itself", base, true},
      {"metadata, version, head scale and keys the variant ignores",
       with([](NamModelData& m) {
         // The last two keys belong to the second array and are ones the fixed variant takes from
         // its own row.
         m.version = "0.5.4";
         m.metadata = NamMetadata{};
         m.metadata->input_level_dbu = 12.0f;
         m.config.head_scale = 0.02f;
         m.config.layers[1].input_size = 1;
         m.config.layers[1].channels = 16;
       }),
       true},
      {"one weight one step apart",
       with([](NamModelData& m) { m.weights[1] = std::nextafter(m.weights[1], 0.0f); }), false},
      {"one weight more", with([](NamModelData& m) { m.weights.push_back(0.0f); }), false},
      {"another sample rate", with([](NamModelData& m) { m.sample_rate = 44100.0f; }), false},
      {"no sample rate", with([](NamModelData& m) { m.sample_rate.reset(); }), false},
      {"another variant", with([&](NamModelData& m) { m.config = testing_util::wavenet_model(lite, true, w).config; }),
       false},
      {"the general form of the same sizes",
       with([&](NamModelData& m) { m.config = testing_util::wavenet_model(standard, false, w).config; }), false},
      {"another family", with([](NamModelData& m) { m.architecture = "LSTM"; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_network(base, c.other), c.same) << c.what;
    // Swapping the arguments must not alter the answer.
    EXPECT_EQ(same_network(c.other, base), c.same) << c.what << " (reversed)";
  }

  // The general WaveNet: its kernel defaults to 3, the first array's head bias to false.
  NamModelData general = testing_util::wavenet_model(lite, false, w);
  NamModelData spelled = general;
  spelled.config.layers[0].kernel_size = 3;
  spelled.config.layers[0].head_bias = false;
  EXPECT_TRUE(same_network(general, spelled));
  // Departing from the default of 3 changes the geometry, so the models differ although their
  // weights are still equal.
  spelled.config.layers[0].kernel_size = 5;
  EXPECT_FALSE(same_network(general, spelled));
  // LSTM: its two sizes.
  EXPECT_TRUE(same_network(testing_util::lstm_model(1, 8, w), testing_util::lstm_model(1, 8, w)));
  EXPECT_FALSE(same_network(testing_util::lstm_model(1, 8, w), testing_util::lstm_model(1, 16, w)));
  EXPECT_FALSE(same_network(testing_util::lstm_model(1, 8, w), testing_util::lstm_model(2, 8, w)));
}

}  // namespace
}  // namespace velmora::nam_inference
