/*
 * Runs the insert and master stages over blocks cut to the work-buffer size. Each active module
 * passes through module_frame(), which wraps its processing in input gain, energy capture,
 * calibration, output gain and metering; the control functions further down only arm or set state
 * that this frame picks up on later blocks. Each stage ends with a check for non-finite output,
 * and on failure it silences the block and resets its own units. Rate changes come in two steps:
 * chain_plan_rate() allocates, then chain_apply_rate() moves the results in and hands the
 * displaced buffers back through Retired.
 */
#include "fx/chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fx/kernels.hpp"

namespace velmora::fx {
namespace {

// Converts with saturation, since casting an out-of-range double is undefined. The negated test
// sends NaN to 0 along with zero and negative values.
std::uint32_t sat_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

float block_peak(const float* b, std::size_t n) {
  float p = 0.0f;
  for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(b[i]));
  return p;
}

// Four separate double sums let four samples be handled per step; the last n % 4 samples are added
// one by one.
double sum_squares(const float* b, std::size_t n) {
  double s[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) s[k] += double(b[i + k]) * b[i + k];
  double r = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) r += double(b[i]) * b[i];
  return r;
}

// A finite sample minus itself is 0, while an infinity or a NaN gives NaN, which then sticks in
// the sum. One test at the end therefore covers the whole block, without a branch per sample.
bool all_finite(const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += b[i] - b[i];
  return std::isfinite(s);
}

void loudest_step(LoudestWindow& w, const float* b, std::size_t n, std::size_t frames, float rate) {
  const std::size_t len = w.ring.size();
  if (len == 0 || n == 0) return;
  w.write_block(b, n);
  // Until the ring has wrapped once it still holds zeros from clear(), so its RMS would not
  // describe a full window.
  if (w.ring_full) {
    float rms = static_cast<float>(std::sqrt(w.sum_sq / static_cast<double>(len)));
    if (w.max_rms < rms) {
      w.take_snapshot();
      w.max_rms = rms;
    }
    // The record halves every 5 seconds of audio (240000 frames at 48000 Hz), so a quieter passage
    // can in time replace an old loud one.
    w.max_rms *= static_cast<float>(std::exp2(-static_cast<double>(frames) / std::max(5.0 * rate, 1.0)));
  }
}

