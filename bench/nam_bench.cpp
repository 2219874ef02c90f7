// Amp-model inference speed: every fixed network variant and the general forms, each run over 10 s
// of 48 kHz audio in 64-frame blocks on one thread. Per model it reports the real-time factor
// ("rtf": seconds of audio per second of compute), the achieved GFLOP/s and its share of the
// core's fused multiply-add peak ("peak_%"). The peak is measured in the same run by a loop of
// independent FMA chains on the vector width the networks use (context line at the top), so it
// reflects the clock this core actually runs at. Pin the program to one core (taskset -c N).
//
// After the benchmarks, the four fixed WaveNets run again side by side in interleaved rounds, so
// their order (each at least as fast as the next larger one) is compared under the same load.
//
// Flops are counted as 2 per multiply-add of the dot products plus one per elementwise operation
// (bias, condition, residual and cell updates); an activation counts 12.
#include <benchmark/benchmark.h>

// GCC 12's own AVX-512 reduction intrinsic reports an uninitialised value; the warning is spurious.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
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

/// The measured FMA peak of this core (GFLOP/s), set before the benchmarks run.
double g_fma_peak_gflops = 0;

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
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total; i += kBlock) {
      const std::size_t n = std::min(kBlock, total - i);
      model->process(std::span<const float>(input.data() + i, n), std::span<float>(output.data() + i, n));
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double gflops =
      model_case->flops_per_sample * static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e9 / seconds;
  if (g_fma_peak_gflops > 0) state.counters["peak_%"] = 100.0 * gflops / g_fma_peak_gflops;
  state.counters["rtf"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["GFLOP/s"] = benchmark::Counter(
      model_case->flops_per_sample * static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
}

// Independent FMA chains: enough of them to cover the latency of both FMA units.
constexpr int kChains = 12;

__attribute__((target("avx2,fma"))) float fma_chains8(std::size_t iters) {
  __m256 acc[kChains];
  for (int j = 0; j < kChains; ++j) acc[j] = _mm256_set1_ps(1.0f + 0.01f * static_cast<float>(j));
  const __m256 m = _mm256_set1_ps(0.9999999f);
  const __m256 a = _mm256_set1_ps(1e-7f);
  for (std::size_t i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int j = 0; j < kChains; ++j) acc[j] = _mm256_fmadd_ps(acc[j], m, a);
  }
  __m256 t = acc[0];
  for (int j = 1; j < kChains; ++j) t = _mm256_add_ps(t, acc[j]);
  return _mm256_cvtss_f32(t);
}

__attribute__((target("avx512f,avx2,fma"))) float fma_chains16(std::size_t iters) {
  __m512 acc[kChains];
  for (int j = 0; j < kChains; ++j) acc[j] = _mm512_set1_ps(1.0f + 0.01f * static_cast<float>(j));
  const __m512 m = _mm512_set1_ps(0.9999999f);
  const __m512 a = _mm512_set1_ps(1e-7f);
  for (std::size_t i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int j = 0; j < kChains; ++j) acc[j] = _mm512_fmadd_ps(acc[j], m, a);
  }
  __m512 t = acc[0];
  for (int j = 1; j < kChains; ++j) t = _mm512_add_ps(t, acc[j]);
  return _mm512_reduce_add_ps(t);
}

/// GFLOP/s of the FMA loop on this core: the best of several runs of about 50 ms each.
double measured_fma_peak(bool wide) {
  const std::size_t iters = 4'000'000;
  const double flops = static_cast<double>(iters) * kChains * (wide ? 16 : 8) * 2;
  double best = 0;
  volatile float sink = 0;
  for (int run = 0; run < 7; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + (wide ? fma_chains16(iters) : fma_chains8(iters));
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::max(best, flops / dt.count() / 1e9);
  }
  return best;
}


/// The processor model as the kernel reports it.
std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      std::string name = line.substr(line.find(':') + 1);
      name.erase(0, name.find_first_not_of(' '));
      return name;
    }
  }
  return "unknown";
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

