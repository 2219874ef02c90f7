// The block renderer against the per-sample renderer: every voice's output, sample by sample.
//
// Tolerance: 5e-6 absolute per sample (outputs peak near 0.5, so about -100 dB below; the largest
// difference seen is 3.5e-7). The lane kernels use polynomial sine and exponential in place of the
// C library's (relative error near 1e-7) and round the output gain product in another order;
// everything else is the same arithmetic.
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "synth/voice.hpp"

namespace velmora::synth {
namespace {

// Drives pairs of identically created voices through the per-sample and the block renderer and
// bounds the difference between their outputs. A test edits base_params, make_voices builds the
// pairs, and render_and_compare advances both halves by the same frames and returns the worst
// error. Voice state carries over between those calls, so a release or retarget has to reach both
// halves at the same point. The last two tests need no reference: one compares the two kernel sets
// with each other, the other checks that buffers stay untouched.
constexpr float kRate = 48000.0f;
constexpr float kTolerance = 5e-6f;

// All voices here share this table and nothing sends it events, so expression input is the same
// for both renderers. It is static because a voice goes back to its table after creation and must
// not outlive it.
note_expression::MidiExpressionTable& quiet_table() {
  static note_expression::MidiExpressionTable t;
  return t;
}

struct Patch {
  std::string name;
  std::function<void(SynthParams&)> set;
};

SynthParams base_params() {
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
  p.amp_attack = 0.002f;
  p.amp_decay = 0.05f;
  p.amp_sustain = 0.8f;
  p.amp_release = 0.01f;
  p.lfo1_to_pitch = 0.02f;
  p.analog = 0.5f;
  return p;
}

const std::vector<Patch>& patches() {
  static const std::vector<Patch> list = {
      {"saw_pulse_sub_lp24", [](SynthParams&) {}},
      {"triangle_sine_sub_hp12",
       [](SynthParams& p) {
         p.osc1_waveform = OscWaveform::Triangle;
         p.osc2_waveform = OscWaveform::Sine;
         p.sub_waveform = SubWaveform::Square;
         p.filter_type = FilterType::Hp12;
         p.filter_drive = 0.5f;
       }},
      {"lp12_resonant_noise",
       [](SynthParams& p) {
         p.filter_type = FilterType::Lp12;
         p.filter_resonance = 0.95f;
         p.noise_enabled = true;
         p.noise_level = 0.3f;
       }},
      {"lp48_pwm_pan",
       [](SynthParams& p) {
         p.filter_type = FilterType::Lp48;
         p.osc1_waveform = OscWaveform::Square;
         p.lfo2_to_pwm = 0.5f;
         // Modulated pan is one of the conditions that keep a voice off the controls kernel, so
         // this patch covers the staging done without it.
         p.lfo2_to_pan = 0.7f;
         p.lfo2_rate = 6.0f;
       }},
      {"hp48_single_osc2",
       [](SynthParams& p) {
         p.filter_type = FilterType::Hp48;
         // Zero detune leaves oscillator 2 single: pair_a is 1 and pair_b 0 instead of 0.5 each,
         // so the osc2b lane must add nothing.
         p.osc2_detune = 0.0f;
         p.filter_cutoff = 200.0f;
       }},
      {"hp24_osc1_off_levels_modulated",
       [](SynthParams& p) {
         p.filter_type = FilterType::Hp24;
         // An oscillator that does not run still occupies its lane, with frequency 0 and weight 0,
         // and must not disturb the rest of the mix.
         p.osc1_enabled = false;
         p.lfo2_to_osc2_level = 0.6f;
         p.lfo2_to_sub_level = -0.4f;
       }},
      {"filter_off_sine", [](SynthParams& p) {
         p.filter_enabled = false;
         p.osc1_waveform = OscWaveform::Sine;
         p.osc2_enabled = false;
       }},
      {"unison3", [](SynthParams& p) {
         p.unison_voices = 3;
         p.unison_detune = 12.0f;
         p.unison_spread = 0.8f;
       }},
      {"unison8_lfo_pan", [](SynthParams& p) {
         p.unison_voices = 8;
         p.unison_detune = 20.0f;
         p.unison_spread = 1.0f;
         p.lfo1_to_pan = 0.5f;
         p.filter_type = FilterType::Hp12;
       }},
      {"sync", [](SynthParams& p) { p.osc_sync = true; }},
      {"no_modulation", [](SynthParams& p) {  // the modulation step's quiet path
         p.lfo1_to_pitch = 0.0f;
         p.analog = 0.0f;
       }},
      {"routes_and_shapes", [](SynthParams& p) {
         p.lfo1_shape = LfoShape::Triangle;
         p.lfo1_to_cutoff = 0.3f;
         p.lfo2_to_osc2_pitch = 0.3f;
         p.lfo2_to_osc2_detune = 0.5f;
         p.lfo2_to_osc2_pwm = 0.2f;
         p.mod_env1_to_pitch = 0.1f;
         p.vel_to_cutoff = 0.2f;
         p.lfo1_to_amp = 0.4f;
       }},
      {"unison4_routes", [](SynthParams& p) {
         p.unison_voices = 4;
         p.unison_detune = 15.0f;
         p.lfo2_to_osc2_pitch = 0.2f;
         p.lfo2_to_sub_level = 0.3f;
         p.noise_enabled = true;
         p.noise_level = 0.2f;
       }},
  };
  return list;
}

struct Pair {
  std::unique_ptr<SynthVoice> ref, lane;
};

// Spreads pitch and velocity so that lanes of one group carry different values: i = 7 gives note
// 30 + 77 % 70 = 37 and velocity 40 + 91 % 87 = 44. Velocity stays within 40 to 126, inside the
// MIDI range.
std::vector<Pair> make_voices(const SynthParams& p, int count) {
  std::vector<Pair> v;
  for (int i = 0; i < count; ++i) {
    Pair pr{std::make_unique<SynthVoice>(), std::make_unique<SynthVoice>()};
    const auto note = static_cast<std::uint8_t>(30 + (i * 11) % 70);
    const auto vel = static_cast<std::uint8_t>(40 + (i * 13) % 87);
    for (SynthVoice* x : {pr.ref.get(), pr.lane.get()}) {
      // The index i + 1 seeds the voice's random parts. Both halves of a pair need the same one,
      // or their drift would differ and no tolerance could hold.
      synth_voice_new(*x, note, vel, kRate, p, ExpressionSource{}, static_cast<std::uint64_t>(i + 1), nullptr,
                      std::nullopt, quiet_table());
    }
    v.push_back(std::move(pr));
  }
  return v;
}

// Renders `frames` of every voice both ways and returns the largest difference; checks the
// block renderer only adds into its buffers.
float render_and_compare(std::vector<Pair>& voices, std::size_t frames, SynthLanes lanes) {
  const std::size_t n = voices.size();
  // Samples are interleaved left and right, hence 2 * frames. The block buffers start at 0.25
  // because a renderer that overwrote them would then be 0.25 off after the subtraction below,
  // while the rounding this offset adds stays below 1e-7.
  std::vector<std::vector<float>> ref(n, std::vector<float>(2 * frames)), got(n, std::vector<float>(2 * frames, 0.25f));
  std::vector<SynthVoice*> vs;
  std::vector<float*> outs;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < frames; ++f) {
      const auto lr = synth_voice_render(*voices[i].ref);
      ref[i][2 * f] = lr[0];
      ref[i][2 * f + 1] = lr[1];
    }
    vs.push_back(voices[i].lane.get());
    outs.push_back(got[i].data());
  }
  synth_voices_render_block(vs.data(), outs.data(), n, frames, lanes);
  float worst = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 2 * frames; ++k) {
      const float d = std::fabs((got[i][k] - 0.25f) - ref[i][k]);
      // std::max would drop a NaN, since comparisons with it are false, so it becomes infinity
      // here. Infinity then survives every later max and fails the callers' EXPECT_LE.
      worst = std::isnan(d) ? INFINITY : std::max(worst, d);
    }
  }
  return worst;
}

