/*
 * Renders a chord offline, block by block, into one interleaved stereo buffer. The voices add
 * their samples to the block, then the optional effect chain processes that block in place, so its
 * state carries from block to block.
 */
#include "synth/offline_render.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "note_expression/expression.hpp"
#include "synth/fx_chain.hpp"
#include "synth/voice.hpp"

namespace velmora::synth {

std::vector<float> render_synth_chord(const SynthParams& params, std::span<const std::uint8_t> notes,
                                      const OfflineRenderOptions& o) {
  prepare_wavetables();
  const float rate = o.sample_rate;
  // With 0 as the first argument, max turns a NaN length into 0 as well as a negative one.
  const std::size_t hold = static_cast<std::size_t>(std::max(0.0f, o.hold_seconds) * rate);
  const std::size_t total = hold + static_cast<std::size_t>(std::max(0.0f, o.tail_seconds) * rate);
  // A block of 0 frames would keep the loop below from advancing.
  const std::size_t block = std::max<std::uint32_t>(1, o.block_frames);

  // A private, quiet expression table: the render never follows live MIDI input.
  auto quiet = std::make_unique<note_expression::MidiExpressionTable>();
  // Declared after the table the voices are given, so they are destroyed before it.
  std::vector<std::unique_ptr<SynthVoice>> voices;
  std::uint64_t index = 0;
  for (std::uint8_t note : notes) {
    auto v = std::make_unique<SynthVoice>();
    synth_voice_new(*v, note, o.velocity, rate, params, ExpressionSource{}, index++, nullptr, std::nullopt, *quiet);
    voices.push_back(std::move(v));
  }
  std::unique_ptr<SynthFxChain> chain;
  if (o.with_chain) {
    chain = synth_fx_chain_new(rate);
    chain->meter_sink = nullptr;
    apply_synth_params(*chain, params);
  }

  std::vector<float> out(2 * total, 0.0f);
  bool released = false;
  for (std::size_t start = 0; start < total; start += block) {
    const std::size_t frames = std::min(block, total - start);
    // The release falls on a block start: a hold of 1000 frames with blocks of 128 releases at
    // frame 1024.
    if (!released && start >= hold) {
      for (auto& v : voices) synth_voice_release_velocity(*v);
      released = true;
    }
    float* bus = out.data() + 2 * start;
    bool gate = false;
    for (auto& v : voices) {
      if (!v->active) continue;
      // Attack, Decay and Sustain order below Release, so the gate is open while some voice is
      // still held.
      gate = gate || v->amp_env.stage < AdsrStage::Release;
      for (std::size_t f = 0; f < frames; ++f) {
        const auto lr = synth_voice_render(*v);
        bus[2 * f] += lr[0];
        bus[2 * f + 1] += lr[1];
      }
    }
    // Runs even when no voice is active, so effect tails can ring on.
    if (chain) {
      update_synth_fx_modulation(*chain, static_cast<std::uint32_t>(frames), 0, 0, gate);
      process_synth_fx_chain(*chain, bus, 2 * frames);
    }
  }
  return out;
}

}  // namespace velmora::synth
