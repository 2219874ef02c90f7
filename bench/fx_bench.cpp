// Benchmarks of the effects chain (Google Benchmark).
//
//  - the whole chain with every module on (4096-tap cabinet, 3 s impulse reverb, spectrum on, an
//    amp model of fixed cost or none) at 44.1/48/96 kHz and 64..512-frame blocks: the mean, the
//    99th percentile and the worst block over the whole timed run as a share of the block period
//    (counters `mean_share`, `p99_share`, `worst_share`) and cycles per block at the clock the
//    processor reports (`cycles_block`); the processor model and clock are printed in the context;
//  - the short-term loudness meter against libebur128 on the same input (ns per frame);
//  - the FFT convolver against zita-convolver, a benchmark-only peer (ns per block).
//
// The chain runs with flush-to-zero and denormals-are-zero set, as the audio callback sets them.
// Goal at 48 kHz / 128 frames with the amp model excluded: mean < 10 %, worst < 30 % of one core.
//
// Built by bench/CMakeLists.txt with libebur128 and zita-convolver (benchmark-only peers).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "block_timing.hpp"
#include <ebur128.h>
#include <xmmintrin.h>
#include <zita-convolver.h>

#include "fx/chain.hpp"
#include "fx/fake_nam.hpp"
#include "fx/fft_convolver.hpp"
#include "fx/lufs.hpp"
#include "fx/test_signals.hpp"

namespace {

using velmora::bench::BlockTimes;
using velmora::bench::cpu_info;

using namespace velmora::fx;



// The processor's model and clock join the context printed before the first benchmark.
const bool cpu_context_added = (cpu_info(), true);

// Flush-to-zero and denormals-are-zero, as on the audio thread.
void flush_denormals() { _mm_setcsr(_mm_getcsr() | 0x8040); }

// An amp model of fixed cost: a 64-tap filter per sample.
class FixedCostModel : public velmora::nam_inference::NamModel {
 public:
  void process(std::span<const float> in, std::span<float> out) override {
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) {
      hist_[pos_] = in[i];
      float acc = 0.0f;
      for (std::size_t k = 0; k < 64; ++k) acc += hist_[(pos_ + 64 - k) % 64] * taps_[k];
      pos_ = (pos_ + 1) % 64;
      out[i] = acc;
    }
  }
  void prewarm(std::size_t) override {}
  void reset() override { std::fill(std::begin(hist_), std::end(hist_), 0.0f); }

 private:
  float hist_[64] = {};
  float taps_[64] = {1.0f};
  std::size_t pos_ = 0;
};

std::shared_ptr<const IrSource> noise_ir(std::size_t frames, std::uint64_t seed) {
  testing::Rng rng(seed);
  auto s = std::make_shared<IrSource>();
  s->sample_rate = 48000;
  s->frames.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float env = static_cast<float>(std::exp(-5.0 * double(i) / double(frames)));
    s->frames[2 * i] = static_cast<float>(rng.next()) * env * 0.05f;
    s->frames[2 * i + 1] = static_cast<float>(rng.next()) * env * 0.05f;
  }
  return s;
}