// AVX2 joins the list only where the processor can run it; elsewhere the looping tests pass on the
// baseline alone without reporting a skip.
std::vector<SynthLanes> lane_kinds() {
  std::vector<SynthLanes> k{SynthLanes::Baseline};
  if (synth_avx2_lanes_available()) k.push_back(SynthLanes::Avx2);
  return k;
}

TEST(SynthVoiceBlock, FollowsThePerSampleRendererForEveryPatch) {
  for (SynthLanes lanes : lane_kinds()) {
    for (const Patch& patch : patches()) {
      SCOPED_TRACE(patch.name + (lanes == SynthLanes::Avx2 ? " avx2" : " baseline"));
      SynthParams p = base_params();
      patch.set(p);
      // 11 voices: one full group of eight and one of three; odd block lengths cross the chunks.
      auto voices = make_voices(p, 11);
      float worst = 0.0f;
      // A chunk holds 32 frames, so 37 splits into 32 + 5 and 200 into six chunks and 8. Each
      // length starts from the state the previous one left, 430 frames in all.
      for (std::size_t frames : {128, 37, 1, 200, 64}) worst = std::max(worst, render_and_compare(voices, frames, lanes));
      // Release mid-run: the envelopes end and the voices go quiet.
      for (auto& v : voices) {
        synth_voice_release_velocity(*v.ref);
        synth_voice_release_velocity(*v.lane);
      }
      // 768 frames outlast the nominal 480-sample release (0.01 s), so the envelopes end within
      // these blocks.
      for (int b = 0; b < 6; ++b) worst = std::max(worst, render_and_compare(voices, 128, lanes));
      EXPECT_LE(worst, kTolerance);
      for (auto& v : voices) EXPECT_EQ(v.ref->active, v.lane->active);
    }
  }
}

