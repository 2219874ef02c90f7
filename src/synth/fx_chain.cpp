/*
 * Builds and runs a stereo effect chain that rewrites interleaved float blocks in place.
 * apply_synth_params turns a parameter set into targets, and process_synth_fx_chain moves the
 * smoothed values towards them frame by frame while the stages run in a fixed order.
 * update_synth_fx_modulation adds wheel, pressure and envelope offsets to the drive and mix
 * targets, so it belongs before the block it should affect. The stages share one dry scratch
 * buffer, which each overwrites before use. Peaks and OTT readings leave through SynthMeters,
 * whose atomics let another thread read them.
 */
#include "synth/fx_chain.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmora::synth {
namespace {

// Counted in floats, so the scratch buffers hold 4096 stereo frames before a larger block makes
// them grow.
constexpr std::size_t kScratch = 8192;
constexpr float kOttBandOutput = 0.8709636f;  // -1.2 dB

// Returns exactly 1 for 0 dB, which gain_stage relies on to skip its loop. Otherwise -20 dB gives
// 0.1.
float db_gain(float db) { return db == 0.0f ? 1.0f : std::pow(10.0f, db / 20.0f); }

// Looks at both ends of a glide: a stage starts as soon as its target rises, and keeps running
// after the target drops to 0 until the current value has faded out too.
bool above(const SmoothedParam& p, float v = 0.001f) { return p.current > v || p.target > v; }

// Never shrinks, so memory is allocated only when a block is larger than any before it.
void grow(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0f);
}

// Gain stage: untouched while exactly 1 and settled.
void gain_stage(float* block, std::size_t frames, SmoothedParam& g, float coef) {
  if (g.current == 1.0f && g.target == g.current) return;
  for (std::size_t f = 0; f < frames; ++f) {
    // The gain steps once per frame, before use, so both channels of a frame get the same value.
    g.settle(coef);
    block[2 * f] *= g.current;
    block[2 * f + 1] *= g.current;
  }
}

// The block holds the wet signal on entry and the mix on return; `dry` must hold the same frames
// as they were before the effect.
void smoothed_wet_dry(float* block, const float* dry, std::size_t frames, SmoothedParam& p, float coef) {
  if (p.current == p.target) {
    // Settled: every frame's step leaves the value as it is, so one weight serves the block.
    const float c = p.current, d = 1.0f - c;
    for (std::size_t i = 0; i < 2 * frames; ++i) block[i] = block[i] * c + dry[i] * d;
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    p.settle(coef);
    const float c = p.current;
    block[2 * f] = block[2 * f] * c + dry[2 * f] * (1.0f - c);
    block[2 * f + 1] = block[2 * f + 1] * c + dry[2 * f + 1] * (1.0f - c);
  }
}

// Runs one effect between its dry copy and the final mix. The trim acts on the wet signal only, so
// it does not change the level of the dry share. The dry scratch must already hold 2 * frames
// floats. While the switch is off the unit is not called and its trim does not move.
template <class Unit>
void wet_dry_stage(SynthFxChain& ch, Unit&& run, float* block, std::size_t frames, SmoothedParam& on,
                   SmoothedParam& trim) {
  if (!above(on)) return;
  const std::size_t n = 2 * frames;
  std::copy(block, block + n, ch.dry_scratch.begin());
  run(block, n);
  gain_stage(block, frames, trim, ch.fast_coef);
  smoothed_wet_dry(block, ch.dry_scratch.data(), frames, on, ch.fast_coef);
}

// Clears the filters around the reverbs as well, since their remembered samples belong to the old
// signal.
void clear_reverbs(SynthFxChain& ch) {
  for (auto& r : ch.reverb) r.clear();
  ch.tilt_state = {0.0f, 0.0f};
  ch.hp_x1 = {0.0f, 0.0f};
  ch.hp_y1 = {0.0f, 0.0f};
}

void clear_ott(SynthFxChain& ch) { ch.ott.clear_signal(); }

// Sets the targets that expression can move, from the stored bases plus the offsets. The bases
// stay untouched, so offsets never add up over time. The delay and reverb base mixes are left out
// here, because those stages compare the base mix with the modulated one.
void apply_modulated_targets(SynthFxChain& ch) {
  // With no offset the base passes through as it is; with one the sum is held to 0..1, so 0.8 +
  // 0.5 gives 1.
  auto mod = [](float base, float offset) { return offset != 0.0f ? std::clamp(base + offset, 0.0f, 1.0f) : base; };
  const auto& o = ch.mod_offsets;
  const float drive = mod(ch.drive_base, o[0]);
  ch.params[kPreDrive].target = drive;
  ch.params[kPostDrive].target = drive;
  ch.params[kModfxMix].target = mod(ch.modfx_mix_base, o[1]);
  ch.params[kDelayModMix].target = mod(ch.delay_mix_base, o[2]);
  ch.params[kReverbModMix].target = mod(ch.reverb_mix_base, o[3]);
}

// Converting a double outside the target range is undefined in C++, so both ends are caught first.
// The negated test also sends NaN to 0.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Written with negated equality, so a NaN field counts as a difference and such a list is applied
// again each time.
bool eq_lists_differ(const std::vector<SynthEqBand>& a, const std::vector<SynthEqBand>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (!(x.freq == y.freq) || !(x.gain == y.gain) || !(x.q == y.q) || x.enabled != y.enabled ||
        x.hidden != y.hidden || x.type != y.type || x.mode != y.mode || x.channel != y.channel) {
      return true;
    }
  }
  return false;
}

