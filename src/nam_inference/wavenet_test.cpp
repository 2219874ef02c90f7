/*
 * Checks the WaveNet classes against each other and against a plain double-precision model. Random
 * weight lists are built into networks through the dispatcher, on each supported kernel path where
 * results are compared across implementations, and run in blocks of changing size. Fixed against
 * general and chunked against single-sample runs must match bit for bit, while the reference needs
 * only to be close. Further tests pin down the settled state, the history positions, the summing
 * of head outputs and the refusal of wrong shapes.
 */
#include "nam_inference/wavenet.hpp"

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
using testing_util::VariantRow;

// Hd does double duty: it is the head size of the first array and the channel width of the second.
// The kernel size K is shared by both arrays, and d0 and d1 hold one dilation per layer.
struct Geometry {
  std::size_t C, K, Hd;
  std::vector<std::uint64_t> d0, d1;
  bool head_bias0, head_bias1;
};

// The final 1 is the head scale, which stands last in the list. For C = 2, K = 3, Hd = 2, one
// layer per array and both head biases, the reading order of ReferenceWaveNet gives 30 + 29 + 1 =
// 60 weights.
std::size_t weight_count(const Geometry& g) {
  return testing_util::array_weight_count(1, g.C, g.K, g.Hd, g.d0.size(), g.head_bias0) +
         testing_util::array_weight_count(g.C, g.Hd, g.K, 1, g.d1.size(), g.head_bias1) + 1;
}

// The second array's sizes are left unset in the configuration; the tests count on it coming out
// Hd wide, with kernel size K and one head output, as ReferenceWaveNet models it.
NamModelData general_model(const Geometry& g, std::vector<float> w) {
  NamModelData m;
  m.architecture = "WaveNet";
  m.config.layers = {testing_util::layer_config(g.C, g.Hd, g.K, g.d0, g.head_bias0),
                     testing_util::layer_config(std::nullopt, std::nullopt, std::nullopt, g.d1, g.head_bias1)};
  m.weights = std::move(w);
  return m;
}

// The named variants share kernel size 3 and have a head bias on the second array only.
Geometry geometry_of(const VariantRow& v) { return {v.channels, 3, v.head, *v.first, *v.second, false, true}; }

/// The network in double precision, read straight from the weight list in file order, with an
/// unbounded record of every layer's past input frames (zeros before the first sample).
class ReferenceWaveNet {
 public:
  ReferenceWaveNet(const Geometry& g, const std::vector<float>& w) : g_(g) {
    std::size_t pos = 0;
    // Cuts the next n weights off the list. The order of the calls below is the file layout
    // itself, so swapping two of them would silently read the wrong values.
    auto take = [&](std::size_t n) {
      std::vector<double> v(w.begin() + pos, w.begin() + pos + n);
      pos += n;
      return v;
    };
    const std::size_t ins[2] = {1, g.C}, chans[2] = {g.C, g.Hd}, heads[2] = {g.Hd, 1};
    const bool hbs[2] = {g.head_bias0, g.head_bias1};
    const std::vector<std::uint64_t>* dils[2] = {&g.d0, &g.d1};
    for (int a = 0; a < 2; ++a) {
      Array& arr = arrays_[a];
      arr.in = ins[a];
      arr.C = chans[a];
      arr.H = heads[a];
      arr.input = take(arr.C * arr.in);
      for (auto d : *dils[a]) {
        Layer l;
        l.d = d;
        l.conv = take(arr.C * arr.C * g.K);
        l.conv_b = take(arr.C);
        l.cond = take(arr.C);
        l.out = take(arr.C * arr.C);
        l.out_b = take(arr.C);
        arr.layers.push_back(std::move(l));
      }
      arr.head = take(arr.H * arr.C);
      // An array without head bias has no such weights in the list, so nothing may be taken for
      // it; zeros stand in.
      arr.head_b = hbs[a] ? take(arr.H) : std::vector<double>(arr.H, 0.0);
    }
    scale_ = w[pos];
  }