// Processes one module in place. The order matters: the loudest window sees the signal before the
// input gain, capture and calibration compare the signal on either side of step() without the
// output gain, and the output meters see the result after it.
template <typename Step>
void module_frame(FxChain& c, std::size_t m, float* block, std::size_t n, Step&& step) {
  const std::size_t frames = n / 2;
  const float rate = c.sample_rate;
  loudest_step(c.loudest[m], block, n, frames, rate);

  GainRamp& in = c.in_ramp[m];
  in.retarget(c.in_gain[m]);
  in.snap = 0;
  in.apply(block, n);
  float in_peak = block_peak(block, n);

  GainCapture& cap = c.capture[m];
  // Remembered across step() so that output energy is added only for blocks whose input energy was
  // counted too.
  const bool a = cap.armed == 1;
  if (a) {
    cap.in_energy += sum_squares(block, n);
    cap.frames += frames;
  }
  ModuleMeter& meter = c.meter[m];
  if (meter.armed != 0 && n >= 2) meter.measure_input(block, n);

  step(block, n);

  if (a && cap.armed == 1) cap.out_energy += sum_squares(block, n);

  const float limit = m == kLimiter ? 1.0f : kMaxOutGain;
  if (meter.armed == 1) {
    CaptureStep st = meter.capture_step(block, n);
    // A finished calibration starts a glide from the present output gain to the measured one, and
    // disarms any capture so that the two do not compete. isnormal() rejects zero, infinities and
    // NaN before the logarithm is taken.
    if (st.kind == CaptureStep::Kind::Done && m != kInflamer) {
      float g = std::pow(10.0f, st.db / 20.0f);
      if (std::isnormal(g) && g > 0.0f) {
        cap.glide_length = std::max<std::uint32_t>(c.calib_glide_length, 1);
        cap.glide_pos = 0;
        cap.glide_from_db = 20.0f * std::log10(std::max(c.out_gain[m], 1e-6f));
        cap.glide_to_db = std::clamp(20.0f * std::log10(g), -24.0f, 24.0f);
        cap.armed = 0;
        cap.gliding = 1;
      }
    }
  }

  GainRamp& out = c.out_ramp[m];
  // This module's output gain is pinned to 1. A pending glide is still counted down, because
  // chain_needs_blocks() stays true while gliding is set.
  if (m == kInflamer) {
    if (cap.gliding) {
      cap.glide_pos = sat_u32(double(cap.glide_pos) + double(frames));
      if (cap.glide_pos >= cap.glide_length) cap.gliding = 0;
    }
    c.out_gain[m] = 1.0f;
    out.retarget(1.0f);
  } else if (cap.gliding) {
    cap.glide_pos = sat_u32(double(cap.glide_pos) + double(frames));
    float f = std::min(static_cast<float>(cap.glide_pos) / static_cast<float>(std::max<std::uint32_t>(cap.glide_length, 1)), 1.0f);
    // The glide is linear in decibels. From 0 to -12 dB over 4800 frames, the position after 2400
    // frames is -6 dB, a gain of about 0.5.
    float dbv = cap.glide_from_db + (cap.glide_to_db - cap.glide_from_db) * f;
    if (cap.glide_pos >= cap.glide_length) cap.gliding = 0;
    float g = std::min(std::pow(10.0f, dbv / 20.0f), limit);
    if (std::isfinite(g)) {
      c.out_gain[m] = g;
      out.target = g;
      // With no frames to spread the change over, or with snap set, the gain jumps. Otherwise the
      // ramp is laid across exactly this block, so it reaches g as the next glide step is
      // computed.
      if (frames == 0 || out.snap) {
        out.current = g;
        out.step = 0.0f;
        out.remaining = 0;
      } else if (out.current != g) {
        out.start = out.current;
        out.total = out.remaining = static_cast<std::uint32_t>(std::min<std::size_t>(frames, 4294967295u));
        out.step = (g - out.current) / static_cast<float>(frames);
      }
    }
  } else {
    // Writes the clamp back to the stored gain: 1 for the limiter, so that nothing is raised after
    // it, and +24 dB for the other modules.
    if (c.out_gain[m] > limit) c.out_gain[m] = limit;
    out.retarget(c.out_gain[m]);
  }
  out.snap = 0;
  out.apply(block, n);
  float out_peak = block_peak(block, n);

  // Grows until clip_compensate() clears it, unlike the level and meter peaks below, which fall
  // back.
  c.peak_hold[m] = std::max(c.peak_hold[m], out_peak);

  if (n >= 2) {
    ModuleLevel& lv = c.level[m];
    float ms = static_cast<float>(sum_squares(block, n) / static_cast<double>(n));
    lv.hold_count = sat_u32(double(lv.hold_count) + double(frames));
    // A louder block replaces the peak at once; otherwise the old one is held for hold_length
    // frames (2 seconds) and then gives way to the current block's peak.
    if (out_peak > lv.peak || lv.hold_count >= lv.hold_length) {
      lv.peak = out_peak;
      lv.hold_count = 0;
    }
    // coeff is the decay per interleaved sample, so the exponent is n and not frames. That makes a
    // time constant of one second: 960 samples at 48000 Hz give k = e^-0.01, about 0.99.
    float k = std::pow(lv.coeff, static_cast<float>(n));
    lv.mean_square = (1.0f - k) * ms + k * lv.mean_square;
  }

  // The meter rises at once and falls with a 350 ms time constant. A 480-frame block at 48000 Hz
  // lasts 10 ms, giving e = e^(-10/350), about 0.972.
  float e = std::exp((static_cast<float>(frames) / rate) * -1000.0f / 350.0f);
  c.peak_in[m] = in_peak >= c.peak_in[m] ? in_peak : in_peak * (1.0f - e) + c.peak_in[m] * e;
  c.peak_out[m] = out_peak >= c.peak_out[m] ? out_peak : out_peak * (1.0f - e) + c.peak_out[m] * e;
}