// Maps a free-form band list onto the fixed equaliser: twelve ordinary bands plus one low and one
// high section. Every slot is written on each call, so a band removed from the list falls back to
// its 0 dB default instead of keeping old settings.
void apply_eq(SynthFxChain& ch, const std::vector<SynthEqBand>& bands) {
  struct Slot {
    double freq, gain, q;
    std::uint8_t channel;
  };
  std::array<Slot, 12> slots;
  slots[0] = {200, 0, 1, 0};
  slots[1] = {1000, 0, 1, 0};
  slots[2] = {5000, 0, 1, 0};
  for (std::size_t i = 3; i < 12; ++i) slots[i] = {1000, 0, 1, 0};
  struct Section {
    double freq, gain, q;
    std::uint8_t mode, channel;
  };
  Section low{20, 0, 0.707, 0, 0}, high{20000, 0, 0.707, 0, 0};
  std::size_t next = 0;
  // Fourteen is twelve bands plus the two sections; later entries are ignored. A thirteenth
  // ordinary band is dropped by the slot check below.
  const std::size_t count = std::min<std::size_t>(bands.size(), 14);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& b = bands[i];
    const std::uint8_t channel = b.channel == "mid" ? 1 : b.channel == "side" ? 2 : 0;
    const std::uint8_t shelf = b.mode == "shelf" ? 1 : 0;
    if (b.type == "hpf" || b.type == "lpf") {
      // When the list holds several entries of the same type, the last one wins.
      Section& s = b.type == "hpf" ? low : high;
      s.channel = channel;
      if (b.enabled) {
        s.freq = b.freq;
        s.gain = b.gain;
        s.q = b.q;
        s.mode = shelf;
      } else {
        // A disabled section is parked at the edge of the audible range, 20 Hz or 20 kHz, with no
        // gain.
        s.freq = b.type == "hpf" ? 20.0 : 20000.0;
        s.gain = 0.0;
        s.q = 0.707;
        s.mode = 0;
      }
    } else if (next < slots.size()) {
      // A disabled band still takes its slot and keeps its frequency and width, but with 0 dB
      // gain.
      slots[next++] = {b.freq, b.enabled ? static_cast<double>(b.gain) : 0.0, b.q, channel};
    }
  }
  auto& eq = ch.eq;
  eq.set_hpf_mode(low.mode);
  eq.set_hpf_gain(low.gain);
  eq.set_hpf_q(low.q);
  eq.set_hpf_freq(low.freq);
  eq.hpf_channel = low.channel;
  eq.set_lpf_mode(high.mode);
  eq.set_lpf_gain(high.gain);
  eq.set_lpf_q(high.q);
  eq.set_lpf_freq(high.freq);
  eq.lpf_channel = high.channel;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    (void)eq.set_band(i, slots[i].freq, slots[i].gain, slots[i].q);
    (void)eq.set_band_channel(i, slots[i].channel);
  }
  // Kept for eq_lists_differ, so an unchanged list skips this function. The copy can allocate when
  // the list outgrows the stored one.
  ch.eq_bands_applied = bands;
}

// Clears the signal memory of the stages after a non-finite block. Parameter targets and smoothed
// values are left alone, so the sound settings survive.
void reset_signal_state(SynthFxChain& ch) {
  for (auto* pair : {&ch.pre_dist, &ch.post_dist}) {
    for (auto& os : *pair) os.clear();
  }
  ch.chorus.reset(ch.sample_rate);
  ch.chorus.dry_wet = 1.0;
  ch.chorus.prev_wet = ch.chorus.cur_wet = 1.0;
  for (auto& pair : ch.modfx_nodes) {
    node_reset(pair.left);
    node_reset(pair.right);
  }
  ch.delay.reset(ch.sample_rate);
  clear_reverbs(ch);
  ch.eq.set_sample_rate(ch.sample_rate);
  clear_ott(ch);
  ch.tape.set_sample_rate(ch.sample_rate);
}