  double step(double x) {
    // The first array must run before the second, which reads its last_out. Both also get the raw
    // sample x as the conditioning value. The result is the sum of all first-array head outputs
    // plus the single second one, times the scale.
    const std::vector<double> h0 = run_array(arrays_[0], {x}, x);
    const std::vector<double> h1 = run_array(arrays_[1], arrays_[0].last_out, x);
    double s = 0;
    for (double v : h0) s += v;
    return (s + h1[0]) * scale_;
  }

 private:
  struct Layer {
    std::size_t d;
    std::vector<double> conv, conv_b, cond, out, out_b;
    std::vector<std::vector<double>> frames;  // every input frame so far
  };
  struct Array {
    std::size_t in, C, H;
    std::vector<double> input, head, head_b;
    std::vector<Layer> layers;
    std::vector<double> last_out;
  };

  // Advances one array by one sample and returns its head outputs. The residual signal after the
  // last layer is left in last_out for the next array.
  std::vector<double> run_array(Array& arr, const std::vector<double>& u, double cond) {
    const std::size_t C = arr.C, K = g_.K;
    std::vector<double> x(C, 0.0), head_sum(C, 0.0);
    for (std::size_t o = 0; o < C; ++o) {
      for (std::size_t i = 0; i < arr.in; ++i) x[o] += arr.input[o * arr.in + i] * u[i];
    }
    for (Layer& l : arr.layers) {
      // The current frame is recorded before the convolution, because the newest tap, k = K - 1,
      // reads it with back = 0.
      l.frames.push_back(x);
      const std::size_t t = l.frames.size() - 1;
      std::vector<double> z(C), next(C);
      for (std::size_t o = 0; o < C; ++o) {
        double s = l.conv_b[o];
        for (std::size_t k = 0; k < K; ++k) {
          // With K = 3 and dilation 2 the taps look back 4, 2 and 0 frames. At t = 3 the first of
          // them would fall before the start and is skipped, which equals reading a frame of
          // zeros.
          const std::size_t back = (K - 1 - k) * l.d;
          if (back > t) continue;
          const auto& f = l.frames[t - back];
          // Weights lie here by output, input, then tap, as in the weight list.
          // WaveNetLayer::conv_weights has tap before input, so the two index formulas differ on
          // purpose.
          for (std::size_t i = 0; i < C; ++i) s += l.conv[(o * C + i) * K + k] * f[i];
        }
        z[o] = std::tanh(s + cond * l.cond[o]);
        // The head collects the activation itself, before the output projection and the residual
        // are applied.
        head_sum[o] += z[o];
      }
      for (std::size_t o = 0; o < C; ++o) {
        double s = l.out_b[o] + x[o];
        for (std::size_t i = 0; i < C; ++i) s += l.out[o * C + i] * z[i];
        next[o] = s;
      }
      x = next;
    }
    arr.last_out = x;
    std::vector<double> h(arr.H);
    for (std::size_t q = 0; q < arr.H; ++q) {
      h[q] = arr.head_b[q];
      for (std::size_t c = 0; c < C; ++c) h[q] += arr.head[q * C + c] * head_sum[c];
    }
    return h;
  }

  Geometry g_;
  Array arrays_[2];
  double scale_;
};

// Feeds the input in blocks of 64 and 37 samples by turns, so block edges keep shifting against
// any fixed chunk length. For 2000 samples, 19 pairs cover 1919, then come 64 and a last block of
// 17.
std::vector<float> run(NamModel& m, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  std::size_t done = 0, block = 64;
  while (done < in.size()) {
    const std::size_t n = std::min(block, in.size() - done);
    m.process(std::span<const float>(in.data() + done, n), std::span<float>(out.data() + done, n));
    done += n;
    block = block == 64 ? 37 : 64;
  }
  return out;
}

// Compares bit patterns and not values: 0.0 and -0.0 count as different, and two NaNs with the
// same bits as equal.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return a.size() == b.size();
}

// The error text is streamed only when the check fails, so error() is not called on a good result.
// A failed build is recorded and gives null.
NamModelPtr build(const NamModelData& m) {
  auto r = build_nam_model(m);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : nullptr;
}

class NamWaveNet : public testing_util::FpTest {};

