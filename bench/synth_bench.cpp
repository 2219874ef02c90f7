// Synthesiser load at 48 kHz in 128-frame blocks: voices of saw + pulse pair + sub through a 24 dB
// filter with an envelope, LFO vibrato and analog drift, split across the two synth effect chains
// with every stage on.
//
// Counters: `core_share` (the fraction of one core the rendering takes in real time; goals for 64
// voices below 0.40, for 8 voices x unison 8 below 0.25), `ns_voice_sample` and
// `cycles_voice_sample` (time per voice per sample; cycles are time-stamp counter ticks, which run
// at the nominal clock on this processor class, read with rdtsc around the timed loop).
// Rows: `path` 0 = frame-by-frame synth_voice_render (the old way), 1 = block renderer with the
// widest lane kernels, 2 = block renderer on the baseline kernels; `fx` 1 = both effect chains
// run, 0 = voices only. The context lines give the processor model and its measured clock.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "note_expression/expression.hpp"
#include "synth/fx_chain.hpp"
#include "synth/voice.hpp"

namespace {

using namespace velmora::synth;

constexpr float kRate = 48000.0f;
constexpr std::size_t kFrames = 128;

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string cpuinfo_mhz() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu MHz", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Time-stamp counter ticks per second, measured against the steady clock over 200 ms.
double tsc_hz() {
  static const double hz = [] {
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned long long c0 = __rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
    }
    const unsigned long long c1 = __rdtsc();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(c1 - c0) / s;
  }();
  return hz;
}

const bool context_added = [] {
  benchmark::AddCustomContext("cpu_model", cpu_model());
  benchmark::AddCustomContext("cpuinfo_mhz", cpuinfo_mhz());
  benchmark::AddCustomContext("tsc_mhz_measured", std::to_string(tsc_hz() / 1e6));
  benchmark::AddCustomContext("wide_lanes", synth_avx2_lanes_available() ? "avx2+fma" : "baseline only");
  return true;
}();

SynthParams bench_params(int unison) {
  SynthParams p;
  p.osc1_waveform = OscWaveform::Saw;
  p.osc2_waveform = OscWaveform::Square;
  p.osc2_detune = 7.0f;
  p.sub_enabled = true;
  p.sub_level = 0.4f;
  p.filter_type = FilterType::Lp24;
  p.filter_cutoff = 900.0f;
  p.filter_resonance = 0.3f;
  p.filter_env_amount = 0.5f;
  p.amp_sustain = 0.8f;
  p.lfo1_to_pitch = 0.02f;
  p.analog = 0.5f;
  p.unison_voices = static_cast<std::uint8_t>(unison);
  p.unison_detune = 12.0f;
  p.unison_spread = 0.8f;
  // Both chains fully on.
  p.distortion_enabled = true;
  p.chorus_enabled = true;
  p.delay_enabled = true;
  p.reverb_enabled = true;
  p.eq_enabled = true;
  p.ott_enabled = true;
  p.tape_enabled = true;
  p.eq_bands.push_back(SynthEqBand{"hpf", 80.0f, 0.0f, 0.707f, "filter", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{"peak", 2000.0f, 3.0f, 1.0f, "filter", "stereo", true, false});
  return p;
}

void BM_SynthVoices(benchmark::State& state) {
  const int voices = static_cast<int>(state.range(0));
  const int unison = static_cast<int>(state.range(1));
  const int path = static_cast<int>(state.range(2));
  const bool fx = state.range(3) != 0;
  prepare_wavetables();
  const SynthParams p = bench_params(unison);
  static velmora::note_expression::MidiExpressionTable table;
  std::vector<std::unique_ptr<SynthVoice>> slots;
  for (int i = 0; i < voices; ++i) {
    auto v = std::make_unique<SynthVoice>();
    synth_voice_new(*v, static_cast<std::uint8_t>(36 + (i * 7) % 48), 100, kRate, p, ExpressionSource{},
                    static_cast<std::uint64_t>(i), nullptr, std::nullopt, table);
    slots.push_back(std::move(v));
  }
  std::array<std::unique_ptr<SynthFxChain>, 2> chains{synth_fx_chain_new(kRate), synth_fx_chain_new(kRate)};
  for (auto& c : chains) {
    c->meter_sink = nullptr;
    apply_synth_params(*c, p);
    settle_synth_fx_params(*c);
  }
  std::array<std::vector<float>, 2> bus{std::vector<float>(2 * kFrames), std::vector<float>(2 * kFrames)};
  std::vector<SynthVoice*> vs;
  std::vector<float*> outs;
  for (int i = 0; i < voices; ++i) {
    vs.push_back(slots[i].get());
    outs.push_back(bus[i % 2].data());
  }
  const SynthLanes lanes = path == 2 ? SynthLanes::Baseline : SynthLanes::Auto;

  (void)tsc_hz();
  std::uint64_t ticks = 0;
  for (auto _ : state) {
    const unsigned long long t0 = __rdtsc();
    for (auto& b : bus) std::fill(b.begin(), b.end(), 0.0f);
    if (path == 0) {
      for (int i = 0; i < voices; ++i) {
        float* out = outs[i];
        SynthVoice& v = *slots[i];
        for (std::size_t f = 0; f < kFrames; ++f) {
          const auto lr = synth_voice_render(v);
          out[2 * f] += lr[0];
          out[2 * f + 1] += lr[1];
        }
      }
    } else {
      synth_voices_render_block(vs.data(), outs.data(), vs.size(), kFrames, lanes);
    }
    if (fx) {
      for (int c = 0; c < 2; ++c) {
        update_synth_fx_modulation(*chains[c], kFrames, 0, 0, true);
        process_synth_fx_chain(*chains[c], bus[c].data(), 2 * kFrames);
      }
    }
    benchmark::DoNotOptimize(bus[0].data());
    benchmark::DoNotOptimize(bus[1].data());
    ticks += __rdtsc() - t0;
  }
  const double block_seconds = static_cast<double>(kFrames) / kRate;
  const double voice_samples = static_cast<double>(voices) * kFrames;
  state.counters["core_share"] =
      benchmark::Counter(block_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["ns_voice_sample"] = benchmark::Counter(
      voice_samples * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["cycles_voice_sample"] =
      iterations > 0 ? static_cast<double>(ticks) / (iterations * voice_samples) : 0.0;
}

BENCHMARK(BM_SynthVoices)
    ->ArgNames({"voices", "unison", "path", "fx"})
    ->Args({64, 1, 0, 1})
    ->Args({64, 1, 1, 1})
    ->Args({64, 1, 2, 1})
    ->Args({64, 1, 1, 0})
    ->Args({8, 8, 0, 1})
    ->Args({8, 8, 1, 1})
    ->Args({8, 8, 2, 1})
    ->Args({8, 8, 1, 0})
    ->Args({8, 1, 1, 1})
    ->Args({32, 1, 1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