TEST(SynthVoiceBlock, LiveChangesMidNoteKeepFollowing) {
  // A filter switched off (fade, then bypass and clear), a response change (crossfade) and new
  // levels and detunes, between blocks, then per-sample rendering on the same voices.
  for (SynthLanes lanes : lane_kinds()) {
    for (int unison : {1, 4}) {
      SCOPED_TRACE(unison);
      SynthParams p = base_params();
      p.unison_voices = static_cast<std::uint8_t>(unison);
      auto voices = make_voices(p, 9);
      float worst = render_and_compare(voices, 128, lanes);
      SynthParams q = p;
      q.filter_type = FilterType::Hp24;
      q.osc2_detune = 20.0f;
      q.osc1_level = 0.3f;
      for (auto& v : voices) {
        synth_voice_retarget(*v.ref, q);
        synth_voice_retarget(*v.lane, q);
      }
      // 512 frames run through the 240-sample response crossfade and well past its end.
      for (int b = 0; b < 4; ++b) worst = std::max(worst, render_and_compare(voices, 128, lanes));
      q.filter_enabled = false;
      for (auto& v : voices) {
        synth_voice_retarget(*v.ref, q);
        synth_voice_retarget(*v.lane, q);
      }
      // The fade takes about 35 ms, some 1680 samples, so 2000 frames include the switch to bypass
      // and some unfiltered output after it.
      for (int b = 0; b < 20; ++b) worst = std::max(worst, render_and_compare(voices, 100, lanes));
      EXPECT_FALSE(voices[0].lane->filter_running);
      q.filter_enabled = true;
      for (auto& v : voices) {
        synth_voice_retarget(*v.ref, q);
        synth_voice_retarget(*v.lane, q);
      }
      for (int b = 0; b < 4; ++b) worst = std::max(worst, render_and_compare(voices, 128, lanes));
      EXPECT_LE(worst, kTolerance);
      // The states written back carry on under the per-sample renderer.
      float after = 0.0f;
      // Both halves now use the per-sample renderer, so a gap here comes from the state the block
      // renderer left behind, not from its kernels' output.
      for (auto& v : voices) {
        for (int f = 0; f < 500; ++f) {
          const auto a = synth_voice_render(*v.ref), b = synth_voice_render(*v.lane);
          after = std::max({after, std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1])});
        }
      }
      EXPECT_LE(after, kTolerance);
    }
  }
}