void BM_Chain(benchmark::State& state) {
  const float rate = static_cast<float>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const bool amp = state.range(2) != 0;
  auto c = std::make_unique<FxChain>(frames);
  c->cab_source = noise_ir(4096, 1);
  c->reverb_source = noise_ir(3 * 48000, 2);
  chain_set_sample_rate(*c, rate, frames);
  for (std::size_t m = 0; m < kModules; ++m) c->bypass[m] = false;
  c->bypass[kNam] = !amp;
  if (amp) c->nam.set_model(std::make_unique<FixedCostModel>(), 0.0f, 1.0f);
  c->spectrum_pre.set_enabled(true);
  c->spectrum_post.set_enabled(true);
  c->reverb.wetness = 0.5f;
  const auto x = testing::stereo_sine(220, rate, frames, 0.3);
  std::vector<float> a(x.size()), b(x.size());
  cpu_info();
  flush_denormals();
  for (int i = 0; i < 64; ++i) {  // warm-up
    std::copy(x.begin(), x.end(), a.begin());
    chain_process_inserts(*c, a.data(), a.size());
    chain_process_master(*c, a.data(), a.size());
  }
  BlockTimes times;
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(x.begin(), x.end(), b.begin());
    auto t0 = std::chrono::steady_clock::now();
    chain_process_inserts(*c, a.data(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) b[i] += a[i];
    chain_process_master(*c, b.data(), b.size());
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    times.add(dt);
    benchmark::DoNotOptimize(b.data());
  }
  times.report(state, static_cast<double>(frames) / rate);
}
BENCHMARK(BM_Chain)
    ->ArgsProduct({{44100, 48000, 96000}, {64, 128, 256, 512}, {0, 1}})
    ->UseManualTime()
    ->MinTime(2.0);

const std::vector<float>& loudness_input() {
  static const std::vector<float> v = testing::pink_noise(48000, 0.5);
  return v;
}

void BM_LufsMeter(benchmark::State& state) {
  LufsMeter m(48000);
  const auto& x = loudness_input();
  for (auto _ : state) {
    m.push(x.data(), x.size());
    benchmark::DoNotOptimize(m.short_term());
  }
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * (x.size() / 2),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LufsMeter);

void BM_Ebur128ShortTerm(benchmark::State& state) {
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_S);
  const auto& x = loudness_input();
  for (auto _ : state) {
    ebur128_add_frames_float(st, x.data(), x.size() / 2);
    double v = 0.0;
    ebur128_loudness_shortterm(st, &v);
    benchmark::DoNotOptimize(v);
  }
  ebur128_destroy(&st);
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * (x.size() / 2),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Ebur128ShortTerm);

constexpr std::size_t kBlock = 256;
constexpr std::size_t kTaps = 8192;

void BM_FftConvolver(benchmark::State& state) {
  auto ir = noise_ir(kTaps, 3);
  std::vector<float> l(kTaps), r(kTaps);
  for (std::size_t i = 0; i < kTaps; ++i) {
    l[i] = ir->frames[2 * i];
    r[i] = ir->frames[2 * i + 1];
  }
  FftConvolver conv;
  conv.build(l, r, kBlock);
  auto x = testing::pink_noise(kBlock, 0.5);
  std::vector<float> y(x.size());
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), y.begin());
    conv.process(y.data(), y.size());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_FftConvolver);

void BM_ZitaConvolver(benchmark::State& state) {
  auto ir = noise_ir(kTaps, 3);
  std::vector<float> l(kTaps), r(kTaps);
  for (std::size_t i = 0; i < kTaps; ++i) {
    l[i] = ir->frames[2 * i];
    r[i] = ir->frames[2 * i + 1];
  }
  Convproc conv;
  // Uniform partitions of the same block size, processed synchronously on the calling thread.
  if (conv.configure(2, 2, kTaps, kBlock, kBlock, kBlock, 0.0f) != 0) {
    state.SkipWithError("configure failed");
    return;
  }
  conv.impdata_create(0, 0, 1, l.data(), 0, static_cast<int>(kTaps));
  conv.impdata_create(1, 1, 1, r.data(), 0, static_cast<int>(kTaps));
  conv.start_process(0, 0);
  auto x = testing::pink_noise(kBlock, 0.5);
  for (auto _ : state) {
    float* in0 = conv.inpdata(0);
    float* in1 = conv.inpdata(1);
    for (std::size_t i = 0; i < kBlock; ++i) {
      in0[i] = x[2 * i];
      in1[i] = x[2 * i + 1];
    }
    conv.process(true);
    benchmark::DoNotOptimize(conv.outdata(0));
  }
  conv.stop_process();
  conv.cleanup();
}
BENCHMARK(BM_ZitaConvolver);

}  // namespace

BENCHMARK_MAIN();
