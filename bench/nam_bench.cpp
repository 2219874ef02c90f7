// Amp-model inference speed: every fixed network variant and the general forms, each run over 10 s
// of 48 kHz audio in 64-frame blocks on one thread. Per model it reports the real-time factor
// ("rtf": seconds of audio per second of compute) and the achieved GFLOP/s, next to the
// processor's peak for the vector width in use (context lines at the top).
//
// Flops are counted as 2 per multiply-add of the dot products plus one per elementwise operation
// (bias, condition, residual and cell updates); an activation counts 12. The peak assumes two FMA
// units: frequency × 2 units × lanes × 2.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nam_inference/dispatcher.hpp"
#include "nam_inference/kernels.hpp"
#include "nam_inference/lstm.hpp"
#include "nam_inference/net_core.hpp"

namespace nam = velmora::nam_inference;

namespace {

constexpr double kSeconds = 10.0;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 64;
constexpr double kActivationFlops = 12.0;

std::vector<float> random_vector(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

struct ModelCase {
  std::string name;
  nam::NamModelData data;
  double flops_per_sample;
  bool force_general_lstm = false;
};

double lstm_flops(std::size_t L, std::size_t H) {
  double f = 2.0 * H + 1;
  for (std::size_t l = 0; l < L; ++l) {
    const double I = l == 0 ? 1 : H;
    f += 2.0 * 4 * H * (I + H) + 4.0 * H + 5.0 * H * kActivationFlops + 4.0 * H;
  }
  return f;
}

double wavenet_flops(std::size_t C, std::size_t Hd, std::size_t layers0, std::size_t layers1) {
  auto array = [](double in, double c, double h, double layers) {
    return 2 * c * in + layers * (2 * 3 * c * c + 2 * c * c + 2 * c + 4 * c + c * kActivationFlops) + 2 * c * h;
  };
  return array(1, C, Hd, layers0) + array(C, Hd, 1, layers1) + Hd + 2;
}

nam::NamModelData lstm_data(std::size_t L, std::size_t H) {
  nam::NamModelData m;
  m.architecture = "LSTM";
  m.config.num_layers = L;
  m.config.hidden_size = H;
  const std::size_t n = 4 * H * (1 + H) + 6 * H + (L - 1) * (8 * H * H + 6 * H) + H + 1;
  m.weights = random_vector(n, -0.3f, 0.3f, static_cast<std::uint32_t>(L * 100 + H));
  return m;
}

nam::NamModelData wavenet_data(std::size_t C, std::size_t Hd, const std::vector<std::uint64_t>& d0,
                               const std::vector<std::uint64_t>& d1, bool fixed) {
  nam::NamModelData m;
  m.architecture = "WaveNet";
  nam::NamLayerConfig a, b;
  a.channels = C;
  a.head_size = Hd;
  a.kernel_size = 3;
  a.dilations = d0;
  a.head_bias = false;
  b.channels = Hd;
  b.head_size = 1;
  b.kernel_size = 3;
  b.dilations = d1;
  if (fixed) b.head_bias = true;  // absent: the general network (which then also reads a head bias)
  m.config.layers = {a, b};
  auto count = [](double in, double c, double h, double layers, bool hb) {
    return c * in + layers * (3 * c * c + c * c + 3 * c) + h * c + (hb ? h : 0);
  };
  const std::size_t n =
      static_cast<std::size_t>(count(1, C, Hd, d0.size(), false) + count(C, Hd, 1, d1.size(), true) + 1);
  m.weights = random_vector(n, -0.2f, 0.2f, static_cast<std::uint32_t>(C));
  m.weights.back() = 0.02f;
  return m;
}

void run_model(benchmark::State& state, const ModelCase* model_case, bool narrow) {
  // The 8-lane run pins the AVX2 kernels on a machine that would pick the 16-lane ones.
  std::optional<nam::detail::ScopedKernelPath> pin;
  if (narrow) pin.emplace(nam::detail::KernelPath::Avx2);
  nam::NamModelPtr model;
  if (model_case->force_general_lstm) {
    // The dispatcher sends the common geometries to the fixed network; build the general one directly.
    const auto& d = model_case->data;
    nam::WeightCursor c{d.weights, 0};
    nam::LstmParams p;
    p.num_layers = *d.config.num_layers;
    p.hidden_size = *d.config.hidden_size;
    for (std::size_t l = 0; l < p.num_layers; ++l) p.layers.push_back(*nam::read_lstm_weights(c, l ? p.hidden_size : 1, p.hidden_size));
    auto head = *nam::take_weights(c, p.hidden_size);
    p.out_weights.assign(head.begin(), head.end());
    p.out_bias = (*nam::take_weights(c, 1))[0];
    model = std::make_unique<nam::DynamicLstm>(p);
  } else {
    auto built = nam::build_nam_model(model_case->data);
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    model = std::move(*built);
  }
  model->prewarm(2048);
  const std::size_t total = static_cast<std::size_t>(kSeconds * kRate);
  const auto input = random_vector(total, -0.5f, 0.5f, 1);
  std::vector<float> output(total);
  for (auto _ : state) {
    for (std::size_t i = 0; i < total; i += kBlock) {
      const std::size_t n = std::min(kBlock, total - i);
      model->process(std::span<const float>(input.data() + i, n), std::span<float>(output.data() + i, n));
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.counters["rtf"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["GFLOP/s"] = benchmark::Counter(
      model_case->flops_per_sample * static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
}

double max_frequency_ghz() {
  std::ifstream f("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  double khz = 0;
  if (f >> khz && khz > 0) return khz / 1e6;
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1e3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::uint64_t> d10 = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  const std::vector<std::uint64_t> d7 = {1, 2, 4, 8, 16, 32, 64};
  const std::vector<std::uint64_t> d13 = {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

  static std::vector<ModelCase> cases;
  for (auto [L, H] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 8}, {1, 12}, {1, 16}, {1, 24}, {2, 8}, {2, 12}, {2, 16}}) {
    cases.push_back({fmt::format("FixedLstm/{}x{}", L, H), lstm_data(L, H), lstm_flops(L, H)});
  }
  cases.push_back({"DynamicLstm/1x16", lstm_data(1, 16), lstm_flops(1, 16), true});
  cases.push_back({"DynamicLstm/2x16", lstm_data(2, 16), lstm_flops(2, 16), true});
  cases.push_back({"DynamicLstm/3x20", lstm_data(3, 20), lstm_flops(3, 20)});
  cases.push_back({"WaveNetFixed/Nano", wavenet_data(4, 2, d7, d13, true), wavenet_flops(4, 2, 7, 13)});
  cases.push_back({"WaveNetFixed/Feather", wavenet_data(8, 4, d7, d13, true), wavenet_flops(8, 4, 7, 13)});
  cases.push_back({"WaveNetFixed/Lite", wavenet_data(12, 6, d7, d13, true), wavenet_flops(12, 6, 7, 13)});
  cases.push_back({"WaveNetFixed/Standard", wavenet_data(16, 8, d10, d10, true), wavenet_flops(16, 8, 10, 10)});
  cases.push_back({"WaveNetDyn/Standard", wavenet_data(16, 8, d10, d10, false), wavenet_flops(16, 8, 10, 10)});
  cases.push_back({"WaveNetDyn/Nano", wavenet_data(4, 2, d7, d13, false), wavenet_flops(4, 2, 7, 13)});

  const bool wide = nam::wide_vectors_available();
  const double ghz = max_frequency_ghz();
  const int lanes = wide ? 16 : 8;
  benchmark::AddCustomContext("kernel_path", wide ? "16-lane (AVX-512)" : "8-lane (AVX2+FMA or portable)");
  benchmark::AddCustomContext("cpu_max_ghz", fmt::format("{:.2f}", ghz));
  benchmark::AddCustomContext("peak_GFLOP/s_one_core",
                              fmt::format("{:.1f} ({} lanes x 2 FMA units x 2 flops x {:.2f} GHz)",
                                          ghz * 2 * lanes * 2, lanes, ghz));
  benchmark::AddCustomContext("goal", "WaveNetFixed/Standard rtf >= 25");

  for (const ModelCase& s : cases) {
    benchmark::RegisterBenchmark(s.name.c_str(), run_model, &s, false)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  }
  if (wide) {
    // For comparison: the same models on the 8-lane kernels.
    for (const ModelCase& s : cases) {
      benchmark::RegisterBenchmark((s.name + "/8lane").c_str(), run_model, &s, true)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