TEST(SynthVoiceBlock, UnisonSlotRefreshInsideAChunkFallsOnItsSample) {
  // Blocks of 100 frames put the slots' refreshes (every 256 samples) inside a chunk. A refresh
  // staged a few samples early or late leaves the slots' phases about 1e-5 of a period apart.
  for (SynthLanes lanes : lane_kinds()) {
    SynthParams p = base_params();
    p.unison_voices = 8;
    p.unison_detune = 12.0f;
    p.unison_spread = 0.8f;
    auto voices = make_voices(p, 3);
    float worst = 0.0f;
    // 600 frames hold at least two refresh periods. As 256 is eight chunks of 32, blocks in
    // multiples of 32 would keep a refresh at one place in its chunk; 100 is three chunks and 4
    // frames, which shifts it.
    for (int b = 0; b < 6; ++b) worst = std::max(worst, render_and_compare(voices, 100, lanes));
    EXPECT_LE(worst, kTolerance);
    for (auto& v : voices) {
      const UnisonStack& a = v.ref->unison;
      const UnisonStack& b = v.lane->unison;
      EXPECT_EQ(a.refresh_counter, b.refresh_counter);
      for (int k = 0; k < a.count; ++k) {
        SCOPED_TRACE(k);
        // wander must match exactly because both renderers run the controls with the same steps.
        // The phases are advanced by the lane kernels, so they are allowed 1e-6, a tenth of the
        // gap a misplaced refresh leaves.
        EXPECT_EQ(a.slots[k].wander, b.slots[k].wander);
        EXPECT_NEAR(a.slots[k].osc1.phase, b.slots[k].osc1.phase, 1e-6f);
        EXPECT_NEAR(a.slots[k].osc2a.phase, b.slots[k].osc2a.phase, 1e-6f);
        EXPECT_NEAR(a.slots[k].osc2b.phase, b.slots[k].osc2b.phase, 1e-6f);
      }
    }
  }
}

TEST(SynthVoiceBlock, BaselineAndWideKernelsGiveTheSameBits) {
  if (!synth_avx2_lanes_available()) GTEST_SKIP() << "no AVX2 on this processor";
  SynthParams p = base_params();
  p.filter_type = FilterType::Lp48;
  p.noise_enabled = true;
  p.lfo2_to_pwm = 0.4f;
  for (int unison : {1, 8}) {
    p.unison_voices = static_cast<std::uint8_t>(unison);
    // Only the lane half of each pair is used. Both sets start from equal seeds and state, leaving
    // the kernels as the one difference.
    auto a = make_voices(p, 8), b = make_voices(p, 8);
    std::vector<float> oa(8 * 2 * 512, 0.0f), ob(8 * 2 * 512, 0.0f);
    std::vector<SynthVoice*> va, vb;
    std::vector<float*> pa, pb;
    for (int i = 0; i < 8; ++i) {
      va.push_back(a[i].lane.get());
      vb.push_back(b[i].lane.get());
      pa.push_back(oa.data() + i * 1024);
      pb.push_back(ob.data() + i * 1024);
    }
    synth_voices_render_block(va.data(), pa.data(), 8, 512, SynthLanes::Baseline);
    synth_voices_render_block(vb.data(), pb.data(), 8, 512, SynthLanes::Avx2);
    // There is no tolerance: a multiply-add rounded once in one build and twice in the other could
    // already fail this, so both must round alike.
    EXPECT_EQ(oa, ob) << unison;
  }
}

TEST(SynthVoiceBlock, QuietVoicesAndEmptyCallsLeaveTheBuffersAlone) {
  SynthParams p = base_params();
  auto voices = make_voices(p, 2);
  // Two separate ways to be silent: voice 0 loses its active flag, while voice 1 keeps it and only
  // has its amplifier envelope off.
  voices[0].lane->active = false;
  voices[1].lane->amp_env.stage = AdsrStage::Off;
  std::vector<float> out(256, 1.0f);
  float* o = out.data();
  SynthVoice* v0 = voices[0].lane.get();
  SynthVoice* v1 = voices[1].lane.get();
  synth_voice_render_block(*v0, o, 128);
  synth_voice_render_block(*v1, o, 128);
  synth_voice_render_block(*v0, o, 0);
  SynthVoice* none[1] = {nullptr};
  // With a count of zero the null voice pointer must not be followed.
  synth_voices_render_block(none, &o, 0, 128);
  for (float x : out) ASSERT_EQ(x, 1.0f);
}

}  // namespace
}  // namespace velmora::synth