TEST_F(NamWaveNet, FixedAndGeneralNetworksAgreeBitForBit) {
  Lcg rng(31);
  const auto input = rng.vector(2000, -1.0f, 1.0f);
  for (const VariantRow& v : testing_util::kVariants) {
    const auto w = rng.vector(v.weights, -0.2f, 0.2f);
    for (KernelPath path : testing_util::supported_paths()) {
      detail::ScopedKernelPath pin(path);
      NamModelPtr fixed = build(testing_util::wavenet_model(v, true, w));
      NamModelPtr general = build(testing_util::wavenet_model(v, false, w));
      // Makes sure the flag really chose two different classes; otherwise the comparison below
      // would hold trivially.
      ASSERT_NE(dynamic_cast<WaveNetFixed*>(fixed.get()), nullptr);
      ASSERT_NE(dynamic_cast<WaveNetDyn*>(general.get()), nullptr);
      fixed->prewarm(2048);
      general->prewarm(2048);
      EXPECT_TRUE(bit_equal(run(*fixed, input), run(*general, input))) << v.name << " on " << testing_util::path_name(path);
    }
  }
}

// A chunk of samples goes through each layer in passes (samples paired, activations packed over
// the chunk); one sample per call takes the single-sample road. Both give the same bits.
TEST_F(NamWaveNet, ChunkedAndSampleBySampleRunsAgreeBitForBit) {
  Lcg rng(57);
  const auto input = rng.vector(700, -1.0f, 1.0f);
  for (const VariantRow& v : testing_util::kVariants) {
    const auto w = rng.vector(v.weights, -0.3f, 0.3f);
    for (KernelPath path : testing_util::supported_paths()) {
      detail::ScopedKernelPath pin(path);
      for (bool fixed : {true, false}) {
        NamModelPtr chunked = build(testing_util::wavenet_model(v, fixed, w));
        NamModelPtr single = build(testing_util::wavenet_model(v, fixed, w));
        chunked->prewarm(0);
        single->prewarm(0);
        std::vector<float> by_one(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
          single->process(std::span<const float>(input.data() + i, 1), std::span<float>(by_one.data() + i, 1));
        }
        std::vector<float> whole(input.size());
        // One call takes all 700 samples, which leaves the split into chunks to the network.
        chunked->process(std::span<const float>(input.data(), input.size()), std::span<float>(whole.data(), whole.size()));
        EXPECT_TRUE(bit_equal(whole, by_one)) << v.name << (fixed ? " fixed" : " general") << " on "
                                              << testing_util::path_name(path);
      }
    }
  }
}

TEST_F(NamWaveNet, AgreesWithDoublePrecisionReference) {
  std::vector<Geometry> cases = {
      {3, 2, 2, {1, 3}, {2, 1, 4}, true, false},  // small general network
      {5, 1, 3, {1, 2}, {1}, false, true},         // kernel size 1: no look-behind at all
      {20, 3, 4, {1, 7}, {3}, false, true},        // widths beyond one 16-lane vector
  };
  for (const VariantRow& v : testing_util::kVariants) cases.push_back(geometry_of(v));
  Lcg rng(12);
  const auto input = rng.vector(1800, -1.0f, 1.0f);
  for (const Geometry& g : cases) {
    auto w = rng.vector(weight_count(g), -0.2f, 0.2f);
    // The last weight is the head scale. A set value replaces the random draw, which could lie
    // near zero and shrink the outputs until the absolute part of the tolerance hid any error.
    w.back() = 0.5f;
    std::vector<double> expected;
    ReferenceWaveNet ref(g, w);
    // The tolerance follows the largest output of the whole run, so the reference has to finish
    // before anything is compared. A peak of 0.5 allows a difference of 0.000501.
    double peak = 0;
    for (float x : input) {
      expected.push_back(ref.step(x));
      peak = std::max(peak, std::fabs(expected.back()));
    }
    for (KernelPath path : testing_util::supported_paths()) {
      detail::ScopedKernelPath pin(path);
      // No prewarm here: a new network starts from zeroed histories, just as the reference treats
      // frames before the first sample as zeros.
      NamModelPtr net = build(general_model(g, w));
      const auto got = run(*net, input);
      for (std::size_t i = 0; i < input.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], 1e-3 * peak + 1e-6)
            << "C " << g.C << " K " << g.K << " sample " << i << " on " << testing_util::path_name(path);
      }
    }
  }
}

