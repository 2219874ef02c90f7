// The whole audio callback at 48 kHz with 128-frame blocks: 64 sounding sample voices rendered by
// the voice engine, the stream high-passes, gains and routes, every effect module on (with and
// without the amp model), the meters and the master output stage. Reports the mean, the 99th
// percentile and the worst block over the whole timed run as a share of the block period (one
// core), and the mean cycles per block at the clock the processor reports; the processor model and
// clock are printed in the context.
//
// The goal figures are wall time. Beside them: the same shares of the thread's CPU time, the
// involuntary context switches over the run, how many of the ten worst blocks were interrupted
// (a context switch, or more than 10 us off the processor: the host preempting the virtual core),
// and the worst block among those that were not. A worst block that was interrupted measures the
// machine, not the callback.
//
// Goal with the amp model excluded: mean < 15 %, worst < 35 %.
#include <benchmark/benchmark.h>

#include "block_timing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_engine.hpp"
#include "audio/voice_link.hpp"
#include "audio/voice_manager_link.hpp"
#include "fx/chain.hpp"
#include "fx/fx_host.hpp"
#include "nam_inference/dispatcher.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace {

using velmora::bench::BlockTimes;
using velmora::bench::cpu_info;

using namespace velmora;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 128;
constexpr std::size_t kVoices = 64;


// The processor's model and clock join the context printed before the first benchmark.
const bool cpu_context_added = (cpu_info(), true);


std::vector<float> random_vector(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// A standard-size WaveNet amp model (16 channels, head 8, 10 + 10 dilations).
nam_inference::NamModelPtr standard_wavenet() {
  const std::vector<std::uint64_t> d10 = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  nam_inference::NamModelData m;
  m.architecture = "WaveNet";
  nam_inference::NamLayerConfig a, b;
  a.channels = 16;
  a.head_size = 8;
  a.kernel_size = 3;
  a.dilations = d10;
  a.head_bias = false;
  b.channels = 8;
  b.head_size = 1;
  b.kernel_size = 3;
  b.dilations = d10;
  b.head_bias = true;
  m.config.layers = {a, b};
  auto count = [](double in, double c, double h, double layers, bool hb) {
    return c * in + layers * (3 * c * c + c * c + 3 * c) + h * c + (hb ? h : 0);
  };
  const auto n = static_cast<std::size_t>(count(1, 16, 8, 10, false) + count(16, 8, 1, 10, true) + 1);
  m.weights = random_vector(n, -0.2f, 0.2f, 16);
  m.weights.back() = 0.02f;
  auto built = nam_inference::build_nam_model(m);
  return built ? std::move(*built) : nullptr;
}

std::shared_ptr<const fx::IrSource> noise_ir(std::size_t frames, std::uint32_t seed) {
  auto s = std::make_shared<fx::IrSource>();
  s->sample_rate = kRate;
  auto noise = random_vector(2 * frames, -1.0f, 1.0f, seed);
  s->frames.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float env = static_cast<float>(std::exp(-5.0 * double(i) / double(frames))) * 0.05f;
    s->frames[2 * i] = noise[2 * i] * env;
    s->frames[2 * i + 1] = noise[2 * i + 1] * env;
  }
  return s;
}

// Mean block time by position in a 16-block cycle, as shares of the block period: work that fires
// every 2, 4, 8 or 16 blocks shows as a phase well above the others.
struct PhaseTimes {
  static constexpr std::size_t kPhases = 16;
  std::array<double, kPhases> sum{};
  std::array<std::size_t, kPhases> count{};
  std::size_t next = 0;
  void add(double seconds) {
    sum[next] += seconds;
    ++count[next];
    next = (next + 1) % kPhases;
  }
  void report(benchmark::State& state, double period) const {
    for (std::size_t p = 0; p < kPhases; ++p)
      if (count[p]) state.counters["phase" + std::to_string(p)] = sum[p] / double(count[p]) / period;
  }
};