// Even when bypassed, module 0 applies its input gain and updates its input meter. No output gain,
// capture or loudest window is involved.
void module0_bypassed(FxChain& c, float* block, std::size_t n) {
  GainRamp& in = c.in_ramp[kTone];
  in.retarget(c.in_gain[kTone]);
  in.snap = 0;
  in.apply(block, n);
  float in_peak = block_peak(block, n);
  float e = std::exp((static_cast<float>(n / 2) / c.sample_rate) * -1000.0f / 350.0f);
  c.peak_in[kTone] = in_peak >= c.peak_in[kTone] ? in_peak : in_peak * (1.0f - e) + c.peak_in[kTone] * e;
}

void reset_ott_signal(FxChain& c) { c.ott.clear_signal(); }

void inserts_piece(FxChain& c, float* block, std::size_t n) {
  // Set when the amp model's or the cabinet's ceiling had to replace a NaN or an infinity. The
  // units before it then hold non-finite state that would silence every later block, so the
  // stage treats the block as non-finite even though its output already is finite.
  bool repaired = false;
  if (c.bypass[kTone]) module0_bypassed(c, block, n);
  else module_frame(c, kTone, block, n, [&](float* b, std::size_t k) { c.tone.process(b, k); });
  if (!c.bypass[kComp]) module_frame(c, kComp, block, n, [&](float* b, std::size_t k) { c.comp.process(b, k); });
  if (!c.bypass[kCentaur]) module_frame(c, kCentaur, block, n, [&](float* b, std::size_t k) { c.centaur.process(b, k); });

  auto run = [&](std::size_t m) {
    if (c.bypass[m]) return;
    switch (m) {
      case kNam:
        module_frame(c, m, block, n, [&](float* b, std::size_t k) {
          c.nam.process(b, k);
          // The unit's own flag is read and cleared per block, while the bit in clip_flags stays
          // set in this stage.
          bool flagged = c.nam.clip;
          c.nam.clip = false;
          bool shaped = soft_ceiling(b, k, repaired);
          if (flagged || shaped) c.clip_flags |= 1u << kNam;
        });
        break;
      case kCab:
        module_frame(c, m, block, n, [&](float* b, std::size_t k) {
          c.cab.process(b, k);
          if (soft_ceiling(b, k, repaired)) c.clip_flags |= 1u << kCab;
          // The trim comes after the ceiling, so the clip flag is judged on the untrimmed level.
          for (std::size_t i = 0; i < k; ++i) b[i] *= kCabTrim;
        });
        break;
      case kChorus: module_frame(c, m, block, n, [&](float* b, std::size_t k) { c.chorus.process(b, k); }); break;
      case kDelay: module_frame(c, m, block, n, [&](float* b, std::size_t k) { c.delay.process(b, k); }); break;
      case kReverb: module_frame(c, m, block, n, [&](float* b, std::size_t k) { c.reverb.process(b, k); }); break;
      default: break;
    }
  };
  // With nam_post_fx set, the amp model and cabinet run after chorus, delay and reverb instead of
  // before them.
  const bool post = c.nam_post_fx;
  const std::size_t order_post[5] = {kChorus, kDelay, kReverb, kNam, kCab};
  const std::size_t order_pre[5] = {kNam, kCab, kChorus, kDelay, kReverb};
  for (std::size_t m : post ? order_post : order_pre) run(m);

  // A NaN kept in filter or delay state would come back in every later block, so silencing this
  // block alone is not enough: all eight insert units and their frame records are reset as well.
  if (n != 0 && (repaired || !all_finite(block, n))) {
    std::fill(block, block + n, 0.0f);
    c.tone.set_sample_rate(c.sample_rate);
    c.comp.reset(c.sample_rate);
    c.centaur.reset(c.sample_rate);
    c.nam.reset();
    c.cab.reset();
    c.chorus.reset(c.sample_rate);
    c.delay.reset(c.sample_rate);
    c.reverb.reset(c.sample_rate);
    chain_reset_modules(c, 0, 8);
  }
}