// The reverb return, a run of frames at a time. The mix values step once per frame first; while
// every frame of a run ticks the reverbs (the usual case) each channel runs as whole arrays:
// high-pass, both reverbs, tilt, mix. A run where some frame falls silent goes frame by frame.
// Both forms give the same samples.
void reverb_stage(SynthFxChain& ch, float* block, std::size_t frames) {
  // Longer blocks are cut into runs that fit the stack arrays: 300 frames become 128, 128 and 44.
  constexpr std::size_t kRun = 128;
  auto& P = ch.params;
  const float fast = ch.fast_coef;
  SmoothedParam& A = P[kReverbBaseMix];
  SmoothedParam& B = P[kReverbModMix];
  SmoothedParam& trim = P[kReverbTrim];
  // A trim resting at exactly 1 needs no stepping, and the gain of 1 is used for the whole block.
  const bool trim_moves = trim.current != trim.target || trim.current != 1.0f;
  alignas(32) float dry_share[kRun], trim_gain[kRun], wet_share[kRun], x[kRun], wet[kRun];
  bool ticks[kRun];
  for (std::size_t done = 0; done < frames;) {
    const std::size_t m = std::min(kRun, frames - done);
    float* blk = block + 2 * done;
    bool all = true;
    // The mix values are stepped here, ahead of the channel loop; stepping them inside it would
    // move them twice per frame and give the channels different gains.
    for (std::size_t f = 0; f < m; ++f) {
      A.settle(fast);
      B.settle(fast);
      float O = 1.0f;
      if (trim_moves) {
        trim.settle(fast);
        O = trim.current;
      }
      ticks[f] = A.current > 0.001f || B.current > 0.001f;
      all = all && ticks[f];
      // The dry share follows the smaller mix. With base 0.3 and modulated 0.5 the result is 0.7
      // dry and 0.5 wet, so raising the mix by modulation adds reverb without thinning the dry
      // sound. With the modulated mix at 0.1 it is 0.9 dry and 0.1 wet.
      dry_share[f] = 1.0f - std::min(A.current, B.current);
      trim_gain[f] = O;
      wet_share[f] = B.current;
    }
    for (int c = 0; c < 2; ++c) {
      const float dc = ch.dc_coef[c];
      const float t = ch.reverb_tilt[c];
      const float at = std::fabs(t);
      const float tc = ch.tilt_coef[c];
      // Filter state is worked on in locals and written back at the end of the run, so the next
      // run continues without a jump.
      float x1 = ch.hp_x1[c], y1 = ch.hp_y1[c], lp = ch.tilt_state[c];
      Freeverb& rv = ch.reverb[c];
      // Leans the reverb darker or brighter around a one-pole low-pass. Negative tilt blends
      // towards the low-passed signal, positive tilt towards 2w - lp, which doubles what the
      // low-pass removes. At 0 the signal passes unchanged and the low-pass does not move.
      auto tilt = [&](float w) {
        if (t == 0.0f) return w;
        lp = flush_tiny(lp + (w - lp) * tc);
        const float target = t < 0.0f ? lp : 2.0f * w - lp;
        return w + at * (target - w);
      };
      if (all) {
        for (std::size_t f = 0; f < m; ++f) {
          const float in = blk[2 * f + c];
          // A one-pole high-pass that keeps a constant offset out of the reverb: for steady input
          // the difference is 0 and the output decays by the factor dc.
          y1 = flush_tiny(dc * y1 + (in - x1));
          x1 = in;
          x[f] = y1;
        }
        freeverb_process(rv, x, wet, m);
        for (std::size_t f = 0; f < m; ++f) wet[f] = tilt(wet[f] * 0.5f);
        for (std::size_t f = 0; f < m; ++f) {
          float& s = blk[2 * f + c];
          s = s * dry_share[f] + wet[f] * trim_gain[f] * wet_share[f];
        }
      } else {
        for (std::size_t f = 0; f < m; ++f) {
          // A silent frame keeps its dry sample, and neither the filters nor the reverb advance on
          // it.
          if (!ticks[f]) continue;
          float& s = blk[2 * f + c];
          const float in = s;
          y1 = flush_tiny(dc * y1 + (in - x1));
          x1 = in;
          const float w = tilt(freeverb_tick(rv, y1) * 0.5f);
          s = in * dry_share[f] + w * trim_gain[f] * wet_share[f];
        }
      }
      ch.hp_x1[c] = x1;
      ch.hp_y1[c] = y1;
      ch.tilt_state[c] = lp;
    }
    done += m;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Meters

void SynthMeters::publish(const std::array<float, 7>& v) {
  // The sequence is odd while values are being written and even again afterwards, which is how a
  // reader notices that it overlapped a write. The second increment releases the values to a
  // reader that sees it.
  sequence.fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t i = 0; i < v.size(); ++i) values[i].store(v[i], std::memory_order_relaxed);
  sequence.fetch_add(1, std::memory_order_release);
}

void SynthMeters::raise_held_peak(float peak) {
  // Drops zero, negative values and NaN. For the positive floats that remain, the bit patterns
  // sort in the same order as the values, so the maximum can be kept as an integer.
  if (!(peak > 0.0f)) return;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t old = held_peak_bits.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the loop ends as soon as another thread has stored an
  // equal or higher peak.
  while (bits > old && !held_peak_bits.compare_exchange_weak(old, bits, std::memory_order_relaxed)) {
  }
}

// Uses the same odd and even marking as publish, so a half-cleared set can be noticed by the
// reader.
void SynthMeters::zero() {
  sequence.fetch_add(1, std::memory_order_acq_rel);
  for (auto& v : values) v.store(0.0f, std::memory_order_relaxed);
  sequence.fetch_add(1, std::memory_order_release);
  held_peak_bits.store(0, std::memory_order_relaxed);
}

// Returns the seven values and, in slot 7, the peak held since the last call. After three
// overlapped attempts it returns what it read last, possibly from two publishes, rather than wait
// for the writer.
std::array<float, 8> SynthMeters::read_and_take_peak() {
  std::array<float, 8> out{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint32_t before = sequence.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < 7; ++i) out[i] = values[i].load(std::memory_order_relaxed);
    // Keeps the relaxed value loads ahead of the second look at the sequence; without it the check
    // could pass on values read later.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint32_t after = sequence.load(std::memory_order_relaxed);
    if (before % 2 == 0 && before == after) break;
  }
  // Reading and clearing in one step means no peak raised between the two can be lost.
  out[7] = std::bit_cast<float>(held_peak_bits.exchange(0, std::memory_order_relaxed));
  return out;
}

SynthMeters& synth_meters() {
  // One instance for the program, built on first use; C++ makes that initialisation thread-safe.
  static SynthMeters meters;
  return meters;
}

// ---------------------------------------------------------------------------------------------
// Construction