TEST_F(NamWaveNet, SettledNetworkAnswersSilenceWithOneConstantValue) {
  Lcg rng(5);
  for (bool fixed : {true, false}) {
    for (const VariantRow* v : {&testing_util::kVariants[1], &testing_util::kVariants[3]}) {
      const auto w = rng.vector(v->weights, -0.2f, 0.2f);
      NamModelPtr net = build(testing_util::wavenet_model(*v, fixed, w));
      net->prewarm(2048);
      const auto silent = run(*net, std::vector<float>(3000, 0.0f));  // crosses history moves
      for (float y : silent) ASSERT_EQ(std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(silent[0]));
      // Noise drives the histories away from the steady state, so the check after reset shows that
      // the same constant comes back bit for bit.
      run(*net, rng.vector(700, -1.0f, 1.0f));
      net->reset();
      const auto after_reset = run(*net, std::vector<float>(200, 0.0f));
      for (float y : after_reset) ASSERT_EQ(std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(silent[0]));

      // The frame count does not matter.
      NamModelPtr a = build(testing_util::wavenet_model(*v, fixed, w));
      NamModelPtr b = build(testing_util::wavenet_model(*v, fixed, w));
      a->prewarm(0);
      b->prewarm(2048);
      const auto probe = rng.vector(300, -1.0f, 1.0f);
      EXPECT_TRUE(bit_equal(run(*a, probe), run(*b, probe))) << v->name;
    }
  }
}

TEST_F(NamWaveNet, HistoryPositionsAreStaggeredAndSurviveReset) {
  Lcg rng(6);
  const VariantRow& nano = testing_util::kVariants[0];
  const auto w = rng.vector(nano.weights, -0.2f, 0.2f);
  // Hands ownership over as a WaveNetBase, because history_pos is not reached through NamModel
  // here. The cast is unchecked and relies on the model being a WaveNet.
  auto make = [&] {
    NamModelPtr m = build(testing_util::wavenet_model(nano, true, w));
    return std::unique_ptr<WaveNetBase>(static_cast<WaveNetBase*>(m.release()));
  };
  auto net = make();
  // First layer: dilation 1, hist 2, starts at 1538 and moves on its first sample.
  EXPECT_EQ(net->history_pos(0, 0), 1538u);
  // Running number 7 (second array, first layer): dilation 128, hist 256, starts at 1344.
  EXPECT_EQ(net->history_pos(1, 0), 1344u);
  // An empty call returns before the step code runs, so no position may change.
  net->process(std::span<const float>(), std::span<float>());
  EXPECT_EQ(net->history_pos(0, 0), 1538u);
  float in[449] = {}, out[449];
  net->process(std::span<const float>(in, 1), std::span<float>(out, 1));
  // A layer standing at hist + 1536 goes back to hist with its next sample: 1538 becomes 2.
  EXPECT_EQ(net->history_pos(0, 0), 2u);
  net->process(std::span<const float>(in, 447), std::span<float>(out, 447));
  // 1 + 447 samples have now been processed, and 1344 + 448 = 1792 is hist + 1536 for this layer.
  // The next sample brings it back to its hist of 256.
  EXPECT_EQ(net->history_pos(1, 0), 1792u);
  net->process(std::span<const float>(in, 1), std::span<float>(out, 1));
  EXPECT_EQ(net->history_pos(1, 0), 256u);

  // Every layer of the Standard network starts at hist + 1536 - 64 * (k mod 24).
  const VariantRow& standard = testing_util::kVariants[3];
  NamModelPtr s = build(testing_util::wavenet_model(standard, true, rng.vector(standard.weights, -0.2f, 0.2f)));
  auto* std_net = static_cast<WaveNetBase*>(s.get());
  for (std::size_t k = 0; k < 20; ++k) {
    // Kernel size 3 makes the look-behind twice the dilation. The first dilation list serves both
    // arrays of ten layers, and as k stays below 24 the modulo has no effect: layer 19 starts at
    // hist + 320.
    const std::size_t hist = 2 * (*standard.first)[k % 10];
    EXPECT_EQ(std_net->history_pos(k / 10, k % 10), hist + 1536 - 64 * k) << k;
  }

  // Reset keeps every position: the histories go on moving on the same samples.
  auto a = make();
  auto b = make();
  // 5000 samples are three full advances of 1536 plus 392, so positions set back to their start by
  // reset would show up as a difference between the twins.
  const auto noise = rng.vector(5000, -1.0f, 1.0f);
  run(*a, noise);
  run(*b, noise);
  a->reset();
  run(*a, noise);
  run(*b, noise);
  for (std::size_t arr = 0; arr < 2; ++arr) {
    for (std::size_t j = 0; j < (arr == 0 ? 7u : 13u); ++j) EXPECT_EQ(a->history_pos(arr, j), b->history_pos(arr, j));
  }
}