void master_piece(FxChain& c, float* block, std::size_t n) {
  const std::size_t frames = n / 2;
  c.master_not_run = 0;
  c.spectrum_pre.push(block, n);
  if (!c.bypass[kEq]) module_frame(c, kEq, block, n, [&](float* b, std::size_t k) { c.eq.process(b, k); });
  c.spectrum_post.push(block, n);

  auto ott_step = [&](float* b, std::size_t k) {
    c.ott.process(b, k);
    if (block_peak(b, k) > 1.0f) c.clip_flags |= 1u << kOtt;
  };
  const float t = c.bypass[kOtt] ? 0.0f : 1.0f;
  // The mix has settled, so the module either runs fully wet or is skipped. The exact comparison
  // works because the crossfade below clamps to t.
  if (c.ott_mix == t) {
    if (t == 1.0f) module_frame(c, kOtt, block, n, ott_step);
  } else if (frames > 0) {
    // Counts the frames left in the crossfade: from 0 to 1 with a step of 1/480 that is 480. The
    // count is then limited to this block and to the dry buffer; a longer fade carries on in the
    // next block from the stored ott_mix.
    double mf = std::ceil(std::fabs(t - c.ott_mix) / c.ott_mix_step);
    std::size_t m = mf >= 1.0 ? (mf > 1e18 ? SIZE_MAX : static_cast<std::size_t>(mf)) : 1;
    m = std::min({m, frames, c.ott_dry.size() / 2});
    if (m == 0) {
      c.ott_mix = t;  // no crossfade room: switch over at once
    } else {
      // The dry signal has to be saved first because the module overwrites the block in place.
      std::copy(block, block + 2 * m, c.ott_dry.begin());
      // Fading in, the module processes the whole block, since the frames after the fade are fully
      // wet. Fading out, it processes just the m faded frames and the rest stays dry.
      if (t == 1.0f) module_frame(c, kOtt, block, n, ott_step);
      else module_frame(c, kOtt, block, 2 * m, ott_step);
      for (std::size_t f = 0; f < m; ++f) {
        if (t > c.ott_mix) c.ott_mix = std::min(c.ott_mix + c.ott_mix_step, t);
        else c.ott_mix = std::max(c.ott_mix - c.ott_mix_step, t);
        float mix = c.ott_mix;
        block[2 * f] = block[2 * f] * mix + c.ott_dry[2 * f] * (1.0f - mix);
        block[2 * f + 1] = block[2 * f + 1] * mix + c.ott_dry[2 * f + 1] * (1.0f - mix);
      }
      // Once fully faded out, the signal state is cleared so that a later fade-in does not start
      // with old audio.
      if (c.ott_mix == 0.0f) reset_ott_signal(c);
    }
  }

  if (!c.bypass[kInflamer])
    module_frame(c, kInflamer, block, n, [&](float* b, std::size_t k) {
      if (c.inflamer.process(b, k)) c.clip_flags |= 1u << kInflamer;
    });
  if (!c.bypass[kLimiter])
    module_frame(c, kLimiter, block, n, [&](float* b, std::size_t k) {
      c.limiter.process(b, k);
      if (Tapehack2* th = c.limiter.tapehack()) {
        if (th->clipped) c.clip_flags |= 1u << kLimiter;
        th->clipped = 0;
      }
    });

  if (n != 0 && !all_finite(block, n)) {
    std::fill(block, block + n, 0.0f);
    c.eq.set_sample_rate(c.sample_rate);
    reset_ott_signal(c);
    // The block is already silent, so the mix may jump to its target without a crossfade.
    c.ott_mix = c.bypass[kOtt] ? 0.0f : 1.0f;
    c.inflamer.set_sample_rate(c.sample_rate);
    c.limiter.set_sample_rate(c.sample_rate);
    if (c.lufs) c.lufs->reset();
    c.spectrum_post.reset();
    c.spectrum_pre.reset();
    chain_reset_modules(c, 8, 12);
  }
  // Runs after the check above, so a non-finite block reaches the loudness meter as zeros and not
  // as NaN.
  if (c.lufs && frames > 0) c.lufs->push(block, n);
}

// Splits a block into pieces the work buffers can hold.
template <typename Fn>
void in_pieces(FxChain& c, float* block, std::size_t n, Fn&& fn) {
  // The capacity is an even number of samples and at least one frame, so pieces keep stereo frames
  // whole and the loop below always advances.
  const std::size_t cap = 2 * std::max<std::size_t>(c.max_frames, 1);
  if (n <= cap) {
    fn(block, n);
    return;
  }
  while (n > 0) {
    std::size_t piece = std::min(n, cap);
    fn(block, piece);
    block += piece;
    n -= piece;
  }
}

}  // namespace