std::unique_ptr<SynthFxChain> synth_fx_chain_new(float rate) {
  auto chain = std::make_unique<SynthFxChain>();
  SynthFxChain& ch = *chain;
  ch.sample_rate = rate;
  ch.meter_sink = &synth_meters();

  // The chain's chorus and delay were just built for 48 kHz with their lines zeroed; another rate
  // only re-rates them (building fresh ones would allocate and clear their megabytes again).
  if (ch.chorus.sample_rate != rate) ch.chorus.reset(rate);
  // The unit gives wet signal only, because smoothed_wet_dry does the mixing in the chain.
  ch.chorus.dry_wet = 1.0;
  ch.chorus.prev_wet = ch.chorus.cur_wet = 1.0;

  if (ch.delay.sample_rate != rate) ch.delay.reset(rate);
  ch.delay.dry_wet = 1.0f;

  ch.ott = fx::Ott(rate, kOttBandOutput, true);
  for (auto& b : ch.ott.bands) {
    b.output_gain.retarget(kOttBandOutput);
    b.output_gain.rest();
    b.transient = true;
  }
  ch.ott.set_low_mid_freq(350.0);
  ch.ott.set_mid_high_freq(1000.0);

  for (auto* pair : {&ch.pre_dist, &ch.post_dist}) {
    for (auto& os : *pair) os = oversampler_new(rate);
  }

  for (int c = 0; c < 2; ++c) {
    ch.reverb[c] = freeverb_new(rate, c == 0 ? 0 : 23);
    for (auto& comb : ch.reverb[c].combs) {
      comb.damp1 = 0.4f;
      comb.damp2 = 0.6f;
    }
    // The same figure apply_synth_params computes for a size of 0.5: 0.4 * 11.25^0.5 = 1.3416408.
    ch.reverb[c].set_decay(1.3416408f);
    // Keeps the tilt corner about the same at other rates: 0.08 at 48 kHz becomes 1 - 0.92^0.5,
    // about 0.041, at 96 kHz.
    ch.tilt_coef[c] = (rate > 0.0f && rate != 48000.0f)
                          ? std::clamp(1.0f - std::pow(0.92f, 48000.0f / rate), 0.0f, 1.0f)
                          : 0.08f;
    // A 10 Hz high-pass. The fallback for an unusable rate is the value this formula gives at 48
    // kHz.
    ch.dc_coef[c] = std::isnormal(rate) && rate > 0.0f ? std::exp(-2.0f * std::numbers::pi_v<float> * 10.0f / rate)
                                                       : 0.99869186f;
  }

  ch.eq = fx::ParametricEq(rate);

  // One phase and one depth value are shared by all six nodes, so a single write per frame reaches
  // both channels.
  ch.lfo_phase_var = std::make_shared<float>(0.0f);
  ch.depth_var = std::make_shared<float>(0.0f);
  ch.modfx_nodes[0] = {chorus_node_new(0, ch.lfo_phase_var, ch.depth_var),
                       chorus_node_new(1, ch.lfo_phase_var, ch.depth_var), 3.0f, 0.2f, 0.0f};
  ch.modfx_nodes[1] = {flanger_node_new(0.0f, ch.lfo_phase_var, ch.depth_var),
                       flanger_node_new(0.25f, ch.lfo_phase_var, ch.depth_var), 1.0f, 1.0f, 0.0f};
  ch.modfx_nodes[2] = {phaser_node_new(0.0f, ch.lfo_phase_var, ch.depth_var),
                       phaser_node_new(0.25f, ch.lfo_phase_var, ch.depth_var), 1.0f, 1.0f, 1.0f};
  for (auto& pair : ch.modfx_nodes) {
    node_prepare(pair.left, rate);
    node_reset(pair.left);
    node_prepare(pair.right, rate);
    node_reset(pair.right);
  }

  // Sized up front so that ordinary blocks need no allocation while audio runs.
  ch.wet_scratch.assign(kScratch, 0.0f);
  ch.dry_scratch.assign(kScratch, 0.0f);
  // The mode crossfade lasts 5 ms: 240 frames at 48 kHz, a step of 1/240 each.
  ch.modfx_fade_step = 1.0f / (0.005f * std::max(rate, 1.0f));
  ch.tape = fx::Tapehack2(rate);

  // Mixes and switches start at 0, while the gains set below start at 1, their neutral value.
  for (auto& p : ch.params) p.set_both(0.0f);
  for (ChainParam t : {kTapeTrim, kInputTrim, kDelayTrim, kReverbTrim, kEqTrim, kOttTrim, kMorphTrim, kOutputGain}) {
    ch.params[t].set_both(1.0f);
  }
  // One-pole coefficients for time constants of 5 ms and 200 ms; at 48 kHz they are about 0.00416
  // and 0.000104.
  ch.fast_coef = rate > 0.0f ? 1.0f - std::exp(-1.0f / (0.005f * rate)) : 1.0f;
  ch.slow_coef = rate > 0.0f ? 1.0f - std::exp(-1.0f / (0.2f * rate)) : 1.0f;

  ExpressionMod& e = ch.expression;
  e.sample_rate = rate;
  e.smooth_coef = rate > 0.0f ? 1.0f - std::exp(-1.0f / (0.025f * rate)) : 1.0f;
  e.envelope = SynthAdsr::make(0.001f, 0.3f, 0.5f, 0.15f, false, rate);
  e.envelope.stage = AdsrStage::Off;

  // The defaults have to be applied before settling, since settling copies the targets that
  // applying sets. The new chain then starts in place instead of gliding from zero.
  apply_synth_params(ch, SynthParams{});
  settle_synth_fx_params(ch);
  return chain;
}

// ---------------------------------------------------------------------------------------------
// Processing

void process_synth_modfx(SynthFxChain& ch, std::uint8_t mode, float* block, std::size_t frames, double phase,
                         double phase_step) {
  // Codes above 2 use the separate chorus unit, which takes a count of floats and does not use the
  // phase passed in.
  if (mode > 2) {
    ch.chorus.process(block, 2 * frames);
    return;
  }
  DenormalGuard guard;
  ModFxNodePair& R = ch.modfx_nodes[mode];
  for (std::size_t f = 0; f < frames; ++f) {
    *ch.lfo_phase_var = static_cast<float>(phase);
    // Advances a local copy only. The caller moves the stored phase, which lets two modes run from
    // the same starting phase during a crossfade.
    phase += phase_step;
    float& l = block[2 * f];
    float& r = block[2 * f + 1];
    const float yl = node_tick(R.left, l);
    // Exaggerates what the node changed before applying the gain. If the node returns its input
    // unchanged, the bracket is just that input.
    l = ((yl - l) * R.emphasis + yl) * R.gain;
    const float yr = node_tick(R.right, r);
    r = ((yr - r) * R.emphasis + yr) * R.gain;
  }
}

