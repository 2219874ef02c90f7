// Counts heap allocations while a fully loaded voice renders, to show that steady-state rendering
// (and a note-on into an existing slot) allocates nothing.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "synth/fx_chain.hpp"
#include "synth/voice.hpp"

namespace {
// Switches counting on for the measured part of a test only, so that set-up and test-framework
// allocations stay out of the count.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Replaces the global operator for the whole program, so allocations made inside library
// containers are counted too. Direct calls to malloc are not. A size of 0 asks for 1 byte, because
// operator new must return a non-null pointer.
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory from the operators above comes from malloc, so each matching delete form has to hand it
// to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::synth {
namespace {

class SynthNoAllocation : public ::testing::Test {
 protected:
  // Clears the count before counting begins; the other order could wipe out an allocation already
  // counted.
  void start() {
    g_allocations = 0;
    g_counting = true;
  }
  // Counting ends before the value is read, so what the expectation macro allocates afterwards
  // does not matter.
  long stop() {
    g_counting = false;
    return g_allocations.load();
  }
};

TEST_F(SynthNoAllocation, VoiceNoteOnAndRendering) {
  prepare_wavetables();
  SynthParams p;
  p.unison_voices = 8;
  p.osc1_waveform = OscWaveform::Square;
  p.lfo1_to_pitch = 0.1f;
  p.lfo2_to_pwm = 0.3f;
  p.mod_env1_to_cutoff = 0.5f;
  p.noise_level = 0.1f;
  p.sub_level = 0.5f;
  auto clip = std::make_shared<const std::vector<float>>(4800, 0.1f);
  NoiseSample sample{clip, 48};
  p.noise_keytrack = true;
  auto voice = std::make_unique<SynthVoice>();
  const ExpressionSource src{0, 0, ExpressionSource::Mpe};
  // The first note falls outside the counted window; the second one reuses the same voice object
  // inside it, which is the note-on into an existing slot.
  synth_voice_new(*voice, 60, 100, 48000.0f, p, src, 0, &sample, std::nullopt);
  start();
  synth_voice_new(*voice, 64, 90, 48000.0f, p, src, 1, &sample, std::nullopt);
  float sum = 0.0f;
  // 4800 frames are 0.1 s at 48 kHz, rendered once with the note held and once more after its
  // release.
  for (int i = 0; i < 4800; ++i) {
    auto lr = synth_voice_render(*voice);
    sum += lr[0] + lr[1];
  }
  synth_voice_release_velocity(*voice);
  for (int i = 0; i < 4800; ++i) sum += synth_voice_render(*voice)[0];
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(std::isfinite(sum));
}

TEST_F(SynthNoAllocation, BlockRenderingOfMonoAndUnisonVoices) {
  prepare_wavetables();
  SynthParams mono, stack;
  mono.lfo2_to_pwm = 0.3f;
  mono.noise_level = 0.1f;
  stack.unison_voices = 8;
  std::vector<std::unique_ptr<SynthVoice>> voices;
  for (int i = 0; i < 10; ++i) {
    voices.push_back(std::make_unique<SynthVoice>());
    // Nine single voices and one stack of eight, so a block call meets both kinds at once.
    synth_voice_new(*voices.back(), static_cast<std::uint8_t>(40 + i), 100, 48000.0f, i < 9 ? mono : stack,
                    ExpressionSource{}, static_cast<std::uint64_t>(i), nullptr, std::nullopt);
  }
  std::vector<float> out(2 * 128, 0.0f);
  std::vector<SynthVoice*> vs;
  std::vector<float*> outs;
  for (auto& v : voices) {
    vs.push_back(v.get());
    // All ten voices are given the same buffer of 128 stereo frames.
    outs.push_back(out.data());
  }
  start();
  for (int b = 0; b < 40; ++b) {
    // Both lane settings run within the counted window, so neither path may allocate.
    for (SynthLanes lanes : {SynthLanes::Auto, SynthLanes::Baseline}) {
      synth_voices_render_block(vs.data(), outs.data(), vs.size(), 128, lanes);
    }
  }
  EXPECT_EQ(stop(), 0);
  float sum = 0.0f;
  for (float x : out) sum += std::fabs(x);
  EXPECT_TRUE(std::isfinite(sum));
  // A non-zero sum shows that the calls counted above really produced sound.
  EXPECT_GT(sum, 0.0f);
}

TEST_F(SynthNoAllocation, EffectChainWithEveryStage) {
  auto chain = synth_fx_chain_new(48000.0f);
  SynthParams p;
  p.distortion_enabled = true;
  p.chorus_enabled = true;
  p.delay_enabled = true;
  p.eq_enabled = true;
  p.ott_enabled = true;
  p.tape_enabled = true;
  p.wheel_to_delay_mix = 0.5f;
  p.modfx_mode = ModFxMode::Flanger;
  // The band is added and applied before counting starts, since growing the vector and copying the
  // list allocate.
  p.eq_bands.push_back(SynthEqBand{});
  apply_synth_params(*chain, p);
  chain->publish_meters = true;
  // 256 floats are 128 stereo frames, the frame count passed to the modulation update below.
  std::vector<float> block(256, 0.1f);
  start();
  for (int i = 0; i < 50; ++i) {
    // The wheel rises by one each block and the gate drops at block 25, so moving targets,
    // envelope start and envelope release all fall inside the window.
    update_synth_fx_modulation(*chain, 128, static_cast<std::uint8_t>(i), 0, i < 25);
    process_synth_fx_chain(*chain, block.data(), block.size());
  }
  p.modfx_mode = ModFxMode::Phaser;  // a mode change without a band change allocates nothing
  apply_synth_params(*chain, p);
  process_synth_fx_chain(*chain, block.data(), block.size());
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace velmora::synth