TEST_F(NamWaveNet, FirstArrayHeadOutputsAreSummedIntoTheResult) {
  // All weights zero except the head biases: first-array head outputs (1, 2), second 0.5.
  const Geometry g{2, 3, 2, {1}, {1}, true, true};
  // With zero weights each activation is tanh(0) = 0 whatever the input, which leaves only the
  // head biases. They are the last two weights of the first array and the last but one of the
  // list; the scale comes at the end.
  std::vector<float> w(weight_count(g), 0.0f);
  const std::size_t first = testing_util::array_weight_count(1, 2, 3, 2, 1, true);
  w[first - 2] = 1.0f;
  w[first - 1] = 2.0f;
  w[w.size() - 2] = 0.5f;
  w[w.size() - 1] = 0.1f;
  NamModelPtr net = build(general_model(g, w));
  const float in[3] = {0.3f, -0.7f, 0.0f};
  float out[3];
  net->process(std::span<const float>(in, 3), std::span<float>(out, 3));
  // Exact equality is fair, since 3.5 has no rounding error and one multiplication by the scale
  // remains on both sides.
  for (float y : out) EXPECT_EQ(y, (3.0f + 0.5f) * 0.1f);
  EXPECT_NEAR(out[0], 0.35f, 1e-7);
}

TEST_F(NamWaveNet, ParametersOfTheWrongShapeAreRefused) {
  const Geometry g{4, 3, 2, {1, 2}, {1}, false, true};
  Lcg rng(41);
  const auto w = rng.vector(weight_count(g), -0.2f, 0.2f);
  // One cursor and one counter serve both calls: the second array goes on reading where the first
  // stopped, and its layer numbers continue from there. The arrays must therefore be built in this
  // order.
  WeightCursor cursor{w, 0};
  std::size_t counter = 0;
  WaveNetParams good;
  good.arrays[0] = *build_layer_array(cursor, 1, 4, 3, 2, std::vector<std::size_t>{1, 2}, false, counter);
  good.arrays[1] = *build_layer_array(cursor, 4, 2, 3, 1, std::vector<std::size_t>{1}, true, counter);
  EXPECT_NO_THROW(WaveNetDyn{good});
  // Accepted as Nano although it has only two layers and one, because the fixed class checks
  // widths, kernel sizes and the first head size, not the dilation lists.
  EXPECT_NO_THROW((WaveNetFixed{WaveNetVariant::Nano, good}));
  EXPECT_THROW((WaveNetFixed{WaveNetVariant::Feather, good}), std::invalid_argument);
  // Each copy is broken in one way: an array without layers, 47 convolution weights where 4 * 3 *
  // 4 = 48 are needed, and a second array reading 3 channels where the first gives 4.
  WaveNetParams no_layers = good, short_conv = good, wrong_input = good;
  no_layers.arrays[1].layers.clear();
  short_conv.arrays[0].layers[1].conv_weights.pop_back();
  wrong_input.arrays[1].input_size = 3;
  for (const WaveNetParams* p : {&no_layers, &short_conv, &wrong_input}) {
    EXPECT_THROW(WaveNetDyn{*p}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace velmora::nam_inference