bool soft_ceiling(float* b, std::size_t n) {
  bool non_finite = false;
  return soft_ceiling(b, n, non_finite);
}

bool soft_ceiling(float* b, std::size_t n, bool& non_finite) {
  bool shaped = false;
  for (std::size_t i = 0; i < n; ++i) {
    float x = b[i];
    if (!std::isfinite(x)) {
      b[i] = 0.0f;
      non_finite = true;
      continue;
    }
    float a = std::fabs(x);
    if (a > 3.0f) {
      // For example, 5.0 becomes 4 - e^-2, about 3.865, and -5.0 becomes -3.865. Replaced
      // non-finite samples are reported through non_finite and do not count as shaped.
      b[i] = std::copysign(4.0f - std::exp(3.0f - a), x);
      shaped = true;
    }
  }
  return shaped;
}

void LoudestWindow::clear() {
  std::fill(ring.begin(), ring.end(), 0.0f);
  std::fill(snapshot.begin(), snapshot.end(), 0.0f);
  write_pos = 0;
  max_rms = 0.0f;
  ring_full = 0;
  has_snapshot = 0;
  sum_sq = 0.0;
  snap_start = snap_saved = 0;
}

void LoudestWindow::write_block(const float* x, std::size_t n) {
  const std::size_t len = ring.size();
  if (len == 0) return;
  double s = sum_sq;
  std::size_t i = 0;
  while (i < n) {
    // Each run stops at the end of the ring, so the inner loop needs no wrap test and write_pos
    // goes back to 0 between runs.
    const std::size_t run = std::min<std::size_t>(n - i, len - write_pos);
    float* r = ring.data() + write_pos;
    // Old samples must be saved before the loop below overwrites them. Writes proceed in ring
    // order from snap_start, so the single count snap_saved tells which positions are saved; once
    // a full window has been saved, nothing more is copied.
    if (has_snapshot && snap_saved < len) {
      const std::size_t save = static_cast<std::size_t>(std::min<std::uint64_t>(run, len - snap_saved));
      std::copy(r, r + save, snapshot.data() + write_pos);
      snap_saved += save;
    }
    for (std::size_t k = 0; k < run; ++k) {
      const float v = x[i + k], old = r[k];
      s += double(v) * v - double(old) * old;
      // Repeated adding and subtracting can round slightly below zero, which would make the square
      // root in loudest_step() NaN.
      if (s < 0.0) s = 0.0;
      r[k] = v;
    }
    write_pos += run;
    if (write_pos == len) {
      write_pos = 0;
      ring_full = 1;
    }
    i += run;
  }
  sum_sq = s;
}

void LoudestWindow::copy_snapshot(float* out) const {
  const std::size_t len = ring.size();
  for (std::size_t p = 0; p < len; ++p) {
    // With snap_start = 100 and 300 samples saved, positions 100 to 399 have ages 0 to 299 and
    // come from snapshot. Position 50 has age 19150 in a 19200-sample ring, was not overwritten,
    // and is read from ring.
    std::size_t age = (p + len - snap_start) % len;  // writes since the snapshot reached p after `age`
    out[p] = age < snap_saved ? snapshot[p] : ring[p];
  }
}

void ModuleLevel::set(float rate) {
  sample_rate = rate;
  peak = 0.0f;
  hold_count = 0;
  hold_length = sat_u32(2.0 * rate);
  mean_square = 0.0f;
  coeff = static_cast<float>(std::exp(-1.0 / (2.0 * rate)));
}

FxChain::FxChain(std::size_t frames) {
  // Gains and bypass flags have to be set before chain_set_sample_rate(), which derives the ramp
  // targets and the OTT mix from them.
  in_gain.fill(1.0f);
  out_gain.fill(1.0f);
  bypass.fill(true);
  // The kernel choice is made here, on the building thread, never first on the audio thread.
  (void)kernels::ops();
  // Both analysers see the same blocks: the second one transforms after the first has finished.
  spectrum_post.set_step_delay(3);
  chain_set_sample_rate(*this, 48000.0f, frames);
  master_not_run = 1;
}

