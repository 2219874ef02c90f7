/*
 * Runs the LSTM networks on generated input and compares whole output buffers, bit for bit or
 * against a double-precision model. A flat weight list becomes LstmParams in params_from for the
 * tests that construct FixedLstm or DynamicLstm themselves, while the others pass the list to
 * build_nam_model. The run helper feeds a model uneven blocks, so state carried between process
 * calls is part of what is compared. A model continues from where its last call left it, so the
 * order of calls on one object matters.
 */
#include "nam_inference/lstm.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "nam_inference/dispatcher.hpp"
#include "nam_inference/test_util.hpp"

namespace velmora::nam_inference {
namespace {

using detail::KernelPath;
using testing_util::Lcg;

// Consumes w in storage order: the layers, then H output weights, then the output bias. The
// results are dereferenced unchecked, so w must be long enough. For L=1, H=8 that is 4*8*(1+8)=288
// weights, 32 biases, 8 hidden and 8 cell values, 8 output weights and 1 bias, 345 in total.
LstmParams params_from(std::size_t L, std::size_t H, const std::vector<float>& w) {
  WeightCursor cursor{w, 0};
  LstmParams p;
  p.num_layers = L;
  p.hidden_size = H;
  // The first layer sees one audio sample; later layers see the H hidden values of the layer
  // below.
  for (std::size_t l = 0; l < L; ++l) p.layers.push_back(*read_lstm_weights(cursor, l == 0 ? 1 : H, H));
  auto head = *take_weights(cursor, H);
  p.out_weights.assign(head.begin(), head.end());
  p.out_bias = (*take_weights(cursor, 1))[0];
  return p;
}

// Returns one output per input sample and leaves the model in its advanced state, so a second run
// on the same model continues the signal.
std::vector<float> run(NamModel& m, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  // Uneven blocks: the state must carry across calls.
  std::size_t done = 0, block = 1;
  while (done < in.size()) {
    const std::size_t n = std::min(block, in.size() - done);
    m.process(std::span<const float>(in.data() + done, n), std::span<float>(out.data() + done, n));
    done += n;
    // Gives 1, 4, 13, 40, 24, 73 and so on. The result stays between 1 and 97, so the loop always
    // advances.
    block = block * 3 % 97 + 1;
  }
  return out;
}

// Compares bit patterns, not values: +0 and -0 count as different, and two NaNs with the same bits
// count as equal.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

/// The network in double precision with exact tanh and sigmoid.
std::vector<double> reference(const LstmParams& p, const std::vector<float>& in) {
  const std::size_t H = p.hidden_size;
  std::vector<std::vector<double>> h(p.num_layers), c(p.num_layers);
  for (std::size_t l = 0; l < p.num_layers; ++l) {
    // Starts from the states stored with the weights, not from zero, because a newly built model
    // is expected to do the same.
    h[l].assign(p.layers[l].hidden.begin(), p.layers[l].hidden.end());
    c[l].assign(p.layers[l].cell.begin(), p.layers[l].cell.end());
  }
  auto sig = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  std::vector<double> out;
  for (float x : in) {
    std::vector<double> input = {x};
    for (std::size_t l = 0; l < p.num_layers; ++l) {
      const std::size_t I = input.size();
      std::vector<double> g(4 * H);
      for (std::size_t r = 0; r < 4 * H; ++r) {
        double s = p.layers[l].bias[r];
        for (std::size_t q = 0; q < I; ++q) s += double(p.layers[l].weights[r * (I + H) + q]) * input[q];
        for (std::size_t q = 0; q < H; ++q) s += double(p.layers[l].weights[r * (I + H) + I + q]) * h[l][q];
        g[r] = s;
      }
      for (std::size_t k = 0; k < H; ++k) {
        // Rows come in four groups of H: input gate, forget gate, candidate, output gate. The cell
        // is updated first because the hidden value is taken from the new cell.
        c[l][k] = sig(g[k]) * std::tanh(g[2 * H + k]) + sig(g[H + k]) * c[l][k];
        h[l][k] = sig(g[3 * H + k]) * std::tanh(c[l][k]);
      }
      input = h[l];
    }
    double y = p.out_bias;
    // With no layers, input still holds the single sample, so min(H, 1) leaves one term: y =
    // out_bias + out_weights[0] * x. The {0, 3} case below relies on this.
    for (std::size_t q = 0; q < std::min(H, input.size()); ++q) y += double(p.out_weights[q]) * input[q];
    out.push_back(y);
  }
  return out;
}

class NamLstm : public testing_util::FpTest {};

TEST_F(NamLstm, FixedAndDynamicAgreeWhereTheirActivationsCoincide) {
  struct Case {
    std::size_t layers, hidden;
    bool same_on_8, same_on_16;  // whether every dynamic activation also takes the fast form
  };
  // Agreement needs a hidden size that is a multiple of the lane count. 24 fills three groups of 8
  // but leaves 8 over at 16 lanes; 12 leaves a remainder on both.
  const Case cases[] = {{1, 16, true, true}, {2, 16, true, true}, {1, 24, true, false}, {1, 12, false, false}};
  Lcg rng(21);
  const auto input = rng.vector(700, -1.0f, 1.0f);
  for (const Case& c : cases) {
    const auto w = rng.vector(testing_util::lstm_weight_count(c.layers, c.hidden), -0.4f, 0.4f);
    const LstmParams p = params_from(c.layers, c.hidden, w);
    for (KernelPath path : testing_util::supported_paths()) {
      detail::ScopedKernelPath pin(path);
      NamModelPtr fixed = make_fixed_lstm(p);
      ASSERT_NE(fixed, nullptr);
      // Both models are new for each path, so no state from the previous path enters the
      // comparison.
      DynamicLstm dynamic(p);
      const bool expect_same = detail::ops_for(path).lanes == 8 ? c.same_on_8 : c.same_on_16;
      // Where expect_same is false, the outputs must differ in at least one bit; mere closeness is
      // not tested here.
      EXPECT_EQ(bit_equal(run(*fixed, input), run(dynamic, input)), expect_same)
          << c.layers << "x" << c.hidden << " on " << testing_util::path_name(path);
    }
  }
}

TEST_F(NamLstm, AgreesWithDoublePrecisionReference) {
  struct Case {
    std::size_t layers, hidden;
  };
  // Includes sizes that are not multiples of 8 and a network without layers, where just the output
  // stage runs.
  const Case cases[] = {{1, 8}, {2, 12}, {3, 5}, {1, 20}, {0, 3}};
  Lcg rng(4);
  const auto input = rng.vector(400, -1.0f, 1.0f);
  for (const Case& c : cases) {
    const auto w = rng.vector(testing_util::lstm_weight_count(c.layers, c.hidden), -0.5f, 0.5f);
    const LstmParams p = params_from(c.layers, c.hidden, w);
    const auto expected = reference(p, input);
    for (KernelPath path : testing_util::supported_paths()) {
      detail::ScopedKernelPath pin(path);
      auto model = build_nam_model(testing_util::lstm_model(c.layers, c.hidden, w));
      ASSERT_TRUE(model) << model.error();
      const auto got = run(**model, input);
      for (std::size_t i = 0; i < input.size(); ++i) {
        // The tolerance is absolute and leaves room for float arithmetic and approximated
        // activations. The assertion ends the test at the first bad sample instead of reporting
        // hundreds.
        ASSERT_NEAR(got[i], expected[i], 2e-3) << c.layers << "x" << c.hidden << " sample " << i << " on "
                                               << testing_util::path_name(path);
      }
    }
  }
}

TEST_F(NamLstm, PrewarmRunsSilenceFromTheCurrentState) {
  Lcg rng(8);
  for (auto [L, H] : {std::pair<std::size_t, std::size_t>{1, 8}, {3, 6}}) {
    const auto w = rng.vector(testing_util::lstm_weight_count(L, H), -0.5f, 0.5f);
    const auto probe = rng.vector(64, -1.0f, 1.0f);
    auto a = *build_nam_model(testing_util::lstm_model(L, H, w));
    auto b = *build_nam_model(testing_util::lstm_model(L, H, w));
    auto untouched = *build_nam_model(testing_util::lstm_model(L, H, w));
    auto zeroed = *build_nam_model(testing_util::lstm_model(L, H, w));
    a->prewarm(1000);
    // Feeding 1000 zeros by hand must leave the same state as prewarm(1000), which the probe then
    // makes audible.
    run(*b, std::vector<float>(1000, 0.0f));
    EXPECT_TRUE(bit_equal(run(*a, probe), run(*b, probe)));
    // A zero-length prewarm must neither advance nor reset the state, so this model has to match
    // one that was never prewarmed.
    zeroed->prewarm(0);
    const auto after_zero = run(*zeroed, probe);
    EXPECT_TRUE(bit_equal(after_zero, run(*untouched, probe)));
    EXPECT_FALSE(bit_equal(after_zero, run(*a, probe))) << "prewarm(1000) must have changed the state";
  }
}

TEST_F(NamLstm, ResetStartsFromZeroStateFollowedBy2048SilentSamples) {
  Lcg rng(17);
  for (auto [L, H] : {std::pair<std::size_t, std::size_t>{2, 8}, {2, 7}}) {
    auto w = rng.vector(testing_util::lstm_weight_count(L, H), -0.5f, 0.5f);
    LstmParams with_states = params_from(L, H, w);
    LstmParams zero_states = with_states;
    // Clears the states alone; weights and biases stay as they were. Comparing against this copy
    // shows that reset does not return to the states stored with the model.
    for (auto& layer : zero_states.layers) {
      std::fill(layer.hidden.begin(), layer.hidden.end(), 0.0f);
      std::fill(layer.cell.begin(), layer.cell.end(), 0.0f);
    }
    auto make = [&](const LstmParams& p) -> NamModelPtr {
      if (is_fixed_lstm_geometry(L, H)) return make_fixed_lstm(p);
      return std::make_unique<DynamicLstm>(p);
    };
    auto a = make(with_states);
    auto b = make(with_states);
    auto fresh = make(zero_states);
    // The two models get histories of different length, so equal results after reset mean that
    // nothing of the history survives.
    run(*a, rng.vector(300, -1.0f, 1.0f));
    run(*b, rng.vector(900, -1.0f, 1.0f));
    a->reset();
    b->reset();
    // Must come before the probe: reset is expected to include this silence, and the new model has
    // to be brought to the same point by hand.
    run(*fresh, std::vector<float>(2048, 0.0f));
    const auto probe = rng.vector(128, -1.0f, 1.0f);
    const auto expected = run(*fresh, probe);
    EXPECT_TRUE(bit_equal(run(*a, probe), expected)) << L << "x" << H;
    EXPECT_TRUE(bit_equal(run(*b, probe), expected)) << L << "x" << H;
  }
}

TEST_F(NamLstm, EmptyBlockChangesNothingAndExtraOutputStaysUntouched) {
  Lcg rng(2);
  for (auto [L, H] : {std::pair<std::size_t, std::size_t>{1, 12}, {2, 3}}) {
    const auto w = rng.vector(testing_util::lstm_weight_count(L, H), -0.5f, 0.5f);
    auto a = *build_nam_model(testing_util::lstm_model(L, H, w));
    auto b = *build_nam_model(testing_util::lstm_model(L, H, w));
    float sentinel[4] = {7.0f, 7.0f, 7.0f, 7.0f};
    // The output span is longer than the input; the number of samples written follows the input,
    // here none.
    a->process(std::span<const float>(), std::span<float>(sentinel, 4));
    EXPECT_EQ(sentinel[0], 7.0f);
    const float in[2] = {0.25f, -0.5f};
    a->process(std::span<const float>(in, 2), std::span<float>(sentinel, 4));
    EXPECT_EQ(sentinel[2], 7.0f);
    EXPECT_EQ(sentinel[3], 7.0f);
    float out_b[2];
    b->process(std::span<const float>(in, 2), std::span<float>(out_b, 2));
    // b never received the empty block, so exact equality shows that the block did not advance a's
    // state.
    EXPECT_EQ(sentinel[0], out_b[0]);
    EXPECT_EQ(sentinel[1], out_b[1]);
  }
}

TEST_F(NamLstm, ParametersOfTheWrongShapeAreRefused) {
  Lcg rng(23);
  const LstmParams good = params_from(1, 8, rng.vector(testing_util::lstm_weight_count(1, 8), -0.5f, 0.5f));
  // Each copy breaks one size: 31 biases instead of 4*8=32, a count of two layers with one
  // present, and 7 output weights instead of 8.
  LstmParams short_bias = good, missing_layer = good, short_head = good;
  short_bias.layers[0].bias.pop_back();
  missing_layer.num_layers = 2;
  short_head.out_weights.pop_back();
  for (const LstmParams* p : {&short_bias, &missing_layer, &short_head}) {
    EXPECT_THROW(DynamicLstm{*p}, std::invalid_argument);
    EXPECT_THROW((FixedLstm<1, 8>{*p}), std::invalid_argument);
  }
  // The parameters are consistent in themselves but describe 8 hidden units, not the 12 of the
  // template.
  EXPECT_THROW((FixedLstm<1, 12>{good}), std::invalid_argument);
  EXPECT_NO_THROW(DynamicLstm{good});
}

}  // namespace
}  // namespace velmora::nam_inference