// Processes `len` floats, not frames, in place. An odd last float is left as it is, and a block of
// less than one frame changes nothing.
void process_synth_fx_chain(SynthFxChain& ch, float* block, std::size_t len) {
  const std::size_t frames = len / 2;
  if (frames == 0) return;
  const std::size_t n = 2 * frames;
  ch.is_reset = false;
  // Every wet/dry stage below copies the whole block here, so the size is secured once at the
  // start.
  grow(ch.dry_scratch, n);
  auto& P = ch.params;
  const float fast = ch.fast_coef;

  // 2. Input trim.
  gain_stage(block, frames, P[kInputTrim], fast);

  // 3. Pre distortion.
  const float mix_coef = ch.slow_timer != 0 ? ch.slow_coef : fast;
  // After a switch between pre and post placement the mix moves with the slow coefficient. Both
  // distortion calls use the same choice, which is why slow_timer is only counted down after the
  // second one.
  process_synth_distortion(block, frames, fast, mix_coef, ch.pre_dist[0], ch.pre_dist[1], P[kPreDrive], P[kPreTone],
                           P[kPreDistMix], P[kPreDistOn]);

  // 4. Modulation effects.
  if (above(P[kModfxMix])) {
    std::copy(block, block + n, ch.dry_scratch.begin());
    // Cycles per frame; the floor of 1 avoids a division by zero.
    const double phase_step = static_cast<double>(ch.lfo_rate) / std::max(static_cast<double>(ch.sample_rate), 1.0);
    const double phase = ch.lfo_phase;
    if (ch.modfx_fade >= 1.0f) {
      process_synth_modfx(ch, ch.modfx_mode, block, frames, phase, phase_step);
    } else {
      grow(ch.wet_scratch, n);
      // During a mode change the old mode runs on this copy while the new one runs in the block,
      // and the two are then blended.
      std::copy(block, block + n, ch.wet_scratch.begin());
      process_synth_modfx(ch, ch.modfx_prev_mode, ch.wet_scratch.data(), frames, phase, phase_step);
      if (ch.modfx_mode > 2) {
        ch.chorus.process(block, n);
      } else {
        DenormalGuard guard;
        ModFxNodePair& R = ch.modfx_nodes[ch.modfx_mode];
        // A local copy, because the blend loop below steps the stored fade over the same frames;
        // stepping it here as well would run the crossfade at double speed.
        float fade = ch.modfx_fade;
        double p = phase;
        for (std::size_t f = 0; f < frames; ++f) {
          fade = std::min(fade + ch.modfx_fade_step, 1.0f);
          *ch.lfo_phase_var = static_cast<float>(p);
          for (int c = 0; c < 2; ++c) {
            float& s = block[2 * f + c];
            const float x = s;
            // The new node's input is faded in as well, so its fresh memory fills without a jump.
            // At fade 0.25 it gets a quarter of the sample, and the other three quarters return
            // through fade_dry for pairs that use it.
            const float in = fade * x;
            const float y = node_tick(c == 0 ? R.left : R.right, in);
            s = ((y - in) * R.emphasis + y + x * (1.0f - fade) * R.fade_dry) * R.gain;
          }
          p += phase_step;
        }
      }
      for (std::size_t f = 0; f < frames; ++f) {
        ch.modfx_fade = std::min(ch.modfx_fade + ch.modfx_fade_step, 1.0f);
        for (int c = 0; c < 2; ++c) {
          const float old = ch.wet_scratch[2 * f + c];
          // Once the fade reaches 1 within a block, the remaining frames hold the new mode only.
          block[2 * f + c] = old + (block[2 * f + c] - old) * ch.modfx_fade;
        }
      }
    }
    ch.lfo_phase += phase_step * static_cast<double>(frames);
    // Taking off whole cycles leaves the position within the cycle unchanged and keeps the number
    // small enough to retain its fraction as a float.
    if (ch.lfo_phase >= 16384.0) ch.lfo_phase -= 16384.0;
    smoothed_wet_dry(block, ch.dry_scratch.data(), frames, P[kModfxMix], fast);
  } else {
    // With the effect silent the LFO goes back to its start, so the next fade-in begins at phase
    // 0.
    ch.lfo_phase = 0.0;
  }

  // 5. Delay.
  if (above(P[kDelayBaseMix]) || above(P[kDelayModMix])) {
    std::copy(block, block + n, ch.dry_scratch.begin());
    ch.delay.process(block, n);
    gain_stage(block, frames, P[kDelayTrim], fast);
    for (std::size_t f = 0; f < frames; ++f) {
      P[kDelayBaseMix].settle(fast);
      P[kDelayModMix].settle(fast);
      const float w = P[kDelayModMix].current;
      // The same rule as in the reverb: the dry share follows the smaller of the two mixes.
      const float d = 1.0f - std::min(P[kDelayBaseMix].current, w);
      for (int c = 0; c < 2; ++c) block[2 * f + c] = block[2 * f + c] * w + ch.dry_scratch[2 * f + c] * d;
    }
  }

  // 6. Delay feedback cap and chord-change duck: both count down by the block; the feedback
  // changes with the block in which one of them runs out.
  if (ch.feedback_cap_timer != 0 || ch.feedback_duck_frames != 0) {
    // Feedback is compared before and after the countdown, so it is written only when an expiring
    // timer changes it.
    const float before = effective_delay_feedback(ch);
    const auto count_down = [frames](std::uint32_t& timer) {
      // Stops at 0 instead of wrapping: 100 frames left in a block of 128 gives 0.
      timer = timer > frames ? timer - static_cast<std::uint32_t>(frames) : 0;
    };
    count_down(ch.feedback_cap_timer);
    count_down(ch.feedback_duck_frames);
    const float after = effective_delay_feedback(ch);
    if (after != before) ch.delay.feedback = after;
  }

  // 7. Reverb.
  const bool reverb_on = above(P[kReverbBaseMix]) || above(P[kReverbModMix]);
  // Clears once, on the block where the reverb has faded out, so an old tail cannot return when it
  // is switched on again.
  if (!reverb_on && ch.reverb_active) {
    clear_reverbs(ch);
    ch.reverb_active = false;
  } else if (reverb_on) {
    ch.reverb_active = true;
    reverb_stage(ch, block, frames);
  }

  // 8. Post distortion.
  process_synth_distortion(block, frames, fast, mix_coef, ch.post_dist[0], ch.post_dist[1], P[kPostDrive],
                           P[kPostTone], P[kPostDistMix], P[kPostDistOn]);
  ch.slow_timer = ch.slow_timer > frames ? ch.slow_timer - static_cast<std::uint32_t>(frames) : 0;

  // 9. Morph trim.
  gain_stage(block, frames, P[kMorphTrim], fast);

  // 10. Equaliser.
  wet_dry_stage(ch, [&](float* b, std::size_t m) { ch.eq.process(b, m); }, block, frames, P[kEqOn], P[kEqTrim]);

  // 11. OTT.
  bool ott_ran = false;
  if (!above(P[kOttOn])) {
    // As with the reverb, state is cleared once after the fade-out rather than on every silent
    // block.
    if (ch.ott_active) {
      clear_ott(ch);
      ch.ott_active = false;
    }
  } else {
    ch.ott_active = true;
    ott_ran = true;
    wet_dry_stage(ch, [&](float* b, std::size_t m) { ch.ott.process(b, m); }, block, frames, P[kOttOn], P[kOttTrim]);
  }

  // 12. Tape.
  wet_dry_stage(ch, [&](float* b, std::size_t m) { ch.tape.process(b, m); }, block, frames, P[kTapeOn],
                P[kTapeTrim]);

  // 13. Output gain.
  gain_stage(block, frames, P[kOutputGain], fast);

  // 14. Non-finite guard.
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(block[i])) {
      finite = false;
      break;
    }
  }
  // One bad sample silences the whole block. The state has to be reset too, because feedback paths
  // would otherwise carry the NaN or infinity into later blocks.
  if (!finite) {
    std::fill(block, block + n, 0.0f);
    reset_signal_state(ch);
  }

  // 15. Meters.
  if (ch.publish_meters) {
    // Slots 0 to 2 are the OTT reduction per band, 3 to 5 the lift, and 6 the block peak. The OTT
    // slots stay 0 when it did not run, so old readings do not linger.
    std::array<float, 7> m{};
    if (ott_ran) {
      for (int b = 0; b < 3; ++b) {
        m[b] = ch.ott.bands[b].reduction_meter;
        m[3 + b] = ch.ott.bands[b].lift_meter;
      }
    }
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float a = std::fabs(block[i]);
      if (a > peak) peak = a;  // NaN compares false and is ignored
    }
    m[6] = peak;
    ch.meters = m;
    if (ch.meter_sink) {
      ch.meter_sink->publish(m);
      ch.meter_sink->raise_held_peak(peak);
    }
    ch.held_peak = std::max(ch.held_peak, peak);
  }
}