/// The fixed WaveNets side by side: in each round every variant processes the same half second
/// of audio in 64-frame blocks, the starting variant rotating from round to round, so a change in
/// the machine's load falls on all of them alike. Prints each variant's median real-time factor
/// and share of the measured peak, and the median over the rounds of each variant's speed relative
/// to the next larger one (at least 1 where the smaller one is at least as fast).
void interleaved_wavenet_rounds(const std::vector<const ModelCase*>& variants, int rounds) {
  const std::size_t n = kRate / 2;
  const auto input = random_vector(n, -0.5f, 0.5f, 7);
  std::vector<float> output(n);
  std::vector<nam::NamModelPtr> models;
  for (const ModelCase* c : variants) {
    auto built = nam::build_nam_model(c->data);
    if (!built) {
      fmt::print("interleaved rounds: {}: {}\n", c->name, built.error());
      return;
    }
    models.push_back(std::move(*built));
    models.back()->prewarm(2048);
  }
  const std::size_t count = variants.size();
  std::vector<std::vector<double>> rtf(count), ratio(count);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> this_round(count);
    for (std::size_t q = 0; q < count; ++q) {
      const std::size_t v = (q + static_cast<std::size_t>(r)) % count;
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < n; i += kBlock) {
        const std::size_t m = std::min(kBlock, n - i);
        models[v]->process(std::span<const float>(input.data() + i, m), std::span<float>(output.data() + i, m));
      }
      benchmark::DoNotOptimize(output.data());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      this_round[v] = 0.5 / seconds;
    }
    for (std::size_t v = 0; v < count; ++v) {
      rtf[v].push_back(this_round[v]);
      if (v + 1 < count) ratio[v].push_back(this_round[v] / this_round[v + 1]);
    }
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const std::size_t h = x.size() / 2;
    return x.size() % 2 ? x[h] : 0.5 * (x[h - 1] + x[h]);
  };
  fmt::print("\nFixed WaveNets in {} interleaved rounds of 0.5 s each (medians; peak {:.1f} GFLOP/s measured above):\n",
             rounds, g_fma_peak_gflops);
  for (std::size_t v = 0; v < count; ++v) {
    const double r = median(rtf[v]);
    const double gflops = r * kRate * variants[v]->flops_per_sample / 1e9;
    fmt::print("  {:<22} rtf {:7.1f}  GFLOP/s {:5.1f}  peak_% {:5.1f}", variants[v]->name, r, gflops,
               g_fma_peak_gflops > 0 ? 100.0 * gflops / g_fma_peak_gflops : 0.0);
    if (v + 1 < count) fmt::print("  rtf / next larger {:.2f}", median(ratio[v]));
    fmt::print("\n");
  }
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
  benchmark::AddCustomContext("cpu_model", cpu_model());
  benchmark::AddCustomContext("cpu_max_ghz", fmt::format("{:.2f}", ghz));
  g_fma_peak_gflops = measured_fma_peak(wide);
  benchmark::AddCustomContext("fma_peak_GFLOP/s_measured", fmt::format("{:.1f} ({} lanes)", g_fma_peak_gflops, lanes));
  benchmark::AddCustomContext("fma_peak_GFLOP/s_nominal",
                              fmt::format("{:.1f} ({} lanes x 2 FMA units x 2 flops x {:.2f} GHz)",
                                          ghz * 2 * lanes * 2, lanes, ghz));
  benchmark::AddCustomContext("goal",
                              "Nano >= Feather >= Lite >= Standard in rtf; Nano rtf >= 100; Standard rtf >= 25 "
                              "at >= 50 % of the measured peak");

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
  std::vector<const ModelCase*> fixed_wavenets;
  for (const ModelCase& s : cases) {
    if (s.name.rfind("WaveNetFixed/", 0) == 0) fixed_wavenets.push_back(&s);
  }
  interleaved_wavenet_rounds(fixed_wavenets, 40);
  benchmark::Shutdown();
  return 0;
}
