// Synthesiser load at 48 kHz in 128-frame blocks: voices of saw + pulse + sub through a 24 dB
// filter with an envelope, LFO vibrato and analog drift, split across the two synth effect chains
// with every stage on. Reports `core_share` (the fraction of one core the rendering takes in real
// time; goal for 64 voices: below 0.40) and `voice_sample` (time per voice per sample).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "note_expression/expression.hpp"
#include "synth/fx_chain.hpp"
#include "synth/voice.hpp"

namespace {

using namespace velmora::synth;

constexpr float kRate = 48000.0f;
constexpr std::size_t kFrames = 128;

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

  for (auto _ : state) {
    for (auto& b : bus) std::fill(b.begin(), b.end(), 0.0f);
    for (int i = 0; i < voices; ++i) {
      float* out = bus[i % 2].data();
      SynthVoice& v = *slots[i];
      for (std::size_t f = 0; f < kFrames; ++f) {
        const auto lr = synth_voice_render(v);
        out[2 * f] += lr[0];
        out[2 * f + 1] += lr[1];
      }
    }
    for (int c = 0; c < 2; ++c) {
      update_synth_fx_modulation(*chains[c], kFrames, 0, 0, true);
      process_synth_fx_chain(*chains[c], bus[c].data(), 2 * kFrames);
    }
    benchmark::DoNotOptimize(bus[0].data());
    benchmark::DoNotOptimize(bus[1].data());
  }
  const double block_seconds = static_cast<double>(kFrames) / kRate;
  state.counters["core_share"] =
      benchmark::Counter(block_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["voice_sample"] = benchmark::Counter(static_cast<double>(voices) * kFrames,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

BENCHMARK(BM_SynthVoices)
    ->ArgNames({"voices", "unison"})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({64, 1})
    ->Args({8, 8})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