// ---------------------------------------------------------------------------------------------
// Reset, settling, expression

void reset_synth_fx_chain(SynthFxChain& ch) {
  // Repeated calls cost nothing until a block has been processed, which clears the flag. Only the
  // OTT, delay and reverb memories are cleared; the other stages keep theirs.
  if (ch.is_reset) return;
  clear_ott(ch);
  ch.ott_active = false;
  ch.is_reset = true;
  ch.delay.reset(ch.sample_rate);
  clear_reverbs(ch);
  ch.reverb_active = false;
}

// Ends every glide at its target, for when a new sound should start in place. Call it after
// apply_synth_params, which sets those targets.
void settle_synth_fx_params(SynthFxChain& ch) {
  for (auto& p : ch.params) p.current = p.target;
  fx::Ott& o = ch.ott;
  for (auto& b : o.bands) {
    for (fx::GainRamp* r : {&b.input_gain, &b.output_gain, &b.comp_depth, &b.lift_depth, &b.depth}) r->rest();
  }
  for (fx::GainRamp* r : {&o.low_gain, &o.mid_gain, &o.high_gain}) r->rest();
  bool redesign = false;
  for (fx::OttGlide* g : {&o.x1, &o.x2}) {
    // The crossover filters are designed again only if a frequency was still gliding, since only
    // then do they lag behind the target.
    if (g->steps != 0) redesign = true;
    g->current = g->target;
    g->factor = 1.0;
    g->steps = 0;
  }
  if (redesign) o.design_crossovers();
  o.crossover_snap = true;
  ch.tape.drive_ramp.rest();
  ch.tape.output_ramp.rest();
  auto settle_pair = [](std::array<Oversampler, 2>& pair, const SmoothedParam& drive, const SmoothedParam& tone) {
    const float v = std::clamp(drive.current, 0.0f, 1.0f);
    const float w = std::clamp(tone.current, 0.0f, 1.0f);
    for (auto& os : pair) {
      // Drive and tone reach the oversamplers only when they differ, after being held to 0..1.
      if (os.drive != v) os.set_drive(v);
      if (os.tone != w) os.set_tone(w);
    }
  };
  settle_pair(ch.pre_dist, ch.params[kPreDrive], ch.params[kPreTone]);
  settle_pair(ch.post_dist, ch.params[kPostDrive], ch.params[kPostTone]);
  for (auto* pair : {&ch.pre_dist, &ch.post_dist}) {
    for (auto& os : *pair) {
      if (os.style_fade < 1.0f) {
        os.style_fade = 1.0f;
        os.derive_from_drive();
      }
    }
  }
  // Ends the slow distortion switch and any running mode crossfade as well.
  ch.slow_timer = 0;
  ch.modfx_fade = 1.0f;
}

void update_synth_fx_modulation(SynthFxChain& ch, std::uint32_t frames, std::uint8_t wheel, std::uint8_t pressure,
                                bool gate) {
  ExpressionMod& e = ch.expression;
  // With no route in use there is nothing to add; apply_synth_params has already cleared the
  // offsets.
  if (!e.active) return;
  if (gate != e.last_gate) {
    e.last_gate = gate;
    if (gate) {
      SynthAdsr& env = e.envelope;
      // A gate-on restarts the envelope from level 0. Times are in seconds and become frames here:
      // 0.3 s at 48 kHz is 14400.
      env.sustain.set_both(e.env_sustain);
      env.attack = e.env_attack * e.sample_rate;
      env.decay = e.env_decay * e.sample_rate;
      env.release = env.release_at_start = e.env_release * e.sample_rate;
      env.counter = 0.0f;
      env.level = 0.0f;
      env.stage = AdsrStage::Attack;
      env.curved = e.curve_log;
    } else {
      e.envelope.enter_release();
    }
  }
  e.wheel.target = static_cast<float>(wheel) / 127.0f;
  e.pressure.target = static_cast<float>(pressure) / 127.0f;
  const auto& a = e.amounts;
  float env = 0.0f;
  // Amounts 0 to 3 belong to the wheel, 4 to 7 to the envelope and 8 to pressure. The envelope is
  // ticked only if one of its amounts is set.
  const bool env_used = a[4] != 0.0f || a[5] != 0.0f || a[6] != 0.0f || a[7] != 0.0f;
  // Smoothing advances by every frame of the block, but only the final values are used, so the
  // targets change at most once per call.
  for (std::uint32_t i = 0; i < frames; ++i) {
    e.wheel.settle(e.smooth_coef);
    e.pressure.settle(e.smooth_coef);
    if (env_used) env = synth_adsr_tick(e.envelope);
  }
  const float w = e.wheel.current, p = e.pressure.current;
  const std::array<float, 4> offsets{w * a[0] + env * a[4] + p * a[8], w * a[1] + env * a[5], w * a[2] + env * a[6],
                                     w * a[3] + env * a[7]};
  // Unchanged offsets leave the targets as they are.
  if (offsets == ch.mod_offsets) return;
  ch.mod_offsets = offsets;
  apply_modulated_targets(ch);
}