// Starts every note of the scene that is not sounding: a note still ringing is left alone, so
// the scene holds its 64 voices and a re-press never adds retriggered voices fading beside them.
void press_all(voice_manager::testing::Rig& rig) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;
  auto guard = rig.shared->write();
  for (std::size_t i = 0; i < kVoices; ++i) {
    const auto note = static_cast<std::uint8_t>(30 + i);
    const bool sounding = std::any_of(guard->voice_slots.begin(), guard->voice_slots.end(), [&](const auto& v) {
      return v.kind != voice_manager::kFree && v.note == note && !v.released;
    });
    if (!sounding) notes.push_back({note, 100});
  }
  if (!notes.empty()) voice_manager::note_on_entry(*guard, notes, 0, {});
}

// The scene's 64 notes, each a 90 s sample, on a voice manager limited to 64 voices, and the
// link the callback renders them through.
std::shared_ptr<audio::VoiceManagerLink> make_voice_scene(voice_manager::testing::Rig& vrig) {
  vrig.vm.max_voices = kVoices;
  const auto sample = voice_manager::testing::make_sample(std::size_t(kRate) * 90, 60, 0.2f);
  for (std::size_t i = 0; i < kVoices; ++i) vrig.source->notes[static_cast<std::uint8_t>(30 + i)] = sample;
  auto link = std::make_shared<audio::VoiceManagerLink>(vrig.shared);
  link->set_output_sample_rate(kRate);
  return link;
}

void BM_AudioCallback(benchmark::State& state) {
  // 0: every module on but the amp model; 1: every module on; 2: every module bypassed (the
  // voice engine and the callback's own work); 3: no voices and every module bypassed
  // (the cost of a silent block: copies, the held high-passes, meters and the output stage).
  const int mode = static_cast<int>(state.range(0));
  const bool amp = mode == 1;
  voice_manager::testing::Rig vrig;
  const auto link = make_voice_scene(vrig);

  auto fxs = std::make_shared<fx::FxShared>(audio::kMaxBlockFrames);
  {
    fx::FxChain& c = *fxs->chain;
    c.cab_source = noise_ir(4096, 1);
    c.reverb_source = noise_ir(3 * kRate, 2);
    fx::chain_set_sample_rate(c, float(kRate), audio::kMaxBlockFrames);
    for (std::size_t m = 0; m < fx::kModules; ++m) c.bypass[m] = mode >= 2;
    c.bypass[fx::kNam] = !amp;
    if (amp) {
      auto model = standard_wavenet();
      if (!model) {
        state.SkipWithError("amp model build failed");
        return;
      }
      model->prewarm(2048);
      c.nam.set_model(std::move(model), 0.0f, 1.0f);
    }
    c.spectrum_pre.set_enabled(mode < 2);
    c.spectrum_post.set_enabled(mode < 2);
    c.reverb.wetness = 0.5f;
  }
  // Streams 0..2 all carry voices: the chains run every block (no idle skip).
  auto st = std::make_unique<audio::CallbackState>(
      audio::make_callback_state(kRate, audio::make_tap_channel(), link, fxs));
  std::vector<float> buf(2 * kFrames);
  if (mode != 3) press_all(vrig);
  for (int i = 0; i < 200; ++i) audio::audio_output_callback(*st, buf.data(), buf.size(), 2);

  cpu_info();
  BlockTimes times;
  PhaseTimes phases;
  std::size_t blocks = 0, presses = 0;
  double voice_sum = 0.0;
  for (auto _ : state) {
    // High notes run through their samples fastest: start them again outside the timed block.
    // The manager's clock moves one block period per block, as it does in the running program:
    // on a clock that stands still every voice counts as just started, a re-press then steals
    // the voices it has just started and the count falls short again within a few blocks.
    vrig.clock.advance(std::chrono::nanoseconds(std::int64_t(1e9 * double(kFrames) / double(kRate))));
    if (mode != 3 && audio::active_voice_count().load() < kVoices) {
      press_all(vrig);
      ++presses;
    }
    times.begin();
    audio::audio_output_callback(*st, buf.data(), buf.size(), 2);
    const double wall = times.end();
    phases.add(wall);
    state.SetIterationTime(wall);
    ++blocks;
    voice_sum += double(audio::active_voice_count().load());
    benchmark::DoNotOptimize(buf.data());
  }
  times.report(state, double(kFrames) / double(kRate));
  phases.report(state, double(kFrames) / double(kRate));
  state.counters["voices_avg"] = blocks ? voice_sum / double(blocks) : 0.0;
  // Share of blocks before which the notes had to be pressed again.
  state.counters["repress_share"] = blocks ? double(presses) / double(blocks) : 0.0;
}
BENCHMARK(BM_AudioCallback)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("mode")->UseManualTime()->MinTime(3.0);