RatePlan chain_plan_rate(float rate, std::size_t max_frames, const std::shared_ptr<const IrSource>& cab_src,
                         const std::shared_ptr<const IrSource>& reverb_src, float reverb_length,
                         std::uint64_t reverb_generation) {
  RatePlan p;
  p.rate = rate;
  p.max_frames = max_frames;
  p.lufs = std::make_unique<LufsMeter>(rate);
  // Ten milliseconds in frames, at least one: 480 at 48000 Hz. chain_apply_rate() derives its
  // crossfade step from the same formula, so the dry buffer has to stay matched to it; it holds
  // two frames more.
  double x = std::round(0.01 * rate);
  std::size_t X = x >= 1.0 ? static_cast<std::size_t>(x) : 1;
  p.ott_dry.assign(2 * X + 4, 0.0f);
  p.centaur_low.assign(2 * max_frames, 0.0f);
  p.centaur_high.assign(2 * max_frames, 0.0f);
  p.reverb_dry.assign(2 * max_frames, 0.0f);
  for (auto& v : p.nam_buffers) v.assign(max_frames, 0.0f);
  const auto R = static_cast<std::uint32_t>(std::lround(std::max(rate, 0.0f)));
  if (cab_src) {
    auto ch = prepare_ir_channels(cab_src->frames, cab_src->sample_rate, R, cab_max_frames(R));
    p.has_cab = true;
    p.cab = cab_build_engine(ch.left, ch.right, rate);
  }
  if (reverb_src) {
    auto ch = prepare_ir_channels(reverb_src->frames, reverb_src->sample_rate, R, reverb_max_frames(R));
    auto l = std::make_shared<const std::vector<float>>(std::move(ch.left));
    // When both channels are identical they share one sample vector instead of keeping two equal
    // copies.
    SharedSamples r = (*l == ch.right) ? l : std::make_shared<const std::vector<float>>(std::move(ch.right));
    p.reverb = ir_reverb_from_impulse(l, r, reverb_length, rate, reverb_generation);
  }
  return p;
}

void chain_apply_rate(FxChain& c, RatePlan&& p, Retired& retired) {
  const float fs = p.rate;
  c.sample_rate = fs;
  // Work buffers only grow. After the swap the plan holds the old ones; without it, the plan's
  // unused ones. Either way they move to retired below, so they are not freed here.
  if (p.max_frames > c.max_frames) {
    c.max_frames = p.max_frames;
    std::swap(c.centaur.clean_low, p.centaur_low);
    std::swap(c.centaur.clean_high, p.centaur_high);
    std::swap(c.reverb.dry, p.reverb_dry);
    std::swap(c.nam.cur_in, p.nam_buffers[0]);
    std::swap(c.nam.cur_out, p.nam_buffers[1]);
    std::swap(c.nam.prev_out, p.nam_buffers[2]);
    std::swap(c.nam.prev_in, p.nam_buffers[3]);
  }
  retired.centaur_low = std::move(p.centaur_low);
  retired.centaur_high = std::move(p.centaur_high);
  retired.reverb_dry = std::move(p.reverb_dry);
  retired.nam_buffers = std::move(p.nam_buffers);

  c.tone.set_sample_rate(fs);
  c.comp.reset(fs);
  c.centaur.reset(fs);
  c.nam.set_sample_rate(fs);
  c.cab.sample_rate = fs;
  if (p.has_cab) retired.cab = c.cab.install(std::move(p.cab));
  else c.cab.reset();
  c.chorus.reset(fs);
  c.delay.reset(fs);
  c.reverb.reset(fs);
  // The plan was built from an earlier copy of the source, so its reverb is installed only if the
  // slot is still in impulse mode and has an engine to take it.
  if (p.reverb && c.reverb.mode == ReverbMode::Ir && c.reverb.ir) {
    c.reverb.ir->install(std::move(*p.reverb), retired.reverb);
  }
  c.eq.set_sample_rate(fs);
  c.ott.set_sample_rate(fs);
  c.inflamer.set_sample_rate(fs);
  c.limiter.set_sample_rate(fs);
  c.spectrum_pre.set_sample_rate(fs);
  c.spectrum_post.set_sample_rate(fs);
  retired.lufs = std::move(c.lufs);
  c.lufs = std::move(p.lufs);
  double x = std::round(0.01 * fs);
  std::size_t X = x >= 1.0 ? static_cast<std::size_t>(x) : 1;
  c.ott_mix_step = 1.0f / static_cast<float>(X);
  retired.ott_dry = std::move(c.ott_dry);
  c.ott_dry = std::move(p.ott_dry);
  c.ott_mix = c.bypass[kOtt] ? 0.0f : 1.0f;

  for (auto& mt : c.meter) mt.set_sample_rate(fs);
  c.calib_glide_length = sat_u32(500.0 * fs * 0.001);
  c.capture_glide_length = sat_u32(0.1 * fs);
  const std::uint32_t len = ramp_length_for(fs);
  for (std::size_t m = 0; m < kModules; ++m) {
    for (auto* r : {&c.in_ramp[m], &c.out_ramp[m]}) r->length = len;
    c.in_ramp[m].target = c.in_gain[m];
    c.out_ramp[m].target = c.out_gain[m];
    c.in_ramp[m].rest();
    c.out_ramp[m].rest();
    // Drops a running glide as well; the output gain stays at the value its last block reached.
    c.capture[m].clear();
    c.peak_hold[m] = 0.0f;
    c.level[m].set(fs);
  }
}