void cap_synth_fx_feedback(SynthFxChain& ch) {
  // The cap lasts 8 s, 384000 frames at 48 kHz. At least one frame is kept, so it also takes
  // effect at a very low rate.
  ch.feedback_cap_timer = std::max<std::uint32_t>(1, saturate_u32(std::trunc(8.0 * ch.sample_rate)));
  ch.delay.feedback = effective_delay_feedback(ch);
}

// Derives the feedback from the raw setting each time, so the full value returns once the timers
// run out. A raw 0.9 is first capped to 0.6, then scaled by the duck factor if that is active.
float effective_delay_feedback(const SynthFxChain& ch) {
  float f = ch.feedback_cap_timer != 0 ? std::min(ch.delay_feedback_raw, 0.6f) : ch.delay_feedback_raw;
  if (ch.feedback_duck_frames != 0) f *= kChordChangeDuck;
  return std::clamp(f, 0.0f, 1.0f);
}

// Lowers the feedback for one delay time, for example 24000 frames for 0.5 s at 48 kHz. Returns
// false and changes nothing when the delay is neither audible nor about to be.
bool duck_synth_fx_feedback(SynthFxChain& ch) {
  const auto audible = [](const SmoothedParam& p) { return p.current > 0.001f || p.target > 0.001f; };
  if (!audible(ch.params[kDelayBaseMix]) && !audible(ch.params[kDelayModMix])) return false;
  const float frames = std::trunc(ch.delay_time_raw * ch.sample_rate);  // a 32-bit product, as the time is kept
  ch.feedback_duck_frames = std::max<std::uint32_t>(1, saturate_u32(frames));
  ch.delay.feedback = effective_delay_feedback(ch);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Applying parameters

void apply_synth_params(SynthFxChain& ch, const SynthParams& p) {
  auto& P = ch.params;
  // 1. Mod-fx mode (unknown codes act as the default "chorus1").
  const std::uint8_t mode = static_cast<std::uint8_t>(p.modfx_mode) <= 3 ? static_cast<std::uint8_t>(p.modfx_mode) : 3;
  if (mode != ch.modfx_mode) {
    // The outgoing mode is remembered so that it can keep sounding through the crossfade. Only the
    // incoming nodes are reset.
    ch.modfx_prev_mode = ch.modfx_mode;
    ch.modfx_mode = mode;
    ch.modfx_fade = 0.0f;
    if (mode <= 2) {
      node_reset(ch.modfx_nodes[mode].left);
      node_reset(ch.modfx_nodes[mode].right);
    }
  }
  // 2-3.
  *ch.depth_var = std::clamp(p.chorus_depth, 0.0f, 1.0f);
  const float sp = std::clamp(p.chorus_speed, 0.0f, 1.0f);
  // Squaring gives finer control at slow speeds: 0.5 becomes 0.25, which is 0.5375 Hz in mode 0.
  const float s = sp * sp;
  ch.lfo_rate = mode == 0 ? 0.05f + 1.95f * s : mode == 1 ? 0.02f + 0.98f * s : mode == 2 ? 0.02f + 1.48f * s : 0.0f;
  // 4. Chorus unit.
  ch.chorus.speed = std::clamp(0.55 * static_cast<double>(p.chorus_speed), 0.0, 1.0);
  // Depth shrinks as speed rises: at speed 1 the factor is 1 - 0.825 = 0.175.
  ch.chorus.depth = std::clamp(static_cast<double>(p.chorus_depth) *
                                   std::max(1.0 - 1.5 * 0.55 * static_cast<double>(p.chorus_speed), 0.0),
                               0.0, 1.0);
  // 5-7. Delay.
  const float R = std::max(ch.sample_rate, 1.0f);
  const float c = std::clamp(std::floor(R / 44100.0f), 1.0f, 4.0f);
  const float D = std::max(std::max(p.delay_time, 0.0f) * R / c, 1.0f);
  // Turns a delay length into the unit's 0..1 control, where a longer delay gives a smaller value.
  // For 0.5 s at 48 kHz, D is 24000 and the result is about 0.57; from 88200 upwards it is 0.
  ch.delay.time = std::clamp(std::pow((std::max(88200.0f / D, 1.0f) - 1.0f) / 25.0f, 0.25f), 0.0f, 1.0f);
  ch.delay_time_raw = p.delay_time;
  ch.delay_feedback_raw = p.delay_feedback;
  ch.delay.feedback = effective_delay_feedback(ch);
  ch.delay.ping_pong = p.delay_ping_pong;
  // 8-9. Reverb.
  const float z = std::clamp(p.reverb_size, 0.0f, 1.0f);
  for (int k = 0; k < 2; ++k) {
    if (!(z == ch.reverb_size_applied[k])) {
      ch.reverb_size_applied[k] = z;
      // Size 0 gives 0.4 and size 1 gives 4.5, growing by equal ratios in between. The check above
      // saves the power and the update while the size is unchanged.
      ch.reverb[k].set_decay(std::max(0.4f * std::pow(11.25f, z), 0.05f));
    }
    // A tone of 0.5 is neutral, 0 gives -1 (darkest) and 1 gives +1 (brightest).
    ch.reverb_tilt[k] = (std::clamp(p.reverb_tone, 0.0f, 1.0f) - 0.5f) * 2.0f;
  }
  // 10-12. OTT.
  ch.ott.set_comp_depth(p.ott_depth);
  ch.ott.set_lift_depth(0.5f * p.ott_up);
  ch.ott.set_mix_gain(0, p.ott_lo);
  ch.ott.set_mix_gain(1, p.ott_mid);
  ch.ott.set_mix_gain(2, p.ott_hi);
  if (!(p.ott_xover_lo == ch.ott_crossovers[0]) || !(p.ott_xover_hi == ch.ott_crossovers[1])) {
    ch.ott.set_low_mid_freq(static_cast<double>(p.ott_xover_lo));
    ch.ott.set_mid_high_freq(static_cast<double>(p.ott_xover_hi));
    ch.ott_crossovers = {p.ott_xover_lo, p.ott_xover_hi};
  }
  // 13. Equaliser.
  if (eq_lists_differ(p.eq_bands, ch.eq_bands_applied)) apply_eq(ch, p.eq_bands);
  // 14. Tape drive.
  const float d = std::clamp(p.tape_drive, 0.0f, 1.0f);
  ch.tape.drive = d;
  ch.tape.drive_ramp.retarget(d);
  // 15. Trims.
  P[kTapeTrim].target = db_gain(p.tape_trim);
  P[kInputTrim].target = db_gain(p.synth_in_trim);
  P[kDelayTrim].target = db_gain(p.delay_trim);
  P[kReverbTrim].target = db_gain(p.reverb_trim);
  P[kEqTrim].target = db_gain(p.eq_trim);
  P[kOttTrim].target = db_gain(p.ott_trim);
  P[kMorphTrim].target = db_gain(p.morph_trim);
  P[kOutputGain].target = db_gain(p.auto_gain_db);
  // 16-18. Distortion.
  ch.drive_base = p.distortion_drive;
  P[kPreTone].target = p.distortion_tone;
  P[kPostTone].target = p.distortion_tone;
  if (p.dist_post_fx != ch.dist_post_fx) {
    ch.dist_post_fx = p.dist_post_fx;
    // 1.8 s of slow mixing, 86400 frames at 48 kHz, lets one distortion position fade out while
    // the other fades in.
    ch.slow_timer = saturate_u32(std::trunc(static_cast<double>(std::max(ch.sample_rate, 1.0f)) * 1.8));
  }
  const float m = p.distortion_enabled ? p.distortion_mix : 0.0f;
  // Only one position gets the mix; the other is sent to 0 and fades out.
  P[kPreDistMix].target = p.dist_post_fx ? 0.0f : m;
  P[kPostDistMix].target = p.dist_post_fx ? m : 0.0f;
  P[kPreDistOn].target = P[kPreDistMix].target > 0.0f ? 1.0f : 0.0f;
  P[kPostDistOn].target = P[kPostDistMix].target > 0.0f ? 1.0f : 0.0f;
  // 19-20. Mixes and switches.
  ch.modfx_mix_base = p.chorus_enabled ? p.chorus_mix : 0.0f;
  ch.delay_mix_base = p.delay_enabled ? p.delay_mix : 0.0f;
  ch.reverb_mix_base = p.reverb_enabled ? p.reverb_mix : 0.0f;
  // The base mixes take the plain values. Their modulated partners are set at the end by
  // apply_modulated_targets.
  P[kDelayBaseMix].target = ch.delay_mix_base;
  P[kReverbBaseMix].target = ch.reverb_mix_base;
  P[kEqOn].target = p.eq_enabled ? 1.0f : 0.0f;
  P[kOttOn].target = p.ott_enabled ? 1.0f : 0.0f;
  P[kTapeOn].target = p.tape_enabled ? 1.0f : 0.0f;
  // 21. Style.
  const std::uint8_t style =
      static_cast<std::uint8_t>(p.distortion_style) <= 4 ? static_cast<std::uint8_t>(p.distortion_style) : 4;
  for (auto* pair : {&ch.pre_dist, &ch.post_dist}) {
    for (auto& os : *pair) os.set_style(style);
  }
  // 22-23. Expression routes.
  ExpressionMod& e = ch.expression;
  const bool sections[4] = {p.distortion_enabled, p.chorus_enabled, p.delay_enabled, p.reverb_enabled};
  const float wheel[4] = {p.wheel_to_dist_drive, p.wheel_to_chorus_mix, p.wheel_to_delay_mix, p.wheel_to_reverb_mix};
  const float envs[4] = {p.mod_env1_to_dist_drive, p.mod_env1_to_chorus_mix, p.mod_env1_to_delay_mix,
                         p.mod_env1_to_reverb_mix};
  for (int i = 0; i < 4; ++i) {
    // A disabled section gets no amount, so the wheel or envelope cannot open an effect that is
    // switched off.
    e.amounts[i] = sections[i] ? wheel[i] : 0.0f;
    e.amounts[4 + i] = sections[i] && p.mod_env1_enabled ? envs[i] : 0.0f;
  }
  e.amounts[8] = p.distortion_enabled ? p.press_to_dist_drive : 0.0f;
  e.active = std::any_of(e.amounts.begin(), e.amounts.end(), [](float v) { return v != 0.0f; });
  e.env_attack = p.mod_env1_attack;
  e.env_decay = p.mod_env1_decay;
  e.env_sustain = p.mod_env1_sustain;
  e.env_release = p.mod_env1_release;
  e.curve_log = p.mod_env1_curve_log;
  // A release already under way keeps its sustain value; in the other stages the new one becomes
  // the target.
  if (e.envelope.stage != AdsrStage::Release) e.envelope.sustain.target = p.mod_env1_sustain;
  // 24. Modulated targets.
  if (!e.active) ch.mod_offsets = {0.0f, 0.0f, 0.0f, 0.0f};
  // Comes last because it reads the bases stored above. Offsets are zeroed first when no route is
  // left, so an old wheel position does not stay in the mix.
  apply_modulated_targets(ch);
}

}  // namespace velmora::synth