// The voice engine's share of the callback alone: the same 64 sounding voices rendered into the
// three buses, with the per-phase means that show work running on a cycle of blocks.
void BM_VoiceRender(benchmark::State& state) {
  voice_manager::testing::Rig vrig;
  const auto link = make_voice_scene(vrig);
  press_all(vrig);
  for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(link->render(kFrames));
  cpu_info();
  BlockTimes times;
  PhaseTimes phases;
  for (auto _ : state) {
    vrig.clock.advance(std::chrono::nanoseconds(std::int64_t(1e9 * double(kFrames) / double(kRate))));
    if (link->voices_in_use() < kVoices) press_all(vrig);
    times.begin();
    const auto buses = link->render(kFrames);
    const double wall = times.end();
    benchmark::DoNotOptimize(buses);
    phases.add(wall);
    state.SetIterationTime(wall);
  }
  times.report(state, double(kFrames) / double(kRate));
  phases.report(state, double(kFrames) / double(kRate));
}
BENCHMARK(BM_VoiceRender)->UseManualTime()->MinTime(2.0);

// The callback's own work on busy streams: a voice link that copies fixed noise into the three
// voice buses, every module bypassed. What is left is the callback itself: copies, the stream
// high-passes, gains and routes, the meters and the master output stage (and the bypassed chain's
// pass-through).
void BM_CallbackOwnWork(benchmark::State& state) {
  const auto left_right = random_vector(2 * kFrames * 64, -0.2f, 0.2f, 5);
  std::size_t cursor = 0;
  auto link = std::make_shared<audio::SimpleVoiceLink>(
      [&](std::size_t frames, std::array<std::vector<float>, 3>& buses) -> std::size_t {
        for (std::size_t k = 0; k < 3; ++k)
          std::copy_n(left_right.begin() + std::ptrdiff_t((cursor + k * 2 * kFrames) % left_right.size()),
                      2 * frames, buses[k].begin());
        cursor = (cursor + 2 * kFrames) % left_right.size();
        return kVoices;
      });
  link->set_output_sample_rate(kRate);
  auto fxs = std::make_shared<fx::FxShared>(audio::kMaxBlockFrames);
  {
    fx::FxChain& c = *fxs->chain;
    fx::chain_set_sample_rate(c, float(kRate), audio::kMaxBlockFrames);
    for (std::size_t m = 0; m < fx::kModules; ++m) c.bypass[m] = true;
    c.spectrum_pre.set_enabled(false);
    c.spectrum_post.set_enabled(false);
  }
  auto st = std::make_unique<audio::CallbackState>(
      audio::make_callback_state(kRate, audio::make_tap_channel(), link, fxs));
  std::vector<float> buf(2 * kFrames);
  for (int i = 0; i < 200; ++i) audio::audio_output_callback(*st, buf.data(), buf.size(), 2);
  cpu_info();
  BlockTimes times;
  for (auto _ : state) {
    times.begin();
    audio::audio_output_callback(*st, buf.data(), buf.size(), 2);
    state.SetIterationTime(times.end());
    benchmark::DoNotOptimize(buf.data());
  }
  times.report(state, double(kFrames) / double(kRate));
}
BENCHMARK(BM_CallbackOwnWork)->UseManualTime()->MinTime(2.0);

}  // namespace