void chain_set_sample_rate(FxChain& c, float rate, std::size_t max_frames) {
  Retired retired;
  std::uint64_t gen = 0;
  // The new generation number is taken before planning, so the reverb built below carries it.
  if (c.reverb_source && c.reverb.ir) gen = ++c.reverb.ir->generation_counter;
  float len = c.reverb.ir ? c.reverb.ir->length_requested : 1.0f;
  // Taking the larger size means the default of 0 keeps the present block capacity.
  auto plan = chain_plan_rate(rate, std::max(max_frames, c.max_frames), c.cab_source, c.reverb_source, len, gen);
  chain_apply_rate(c, std::move(plan), retired);
}

void chain_reset_modules(FxChain& c, std::size_t first, std::size_t end) {
  for (std::size_t m = first; m < end && m < kModules; ++m) {
    c.peak_in[m] = c.peak_out[m] = 0.0f;
    c.level[m].set(c.sample_rate);
    // A lost peak becomes 1.0, which clip_compensate() still treats as too loud; a lost output
    // gain returns to unity.
    if (!std::isfinite(c.peak_hold[m])) c.peak_hold[m] = 1.0f;
    if (!std::isfinite(c.out_gain[m])) c.out_gain[m] = 1.0f;
    c.in_ramp[m].retarget(c.in_gain[m]);
    c.out_ramp[m].retarget(c.out_gain[m]);
    c.in_ramp[m].rest();
    c.out_ramp[m].rest();
    GainCapture& cap = c.capture[m];
    cap.armed = cap.gliding = 0;
    cap.glide_pos = 0;
    cap.in_energy = cap.out_energy = 0;
    cap.frames = 0;
    c.loudest[m].clear();
    c.meter[m].disarm();
  }
}

void chain_process_inserts(FxChain& c, float* block, std::size_t n) {
  in_pieces(c, block, n, [&](float* b, std::size_t k) { inserts_piece(c, b, k); });
}

void chain_process_master(FxChain& c, float* block, std::size_t n) {
  in_pieces(c, block, n, [&](float* b, std::size_t k) { master_piece(c, b, k); });
}

// Gliding counts too, because a glide advances only inside module_frame() and would stall if
// blocks stopped.
bool chain_needs_blocks(const FxChain& c) {
  for (std::size_t m = 0; m < kModules; ++m)
    if (c.meter[m].armed || c.capture[m].armed || c.capture[m].gliding) return true;
  return false;
}

void gain_capture_start(FxChain& c, std::size_t m) {
  if (m >= kModules) return;
  GainCapture& cap = c.capture[m];
  cap.armed = 1;
  cap.in_energy = cap.out_energy = 0;
  cap.frames = 0;
}

void gain_capture_cancel(FxChain& c, std::size_t m) {
  if (m >= kModules) return;
  GainCapture& cap = c.capture[m];
  cap.armed = 0;
  cap.in_energy = cap.out_energy = 0;
  cap.frames = 0;
}

void gain_capture_stop(FxChain& c, std::size_t m) {
  if (m >= kModules) return;
  GainCapture& cap = c.capture[m];
  if (m == kInflamer) {
    gain_capture_cancel(c, m);
    return;
  }
  if (cap.armed != 1) return;
  cap.armed = 0;
  // Near-silence on either side gives no usable ratio, so the present gain is kept.
  if (cap.frames == 0 || cap.in_energy < 1e-10 || cap.out_energy < 1e-10) return;
  double fr = static_cast<double>(cap.frames);
  // The output was measured before the output gain, so h is the complete gain that matches output
  // loudness to input, not a correction to the old one. An input RMS of 0.1 and an output RMS of
  // 0.4 give 0.25, about -12 dB.
  auto h = static_cast<float>(std::sqrt(cap.in_energy / fr) / std::sqrt(cap.out_energy / fr));
  if (!(h > 0.0f) || !std::isfinite(h)) return;
  cap.glide_from_db = 20.0f * std::log10(std::max(c.out_gain[m], 1e-6f));
  cap.glide_to_db = std::clamp(20.0f * std::log10(h), -24.0f, 24.0f);
  cap.glide_length = std::max<std::uint32_t>(c.capture_glide_length, 1);
  cap.glide_pos = 0;
  cap.gliding = 1;
}

void module_calibrate(FxChain& c, std::size_t m) {
  static constexpr bool kCalibratable[kModules] = {true, true, false, false, false, true,
                                                   true, true, true,  true,  false, false};
  // A bypassed module is refused because its frame does not run, so the armed meter would get no
  // blocks.
  if (m >= kModules || !kCalibratable[m] || c.bypass[m]) return;
  c.meter[m].arm();
}

void clip_compensate(FxChain& c, std::size_t m) {
  if (m >= kModules) return;
  float p = c.peak_hold[m];
  if (p > 1e-6f && m != kInflamer) {
    // The 0.5 dB margin makes peaks above about 0.944 count as over. A peak of 2.0 at unity gain
    // is 6.02 + 0.5 = 6.52 dB over, and with 1 dB more taken off the gain becomes -7.52 dB, about
    // 0.42.
    float over = 20.0f * std::log10(p) + 0.5f;
    if (over > 0.0f) {
      float cur = c.out_gain[m] > 1e-6f ? 20.0f * std::log10(c.out_gain[m]) : -24.0f;
      c.out_gain[m] = std::pow(10.0f, std::clamp(cur - over - 1.0f, -24.0f, 24.0f) / 20.0f);
    }
  }
  c.peak_hold[m] = 0.0f;
}

void set_bypass(FxChain& c, std::size_t m, bool bypassed) {
  if (m >= kModules) return;
  const bool was = c.bypass[m];
  c.bypass[m] = bypassed;
  if (bypassed) {
    c.meter[m].disarm();
    GainCapture& cap = c.capture[m];
    // An interrupted glide is completed at once, so the module comes back with the gain it was
    // heading for.
    if (m != kInflamer && cap.gliding == 1) {
      float limit = m == kLimiter ? 1.0f : kMaxOutGain;
      float g = std::pow(10.0f, cap.glide_to_db / 20.0f);
      c.out_gain[m] = std::isnan(g) ? limit : std::min(g, limit);
    }
    // Leaving bypass resets the delay and reverb, so tails from before the bypass are not heard.
    // Enabling a module that is already active resets nothing.
    cap.clear();
  } else if (was) {
    if (m == kDelay) c.delay.reset(c.sample_rate);
    if (m == kReverb) c.reverb.reset(c.sample_rate);
  }
  // Until the master stage has run there is no audio to crossfade, so the mix is set straight to
  // its end value.
  if (m == kOtt && c.master_not_run) c.ott_mix = bypassed ? 0.0f : 1.0f;
}

}  // namespace velmora::fx
