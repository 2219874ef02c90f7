// The block renderer: buffers, the idle shortcut, the pre-passes (end synchronisation, ensemble
// spread), the frame loop over sample and synth voices, retirement, the synth effect chains with
// their tails, the bus-1 reverb and the release tails. Runs on the audio thread under the voice
// manager's lock; allocates and frees nothing in the steady state and takes no other lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "note_expression/expression.hpp"
#include "voice_manager/voice_internal.hpp"

namespace velmora::voice_manager {

using sample_loader::loading::CrossfadeShape;
using sample_loader::loading::DecodedSample;
using sample_loader::loading::SampleData;

namespace {

float read_channel(const SampleData& d, double pos) {
  const std::size_t n = d.size();
  const std::size_t i = pos > 0.0 ? static_cast<std::size_t>(pos) : 0;
  if (n < 1 || i + 1 >= n) return 0.0f;
  const auto t = static_cast<float>(pos - std::trunc(pos));
  float xm, x0, x1, x2;
  if (d.kind == SampleData::Kind::F32) {
    const float* p = d.f32.data();
    x0 = p[i];
    x1 = p[i + 1];
    xm = i == 0 ? p[0] : p[i - 1];
    x2 = i + 2 < n ? p[i + 2] : p[i + 1];
  } else {
    const std::int16_t* p = d.i16.data();
    x0 = p[i];
    x1 = p[i + 1];
    xm = i == 0 ? p[0] : p[i - 1];
    x2 = i + 2 < n ? p[i + 2] : p[i + 1];
  }
  float y = x0 + t * (0.5f * x1 - 0.5f * xm) + t * t * (xm - 2.5f * x0 + 2.0f * x1 - 0.5f * x2) +
            t * t * t * (1.5f * x0 - 0.5f * xm - 1.5f * x1 + 0.5f * x2);
  if (d.kind == SampleData::Kind::I16) y *= d.scale;
  return y;
}

void dip_process(DipBank& bank, float& L, float& R) {
  double sl = 0.0, sr = 0.0;
  const double xl = L, xr = R;
  for (std::size_t k = 0; k < bank.count; ++k) {
    DipSection& s = bank.sections[k];
    if (!(s.mix < 1.0)) continue;
    const double yl = s.b0 * xl + s.l1;
    s.l1 = s.l2 - s.a1 * yl;
    s.l2 = s.b2 * xl - s.a2 * yl;
    const double yr = s.b0 * xr + s.r1;
    s.r1 = s.r2 - s.a1 * yr;
    s.r2 = s.b2 * xr - s.a2 * yr;
    sl += yl * (1.0 - s.mix);
    sr += yr * (1.0 - s.mix);
  }
  L = static_cast<float>(xl - sl);
  R = static_cast<float>(xr - sr);
}

void apply_loop_filters(LoopToneFilter& tf, DipBank& dips, float& L, float& R) {
  if (tf.active) {
    const auto [l, r] = voice_lowpass_tick(tf.eq, L, R);
    L = l;
    R = r;
  }
  if (dips.active && dips.count > 0) dip_process(dips, L, R);
}

void rebuild_loop_filters(LoopProcessing& lp, float rate) {
  const std::uint32_t n = lp.loop_passes;
  lp.prev_tone_filter = lp.tone_filter;
  lp.prev_tone_filter.running = lp.lpf_record_present;
  lp.prev_dips = lp.dips;
  lp.tone_filter.active = false;
  lp.dips.active = false;
  std::uint8_t stages = 0;
  float fc = 0.0f;
  if (lp.loop_lpf_enabled) {
    stages = static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 8));
    fc = lp.loop_lpf_hz * std::sqrt(static_cast<float>(stages) / static_cast<float>(n));
    const float fmax = std::max(0.45f * rate, 1.0f);
    fc = std::isfinite(fc) ? std::min(fc, fmax) : fmax;
    fc = std::max(fc, 0.0f);
    float c = 1.0f;
    if (rate > 0.0f && fc > 0.0f) {
      c = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * fc / rate);
      c = std::isfinite(c) ? std::clamp(c, 0.0f, 1.0f) : 1.0f;
    }
    lp.tone_filter.active = true;
    lp.tone_filter.eq = VoiceLowpass{};
    lp.tone_filter.eq.stages = stages;
    lp.tone_filter.eq.k = c;
  }
  lp.lpf_record_present = true;
  lp.lpf_record_stages = stages;
  lp.lpf_record_hz = fc;
  if (lp.dip_count > 0) {
    const std::uint8_t count = std::min<std::uint8_t>(lp.dip_count, 6);
    for (std::size_t i = 0; i < count; ++i) {
      DipSection s{};
      const double f = lp.dip_hz[i];
      if (rate > 0.0f && lp.dip_width_hz > 0.0f && f > 0.0 && f < rate / 2.0) {
        const double w = 2.0 * std::numbers::pi * f / rate;
        const double Q = f / lp.dip_width_hz;
        const double alpha = std::sin(w) / (2.0 * Q);
        if (1.0 + alpha > 0.0) {
          s.b0 = alpha / (1.0 + alpha);
          s.b2 = -s.b0;
          s.a1 = -2.0 * std::cos(w) / (1.0 + alpha);
          s.a2 = (1.0 - alpha) / (1.0 + alpha);
          if (!std::isfinite(s.b0) || !std::isfinite(s.a1) || !std::isfinite(s.a2)) s.b0 = s.b2 = s.a1 = s.a2 = 0.0;
        }
      }
      const double D = lp.dip_depth_db[i];
      s.mix = 1.0;
      if (D > 0.0) {
        const double m = std::pow(10.0, -std::min(D * n, 60.0) / 20.0);
        s.mix = std::isfinite(m) ? std::clamp(m, 0.0, 1.0) : 1.0;
      }
      lp.dips.sections[i] = s;
    }
    lp.dips.active = true;
    lp.dips.count = count;
  }
}

bool sample_voice_finished(const VoiceSlot& v) {
  const DecodedSample& s = *v.sample;
  const bool fade_done = v.fade_out.active && v.fade_out.remaining <= 0.0f;
  if (!s.loop_start || v.loop_released) return v.position >= static_cast<double>(s.length()) || fade_done;
  return fade_done;
}

bool synth_voice_finished(const VoiceSlot& v) {
  return !v.synth.active || v.synth.amp_env.stage == synth::AdsrStage::Off;
}

bool synth_held(const VoiceSlot& v) {
  const auto st = v.synth.amp_env.stage;
  return v.synth.active && (st == synth::AdsrStage::Attack || st == synth::AdsrStage::Decay || st == synth::AdsrStage::Sustain);
}

std::size_t bus_index(std::uint8_t bus) { return bus > 2 ? 2 : bus; }

void clear_chain_meters(synth::SynthFxChain& chain) {
  if (!chain.publish_meters) return;
  if (std::none_of(chain.meters.begin(), chain.meters.end(), [](float x) { return x != 0.0f; })) return;
  chain.meters.fill(0.0f);
  chain.held_peak = 0.0f;
  (chain.meter_sink ? *chain.meter_sink : synth::synth_meters()).zero();
}

void smooth_bass_level(VoiceManager& vm) {
  float& level = vm.bass_synth_level;
  const float target = vm.bass_synth_level_target;
  if (level == target) return;
  if (std::fabs(target - level) <= (std::fabs(level) + 1.0f) * 0.0002f) {
    level = target;
  } else {
    level += (target - level) * vm.level_smoothing_coef;
  }
}

bool chain_modulated(const VoiceManager& vm) {
  return (vm.synth_fx_chains[0] && vm.synth_fx_chains[0]->expression.active) ||
         (vm.synth_fx_chains[1] && vm.synth_fx_chains[1]->expression.active);
}

// ---- pre-passes ----

std::int64_t ns_between(core::Instant later, core::Instant earlier) {
  const auto d = (later - earlier).count();
  return d > 0 ? d : 0;
}

void end_sync_pass(VoiceManager& vm) {
  bool trigger = false;
  for (const auto& v : vm.voice_slots) {
    if (v.is_sample() && !v.rendered && !v.held_back && v.end_sync && !v.sample->loop_start) {
      trigger = true;
      break;
    }
  }
  if (!trigger) return;
  auto& one = vm.scratch_one_shots;
  auto& sched = vm.scratch_scheduled;
  auto& handled = vm.scratch_handled;
  auto& trim = vm.scratch_trim;
  one.clear();
  sched.clear();
  handled.clear();
  trim.clear();
  for (std::size_t i = 0; i < vm.voice_slots.size(); ++i) {
    const VoiceSlot& v = vm.voice_slots[i];
    if (!v.is_sample() || v.held_back || !v.end_sync || v.fade_out.active || v.sample->loop_start) continue;
    if (v.kind == kSampleVoice) {
      if (one.size() < one.capacity()) {
        one.push_back({v.started_at, i, static_cast<float>(v.sample->length()) / v.rate_ratio, v.rate_ratio,
                       v.tone_value(), v.pair_partner});
      }
    } else if (sched.size() < sched.capacity()) {
      sched.push_back({v.started_at, v.stop_at, v.rate_ratio, v.tone_value()});
    }
  }
  handled.resize(std::min(one.size(), handled.capacity()), 0);
  if (!sched.empty()) {
    for (std::size_t k = 0; k < one.size() && k < handled.size(); ++k) {
      const auto& X = one[k];
      if (!X.partner) continue;
      std::optional<std::size_t> pick;
      for (std::size_t j = 0; j < sched.size(); ++j) {
        const auto& Y = sched[j];
        if (!(Y.tone == *X.partner)) continue;
        const auto diff = X.started_at > Y.started_at ? X.started_at - Y.started_at : Y.started_at - X.started_at;
        if (diff.count() > 150'000'000) continue;
        if (!pick || Y.started_at >= sched[*pick].started_at) pick = j;
      }
      if (!pick) continue;
      const auto& Y = sched[*pick];
      const double remaining = Y.stop_at / Y.rate_ratio / vm.output_rate -
                               static_cast<double>(ns_between(X.started_at, Y.started_at)) / 1e9;
      VoiceSlot& xs = vm.voice_slots[X.slot];
      if (remaining > 0.0 && xs.is_sample()) {
        xs.kind = kScheduledStop;
        xs.stop_at = static_cast<double>(X.rate_ratio) * remaining * vm.output_rate;
        handled[k] = 1;
      }
    }
  }
  std::size_t left = 0;
  core::Instant latest{std::numeric_limits<std::int64_t>::min()};
  for (std::size_t k = 0; k < one.size(); ++k) {
    if (k < handled.size() && handled[k]) continue;
    ++left;
    latest = std::max(latest, one[k].started_at);
  }
  if (left < 2) return;
  float D = std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < one.size(); ++k) {
    if ((k < handled.size() && handled[k]) || ns_between(latest, one[k].started_at) > 100'000'000) continue;
    if (trim.size() < trim.capacity()) trim.push_back(k);
    D = std::min(D, one[k].duration);
  }
  if (trim.size() < 2) return;
  for (std::size_t k : trim) {
    VoiceSlot& v = vm.voice_slots[one[k].slot];
    if (!v.is_sample()) continue;
    v.kind = kScheduledStop;
    v.stop_at = static_cast<double>(v.rate_ratio) * D;
  }
}

bool ensemble_tone(std::uint16_t variant) {
  using tone::ToneVariant;
  const auto v = static_cast<ToneVariant>(variant);
  return v == ToneVariant::Solfege || v == ToneVariant::HornsLo || v == ToneVariant::HornsHi ||
         v == ToneVariant::StringQuartetLo || v == ToneVariant::StringQuartetHi;
}

void ensemble_pass(VoiceManager& vm) {
  auto& list = vm.scratch_ensemble;
  auto& group = vm.scratch_group;
  list.clear();
  group.clear();
  for (std::size_t i = 0; i < vm.voice_slots.size(); ++i) {
    const VoiceSlot& v = vm.voice_slots[i];
    if (v.kind == kFree || v.rendered || v.held_back || !ensemble_tone(v.tone)) continue;
    if (list.size() < list.capacity()) list.push_back({v.started_at, i, v.note});
  }
  if (list.size() < 2) return;
  core::Instant latest = list.front().started_at;
  for (const auto& e : list) latest = std::max(latest, e.started_at);
  for (const auto& e : list) {
    if (ns_between(latest, e.started_at) <= 30'000'000) group.push_back(e);
  }
  if (group.size() < 2) return;
  // Stable insertion sort: in place, so the audio thread allocates nothing (std::stable_sort
  // takes a temporary buffer).
  for (std::size_t i = 1; i < group.size(); ++i) {
    for (std::size_t j = i; j > 0 && group[j].note < group[j - 1].note; --j) std::swap(group[j], group[j - 1]);
  }
  const std::size_t n = group.size();
  const bool octave = group[1].note == group[0].note + 12;
  for (std::size_t j = 0; j < n; ++j) {
    float pan = 0.0f;
    if (j == 0) {
      pan = octave ? 0.0f : -0.1f;
    } else if (j == 1) {
      pan = octave ? -0.1f : -0.5f;
    } else if (j == 2 && octave) {
      pan = -0.5f;
    } else if (j == n - 1) {
      pan = 0.1f;
    } else if (j == n - 2) {
      pan = 0.5f;
    }
    VoiceSlot& v = vm.voice_slots[group[j].slot];
    if (v.is_sample()) v.pan = pan;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::array<float, 2> read_sample_frame(const DecodedSample& s, double position) {
  const float l = read_channel(s.left, position);
  const float r = s.right.empty() ? l : read_channel(s.right, position);
  return {l, r};
}

namespace {

/// What one sample voice's frames need of its sample, resolved once per block.
struct FrameContext {
  const DecodedSample* s = nullptr;
  const float* left = nullptr;   ///< F32 data, or null for 16-bit data
  const float* right = nullptr;  ///< null: mono (right = left)
  std::size_t n = 0;             ///< frames of the left channel
  double length = 0.0;
  bool has_loop_start = false;
  bool has_both_loop_points = false;
  double loop_start = 0.0, loop_end = 0.0;
  double xf = 0.0;
  bool has_crossfade = false;
  bool linear = false;
};

FrameContext make_context(const DecodedSample& s, float output_rate) {
  FrameContext c;
  c.s = &s;
  c.n = s.left.size();
  c.length = static_cast<double>(c.n);
  if (s.left.kind == SampleData::Kind::F32) {
    c.left = s.left.f32.data();
    if (s.right.empty()) {
      c.right = nullptr;
    } else if (s.right.kind == SampleData::Kind::F32 && s.right.size() == c.n) {
      c.right = s.right.f32.data();
    } else {
      c.left = nullptr;  // unusual layout: the generic reader
    }
  }
  c.has_loop_start = s.loop_start.has_value();
  c.has_both_loop_points = s.loop_start && s.loop_end;
  c.loop_start = s.loop_start.value_or(0);
  c.loop_end = s.loop_end.value_or(0);
  if (s.loop_end) {
    c.xf = s.loop_crossfade ? static_cast<double>(*s.loop_crossfade) : static_cast<double>(output_rate) * 0.001;
    c.xf = std::min(c.xf, std::max(c.length - c.loop_end - 4.0, 0.0));
  }
  c.has_crossfade = s.loop_crossfade.has_value();
  c.linear = s.loop_crossfade_shape == CrossfadeShape::Linear;
  return c;
}

// Everything below runs inside the block renderer, which is built twice (baseline x86-64 and
// AVX2, picked at run time); always inlining pulls each helper into both builds.
#define VELMORA_RENDER_INLINE inline __attribute__((always_inline))

VELMORA_RENDER_INLINE float cubic(float xm, float x0, float x1, float x2, float t) {
  return x0 + t * (0.5f * x1 - 0.5f * xm) + t * t * (xm - 2.5f * x0 + 2.0f * x1 - 0.5f * x2) +
         t * t * t * (1.5f * x0 - 0.5f * xm - 1.5f * x1 + 0.5f * x2);
}

VELMORA_RENDER_INLINE std::array<float, 2> read_frame(const FrameContext& c, double pos) {
  if (!c.left) return read_sample_frame(*c.s, pos);
  const std::size_t i = pos > 0.0 ? static_cast<std::size_t>(pos) : 0;
  if (c.n < 1 || i + 1 >= c.n) return {0.0f, 0.0f};
  const auto t = static_cast<float>(pos >= 0.0 ? pos - static_cast<double>(i) : pos - std::trunc(pos));
  const std::size_t im = i == 0 ? 0 : i - 1;
  const std::size_t i2 = i + 2 < c.n ? i + 2 : i + 1;
  const float* d = c.left;
  const float l = cubic(d[im], d[i], d[i + 1], d[i2], t);
  if (!c.right) return {l, l};
  d = c.right;
  return {l, cubic(d[im], d[i], d[i + 1], d[i2], t)};
}

/// The Catmull-Rom polynomial as four weights of the taps x[-1], x[0], x[1], x[2] (the form the
/// steady stretches use, so both channels share one set of weights).
VELMORA_RENDER_INLINE float weighted_taps(float t, const float* x) {
  const float t2 = t * t, t3 = t2 * t;
  const float wm = -0.5f * t + t2 - 0.5f * t3;
  const float w0 = 1.0f - 2.5f * t2 + 1.5f * t3;
  const float w1 = 0.5f * t + 2.0f * t2 - 1.5f * t3;
  const float w2 = -0.5f * t2 + 0.5f * t3;
  return wm * x[0] + w0 * x[1] + w1 * x[2] + w2 * x[3];
}

/// One steady frame read at any position (edges of the data, 16-bit data).
VELMORA_RENDER_INLINE void steady_frame(const FrameContext& c, double pos, float& L, float& R) {
  if (!c.left) {
    const auto lr = read_frame(c, pos);
    L = lr[0];
    R = lr[1];
    return;
  }
  const float* dl = c.left;
  const float* dr = c.right ? c.right : c.left;
  const std::size_t j = pos > 0.0 ? static_cast<std::size_t>(pos) : 0;
  // For non-negative positions trunc(pos) is the index itself.
  const auto t = static_cast<float>(pos >= 0.0 ? pos - static_cast<double>(j) : pos - std::trunc(pos));
  float xl[4] = {0.0f, 0.0f, 0.0f, 0.0f}, xr[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (j >= 1 && j + 2 < c.n) {
    std::memcpy(xl, dl + (j - 1), sizeof xl);
    std::memcpy(xr, dr + (j - 1), sizeof xr);
  } else if (c.n >= 1 && j + 1 < c.n) {
    const std::size_t jm = j == 0 ? 0 : j - 1;
    const std::size_t j2 = j + 2 < c.n ? j + 2 : j + 1;
    xl[0] = dl[jm];
    xl[1] = dl[j];
    xl[2] = dl[j + 1];
    xl[3] = dl[j2];
    xr[0] = dr[jm];
    xr[1] = dr[j];
    xr[2] = dr[j + 1];
    xr[3] = dr[j2];
  }
  L = weighted_taps(t, xl);
  R = weighted_taps(t, xr);
}

/// Largest c in [0, cap] with pos + c * rate < bound, for positions that step exactly (below);
/// -1 when pos itself is not below the bound.
VELMORA_RENDER_INLINE std::ptrdiff_t steps_below(double pos, double rate, double bound, std::size_t cap) {
  if (!(pos < bound)) return -1;
  const double est = std::floor(std::min((bound - pos) / rate, static_cast<double>(cap)));
  auto c = static_cast<std::ptrdiff_t>(std::max(est, 0.0));
  const auto top = static_cast<std::ptrdiff_t>(cap);
  while (c > 0 && pos + static_cast<double>(c) * rate >= bound) --c;
  while (c < top && pos + static_cast<double>(c + 1) * rate < bound) ++c;
  return c;
}

/// How many of the next `room` steady frames can be read as one run: every position of the run
/// is pos + q * rate (q = 0, 1, ...), all four taps lie inside the data, and no frame reaches
/// `event`. The run form computes the positions from pos and q instead of adding the rate frame
/// by frame; the two agree exactly when pos and rate are whole multiples of 2^-30 and the
/// positions stay below 2^23 (every sum then fits the 53-bit mantissa), which holds for integer
/// start positions, rates of at least 2^-7 and samples up to 2^23 frames. Other cases return 0
/// and go frame by frame.
VELMORA_RENDER_INLINE std::size_t steady_run_length(const FrameContext& c, double pos, double rate, double event,
                                                    std::size_t room) {
  constexpr double kGrid = 1073741824.0;  // 2^30
  constexpr double kLimit = 8388608.0;    // 2^23
  if (!c.left || room == 0 || !(rate > 0.0) || !(pos >= 1.0)) return 0;
  const double a = pos * kGrid, b = rate * kGrid;
  if (a != std::floor(a) || b != std::floor(b)) return 0;
  const std::ptrdiff_t before_event = steps_below(pos, rate, std::min(event, kLimit), room);
  // Frame q reads up to index floor(pos_q) + 2, which must be below n: pos_q < n - 2.
  const std::ptrdiff_t inside = steps_below(pos, rate, static_cast<double>(c.n) - 2.0, room - 1);
  if (before_event <= 0 || inside < 0) return 0;
  return static_cast<std::size_t>(std::min(before_event, inside + 1));
}

/// Frames q = first .. count - 1 of a steady run at any rate: frame q reads at pos + q * rate
/// (see `steady_run_length`), four frames at a time. `dr` null: mono (right = left).
VELMORA_RENDER_INLINE void general_run_from(const float* dl, const float* dr, double pos, double rate,
                                            std::size_t first, std::size_t count, float* xl, float* xr) {
  std::size_t q = first;
#if defined(__SSE2__)
  const __m128d P = _mm_set1_pd(pos), Rv = _mm_set1_pd(rate);
  const __m128 half = _mm_set1_ps(0.5f), mhalf = _mm_set1_ps(-0.5f), one = _mm_set1_ps(1.0f),
               two = _mm_set1_ps(2.0f), c25 = _mm_set1_ps(2.5f), c15 = _mm_set1_ps(1.5f);
  alignas(16) std::int32_t js[4];
  for (; q + 4 <= count; q += 4) {
    const double qd = static_cast<double>(q);
    const __m128d p01 = _mm_add_pd(P, _mm_mul_pd(_mm_set_pd(qd + 1.0, qd), Rv));
    const __m128d p23 = _mm_add_pd(P, _mm_mul_pd(_mm_set_pd(qd + 3.0, qd + 2.0), Rv));
    // Positions are positive here, so truncation is the floor.
    const __m128i j01 = _mm_cvttpd_epi32(p01), j23 = _mm_cvttpd_epi32(p23);
    const __m128 t = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(p01, _mm_cvtepi32_pd(j01))),
                                   _mm_cvtpd_ps(_mm_sub_pd(p23, _mm_cvtepi32_pd(j23))));
    _mm_store_si128(reinterpret_cast<__m128i*>(js), _mm_unpacklo_epi64(j01, j23));
    const __m128 t2 = _mm_mul_ps(t, t), t3 = _mm_mul_ps(t2, t);
    const __m128 wm = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(mhalf, t), t2), _mm_mul_ps(half, t3));
    const __m128 w0 = _mm_add_ps(_mm_sub_ps(one, _mm_mul_ps(c25, t2)), _mm_mul_ps(c15, t3));
    const __m128 w1 = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(half, t), _mm_mul_ps(two, t2)), _mm_mul_ps(c15, t3));
    const __m128 w2 = _mm_add_ps(_mm_mul_ps(mhalf, t2), _mm_mul_ps(half, t3));
    const auto channel = [&](const float* d, float* x) {
      __m128 a0 = _mm_loadu_ps(d + js[0] - 1), a1 = _mm_loadu_ps(d + js[1] - 1);
      __m128 a2 = _mm_loadu_ps(d + js[2] - 1), a3 = _mm_loadu_ps(d + js[3] - 1);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);  // a0 = x[-1] of the four frames, a1 = x[0], ...
      const __m128 y = _mm_add_ps(
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(wm, a0), _mm_mul_ps(w0, a1)), _mm_mul_ps(w1, a2)), _mm_mul_ps(w2, a3));
      _mm_storeu_ps(x + q, y);
    };
    channel(dl, xl);
    if (dr) {
      channel(dr, xr);
    } else {
      std::memcpy(xr + q, xl + q, 4 * sizeof(float));
    }
  }
#endif
  const float* dR = dr ? dr : dl;
  for (; q < count; ++q) {
    const double p = pos + static_cast<double>(q) * rate;
    const auto j = static_cast<std::size_t>(p);
    const auto t = static_cast<float>(p - static_cast<double>(j));
    xl[q] = weighted_taps(t, dl + (j - 1));
    xr[q] = weighted_taps(t, dR + (j - 1));
  }
}

/// The general steady read of `count` frames from frame 0 (rates other than 1).
using GeneralRun = void (*)(const float* dl, const float* dr, double pos, double rate, std::size_t count, float* xl,
                            float* xr);

void general_run_baseline(const float* dl, const float* dr, double pos, double rate, std::size_t count, float* xl,
                          float* xr) {
  general_run_from(dl, dr, pos, rate, 0, count, xl, xr);
}

#if defined(__x86_64__)
/// Eight frames of one channel: the taps of frame k and of frame k + 4 share a register, one in
/// each 128-bit half, so the in-half transpose yields one tap of all eight frames per register;
/// then the weighted sum in the order of `weighted_taps`.
__attribute__((target("avx2"), always_inline)) inline void interpolate8_avx2(const float* d, const std::int64_t* js,
                                                                            __m256 wm, __m256 w0, __m256 w1, __m256 w2,
                                                                            float* x) {
  // js holds byte offsets: the taps of frame k start one value before d + js[k] bytes.
  const char* b = reinterpret_cast<const char*>(d);
  const auto at = [b](std::int64_t o) {
    return reinterpret_cast<const float*>(b + (o - static_cast<std::int64_t>(sizeof(float))));
  };
  const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(js[0]))), _mm_loadu_ps(at(js[4])), 1);
  const __m256 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(js[1]))), _mm_loadu_ps(at(js[5])), 1);
  const __m256 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(js[2]))), _mm_loadu_ps(at(js[6])), 1);
  const __m256 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(js[3]))), _mm_loadu_ps(at(js[7])), 1);
  const __m256 u0 = _mm256_unpacklo_ps(r0, r1), u1 = _mm256_unpacklo_ps(r2, r3);
  const __m256 u2 = _mm256_unpackhi_ps(r0, r1), u3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 a0 = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0));  // x[-1] of the eight frames
  const __m256 a1 = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2));  // x[0]
  const __m256 a2 = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(1, 0, 1, 0));  // x[1]
  const __m256 a3 = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(3, 2, 3, 2));  // x[2]
  const __m256 y = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wm, a0), _mm256_mul_ps(w0, a1)), _mm256_mul_ps(w1, a2)),
      _mm256_mul_ps(w2, a3));
  _mm256_storeu_ps(x, y);
}

/// The weighted sum of four taps of eight frames, in the order of `weighted_taps`.
__attribute__((target("avx2"), always_inline)) inline __m256 weigh8_avx2(__m256 wm, __m256 w0, __m256 w1, __m256 w2,
                                                                       __m256 a0, __m256 a1, __m256 a2, __m256 a3) {
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wm, a0), _mm256_mul_ps(w0, a1)), _mm256_mul_ps(w1, a2)),
      _mm256_mul_ps(w2, a3));
}

/// `general_run_avx2` for mono (`Stereo` false: dr unused, right = left) or stereo data.
template <bool Stereo>
__attribute__((target("avx2"), always_inline)) inline void general_run_avx2_for(const float* dl, const float* dr,
                                                                              double pos, double rate,
                                                                              std::size_t count, float* xl,
                                                                              float* xr) {
  std::size_t q = 0;
  const __m256d P = _mm256_set1_pd(pos), Rv = _mm256_set1_pd(rate), step = _mm256_set1_pd(8.0 * rate);
  const __m256 half = _mm256_set1_ps(0.5f), mhalf = _mm256_set1_ps(-0.5f), one = _mm256_set1_ps(1.0f),
               two = _mm256_set1_ps(2.0f), c25 = _mm256_set1_ps(2.5f), c15 = _mm256_set1_ps(1.5f);
  // A run's positions and rate lie on a grid fine enough that every pos + q * rate is exact
  // (see `steady_run_length`), so stepping the positions by 8 * rate gives the same values.
  __m256d pa = _mm256_add_pd(P, _mm256_mul_pd(_mm256_setr_pd(0.0, 1.0, 2.0, 3.0), Rv));
  __m256d pb = _mm256_add_pd(P, _mm256_mul_pd(_mm256_setr_pd(4.0, 5.0, 6.0, 7.0), Rv));
  alignas(32) std::int64_t js[8];
  for (; q + 8 <= count; q += 8, pa = _mm256_add_pd(pa, step), pb = _mm256_add_pd(pb, step)) {
    // Positions are positive here, so truncation is the floor.
    const __m128i ja = _mm256_cvttpd_epi32(pa), jb = _mm256_cvttpd_epi32(pb);
    const __m256 t = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(pb, _mm256_cvtepi32_pd(jb))),
                                     _mm256_cvtpd_ps(_mm256_sub_pd(pa, _mm256_cvtepi32_pd(ja))));
    const __m256 t2 = _mm256_mul_ps(t, t), t3 = _mm256_mul_ps(t2, t);
    const __m256 wm = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(mhalf, t), t2), _mm256_mul_ps(half, t3));
    const __m256 w0 = _mm256_add_ps(_mm256_sub_ps(one, _mm256_mul_ps(c25, t2)), _mm256_mul_ps(c15, t3));
    const __m256 w1 =
        _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(half, t), _mm256_mul_ps(two, t2)), _mm256_mul_ps(c15, t3));
    const __m256 w2 = _mm256_add_ps(_mm256_mul_ps(mhalf, t2), _mm256_mul_ps(half, t3));
    // The positions step exactly by the rate, so each frame's index exceeds the one before by
    // the rate's whole part or one more; the last index seven above the first therefore means
    // the eight indices follow one another (always so for rates near 1 but where a step is
    // skipped or repeated). Then tap k of the eight frames is one unaligned load of eight
    // values, with no transpose.
    const int j0 = _mm_cvtsi128_si32(ja);
    if (_mm_extract_epi32(jb, 3) - j0 == 7) {
      const float* a = dl + (j0 - 1);
      const __m256 yl = weigh8_avx2(wm, w0, w1, w2, _mm256_loadu_ps(a), _mm256_loadu_ps(a + 1),
                                    _mm256_loadu_ps(a + 2), _mm256_loadu_ps(a + 3));
      _mm256_storeu_ps(xl + q, yl);
      if constexpr (Stereo) {
        const float* b = dr + (j0 - 1);
        _mm256_storeu_ps(xr + q, weigh8_avx2(wm, w0, w1, w2, _mm256_loadu_ps(b), _mm256_loadu_ps(b + 1),
                                             _mm256_loadu_ps(b + 2), _mm256_loadu_ps(b + 3)));
      } else {
        _mm256_storeu_ps(xr + q, yl);
      }
      continue;
    }
    // The indices as 64-bit byte offsets, made in registers and stored once, so each tap load
    // takes its offset straight into an address.
    _mm256_store_si256(reinterpret_cast<__m256i*>(js), _mm256_slli_epi64(_mm256_cvtepi32_epi64(ja), 2));
    _mm256_store_si256(reinterpret_cast<__m256i*>(js + 4), _mm256_slli_epi64(_mm256_cvtepi32_epi64(jb), 2));
    interpolate8_avx2(dl, js, wm, w0, w1, w2, xl + q);
    if constexpr (Stereo) {
      interpolate8_avx2(dr, js, wm, w0, w1, w2, xr + q);
    } else {
      std::memcpy(xr + q, xl + q, 8 * sizeof(float));
    }
  }
  general_run_from(dl, Stereo ? dr : nullptr, pos, rate, q, count, xl, xr);
}

/// `general_run_baseline` for processors with AVX2: eight frames at a time with the same
/// operations (positions in doubles, weights and taps in floats), so every value is identical.
/// Mono and stereo data take loops of their own, each with only the registers it needs.
__attribute__((target("avx2"))) void general_run_avx2(const float* dl, const float* dr, double pos, double rate,
                                                      std::size_t count, float* xl, float* xr) {
  if (dr) {
    general_run_avx2_for<true>(dl, dr, pos, rate, count, xl, xr);
  } else {
    general_run_avx2_for<false>(dl, nullptr, pos, rate, count, xl, xr);
  }
}
#endif

/// Reads `count` frames at positions pos + q * rate into xl / xr (see `steady_run_length`).
template <GeneralRun General>
VELMORA_RENDER_INLINE void steady_run(const FrameContext& c, double pos, double rate, std::size_t count, float* xl,
                                      float* xr) {
  const float* dl = c.left;
  const float* dr = c.right ? c.right : c.left;
  if (rate == 1.0) {
    // Every frame has the fraction of the first, so one set of weights runs along the data as a
    // four-tap filter.
    const auto j0 = static_cast<std::size_t>(pos);
    const auto t = static_cast<float>(pos - static_cast<double>(j0));
    const float t2 = t * t, t3 = t2 * t;
    const float wm = -0.5f * t + t2 - 0.5f * t3;
    const float w0 = 1.0f - 2.5f * t2 + 1.5f * t3;
    const float w1 = 0.5f * t + 2.0f * t2 - 1.5f * t3;
    const float w2 = -0.5f * t2 + 0.5f * t3;
    const auto fir = [&](const float* __restrict a, float* __restrict x) {
#pragma GCC ivdep
      for (std::size_t q = 0; q < count; ++q) x[q] = wm * a[q] + w0 * a[q + 1] + w1 * a[q + 2] + w2 * a[q + 3];
    };
    fir(dl + (j0 - 1), xl);
    if (c.right) {
      fir(dr + (j0 - 1), xr);
    } else {
      std::memcpy(xr, xl, count * sizeof(float));
    }
    return;
  }
  General(c.left, c.right, pos, rate, count, xl, xr);
}

/// The start of a full frame: reading, the loop filters and the loop seam (before the shelf).
VELMORA_RENDER_INLINE std::array<float, 2> frame_front(VoiceSlot& v, const FrameContext& c) {
  auto [L, R] = read_frame(c, v.position);
  LoopProcessing& lp = v.loop;
  if (lp.present && (lp.loop_lpf_enabled || lp.dip_count > 0) && lp.loop_passes > 0) {
    if (lp.prev_tone_filter.running && c.has_loop_start && v.position - c.loop_start >= c.xf) {
      lp.prev_tone_filter.running = false;
    }
    apply_loop_filters(lp.tone_filter, lp.dips, L, R);
  }
  if (v.has_wrapped && c.has_both_loop_points) {
    const double d = v.position - c.loop_start;
    const double q = v.position + (c.loop_end - c.loop_start);
    if (d >= 0.0 && d < c.xf && q + 4.0 < c.length) {
      auto [Lt, Rt] = read_frame(c, q);
      if (lp.present) {
        Lt *= lp.loop_tail_gain;
        Rt *= lp.loop_tail_gain;
        if (lp.prev_tone_filter.running) apply_loop_filters(lp.prev_tone_filter, lp.prev_dips, Lt, Rt);
      }
      const float t = static_cast<float>(d / c.xf);
      // The default seam joins a loop start with the material that followed the loop end: the
      // same sound, so the weights sum to one (square-root weights would lift a seamless loop by
      // up to 3 dB for a millisecond at every pass, a click of the player's own making).
      const CrossWeights w = cross_weights(t, c.has_crossfade && !c.linear);
      L = L * w.in + Lt * w.out;
      R = R * w.in + Rt * w.out;
    }
  }
  return {L, R};
}

/// Whether a frame sounds: `kCutOff` is silenced because the data ended before any end fade
/// finished (the case the diagnostics report), `kSilenced` because the end fade is done.
enum FrameEnd : std::uint8_t { kSounding = 0, kCutOff = 1, kSilenced = 2 };

/// The rest of a full frame that needs no sample values: the gain chain with its ramps, the
/// advance, the wrap with its per-pass loop processing, the scheduled stop and the end test.
/// Returns the frame's gain (before the pan).
VELMORA_RENDER_INLINE float frame_back(VoiceSlot& v, const FrameContext& c, float output_rate, FrameEnd& end) {
  LoopProcessing& lp = v.loop;
  float g = v.gain * c.s->gain;
  if (lp.present) g *= lp.loop_gain;
  if (v.fade_in.active && v.fade_in.remaining > 0.0f) {
    g *= fade_in_weight(v.fade_in);
    v.fade_in.remaining -= 1.0f;
  }
  if (v.fade_out.active && v.fade_out.remaining > 0.0f) {
    g *= fade_out_weight(v.fade_out);
    v.fade_out.remaining -= 1.0f;
  }
  if (v.boost.active && v.boost.remaining > 0.0f) {
    g *= 1.0f + v.boost.remaining / v.boost.total;
    v.boost.remaining -= 1.0f;
  }
  v.position += static_cast<double>(v.rate_ratio);
  if (!v.loop_released && c.has_both_loop_points && c.loop_end > c.loop_start && v.position >= c.loop_end) {
    v.position = c.loop_start + std::fmod(v.position - c.loop_end, c.loop_end - c.loop_start);
    v.has_wrapped = 1;
    if (lp.present) {
      if (lp.loop_passes != 0xFFFFFFFFu) ++lp.loop_passes;
      lp.loop_gain *= lp.loop_decay;
      if (lp.loop_lpf_enabled || lp.dip_count > 0) rebuild_loop_filters(lp, output_rate);
      if (lp.loop_gain <= 0.001f && !v.fade_out.active) {
        const float f = output_rate * 0.002f;
        v.fade_out = Ramp{true, f, f};
      }
    }
  }
  if (v.kind == kScheduledStop && v.position >= v.stop_at && !v.fade_out.active) {
    const float f = output_rate * 0.002f;
    v.fade_out = Ramp{true, f, f};
  }
  const bool ended = (!c.has_loop_start || v.loop_released) && v.position >= c.length;
  const bool faded = v.fade_out.active && v.fade_out.remaining <= 0.0f;
  end = faded ? kSilenced : (ended ? kCutOff : kSounding);
  return g;
}

/// The brightness shelf on one frame of both channels: transposed direct form II in 64 bits,
/// y = b0 x + s1; s1 = b1 x + s2 - a1 y; s2 = b2 x - a2 y (the sum b1 x + s2 first, which keeps
/// the recursive path short). The grouped form in `shelf_lanes` runs exactly these operations.
VELMORA_RENDER_INLINE void shelf_frame(const std::array<double, 5>& k, std::array<double, 4>& st, float& L, float& R) {
  const double xl = L, xr = R;
  const double yl = k[0] * xl + st[0];
  const double yr = k[0] * xr + st[2];
  st[0] = (k[1] * xl + st[1]) - k[3] * yl;
  st[2] = (k[1] * xr + st[3]) - k[3] * yr;
  st[1] = k[2] * xl - k[4] * yl;
  st[3] = k[2] * xr - k[4] * yr;
  L = static_cast<float>(yl);
  R = static_cast<float>(yr);
}

/// The end of a frame: gain and pan, the cut-off report, the tail capture. Returns false for a
/// silenced frame (L and R then hold the discarded values).
VELMORA_RENDER_INLINE bool frame_finish(VoiceSlot& v, float& L, float& R, float g, FrameEnd end, SampleEndSink* sink) {
  L *= g;
  R *= g;
  if (v.pan < 0.0f) R *= 1.0f + v.pan;
  if (v.pan > 0.0f) L *= 1.0f - v.pan;
  if (end != kSounding) {
    if (end == kCutOff && sink && std::max(std::fabs(L), std::fabs(R)) > 0.001f) {
      sink->try_send(SampleEndRecord{v.note, v.group, L, R, false});
    }
    return false;
  }
  if (v.tail_ring && !v.tail_ring->samples.empty()) {
    TailCapture& ring = *v.tail_ring;
    ring.samples[ring.write_position] = (L + R) * 0.5f;
    if (++ring.write_position >= ring.samples.size()) ring.write_position = 0;
    if (ring.filled < ring.samples.size()) ++ring.filled;
  }
  return true;
}

std::array<float, 2> sample_frame_step(VoiceSlot& v, const FrameContext& c, float output_rate, SampleEndSink* sink) {
  auto [L, R] = frame_front(v, c);
  if (v.shelf_enabled) shelf_frame(v.shelf_coefs, v.shelf_state, L, R);
  FrameEnd end = kSounding;
  const float g = frame_back(v, c, output_rate, end);
  if (!frame_finish(v, L, R, g, end, sink)) return {0.0f, 0.0f};
  return {L, R};
}

// ---- the grouped renderer ----
//
// Sample voices render in groups of up to four over sub-blocks of up to 128 frames, in three
// passes: each voice's frames up to the shelf (reading, loop filters, seam) together with each
// frame's gain and end state; the four voices' shelves side by side, so their recursions overlap
// instead of each waiting on its own multiply-add chain; then gain, pan, the bus sum and the tail
// capture voice by voice in slot order. Every value is computed with the same operations as
// `sample_frame_step`, and every bus sample is still summed over the voices in slot order.

constexpr std::size_t kSubBlock = 128;
constexpr std::size_t kLanes = 4;
/// Voices rendered together: two sets of shelf lanes, whose recursions run side by side.
constexpr std::size_t kGroup = 2 * kLanes;

typedef float v8f __attribute__((vector_size(32)));

/// One voice of a group over one sub-block.
struct alignas(32) Lane {
  float x[2][kSubBlock];  ///< left, right: before the shelf, then after it
  float g[kSubBlock];     ///< the frame's gain (before the pan)
  FrameEnd end[kSubBlock];
  bool all_sounding = true;
  /// Every frame has the gain `uniform_g`; `g` and `end` are then left unwritten (`end` is read
  /// only when a frame does not sound, which ends the uniform case first).
  bool uniform = true;
  float uniform_g = 0.0f;
};

/// Ends the uniform case of a lane at frame k: the frames before it get their gain and state.
VELMORA_RENDER_INLINE void lane_leave_uniform(Lane& ln, std::size_t k) {
  if (!ln.uniform) return;
  ln.uniform = false;
  std::fill_n(ln.g, k, ln.uniform_g);
  std::memset(ln.end, kSounding, k);
}

struct GroupVoice {
  VoiceSlot* v = nullptr;
  FrameContext c;
  float* out = nullptr;  ///< the voice's bus (interleaved stereo)
};

/// Asks for the sample data of the stretch after a steady run, as long as the run. Voices
/// stream through samples far larger than the caches, one short stretch per voice and block,
/// too many streams at once for the hardware prefetchers to follow; fetched now, the lines
/// arrive while the other voices render.
VELMORA_RENDER_INLINE void prefetch_ahead(const FrameContext& c, double pos, double span) {
  constexpr std::size_t kLineFloats = 16;
  constexpr double kMaxSpan = 16.0 * kLineFloats;
  if (!c.left || !(pos >= 1.0) || !(pos < c.length)) return;
  const auto first = static_cast<std::size_t>(pos) - 1;
  const std::size_t last = std::min(c.n - 1, first + 4 + static_cast<std::size_t>(std::min(span, kMaxSpan)));
  for (std::size_t j = first; j <= last; j += kLineFloats) {
    __builtin_prefetch(c.left + j, 0, 3);
    if (c.right) __builtin_prefetch(c.right + j, 0, 3);
  }
}

/// Pass one for `m` frames.
template <GeneralRun General>
VELMORA_RENDER_INLINE void lane_front(VoiceSlot& v, const FrameContext& c, float output_rate, Lane& ln, std::size_t m) {
  const double rate = static_cast<double>(v.rate_ratio);
  ln.all_sounding = true;
  ln.uniform = true;
  std::size_t k = 0;
  while (k < m) {
    LoopProcessing& lp = v.loop;
    // Steady: nothing but reading, the shelf, a constant gain and the capture happens until the
    // next event (loop end, scheduled stop, data end).
    const bool steady =
        !(lp.present && (lp.loop_lpf_enabled || lp.dip_count > 0) && lp.loop_passes > 0) &&
        !(v.has_wrapped && c.has_both_loop_points && v.position - c.loop_start < c.xf) &&
        !(v.fade_in.active && v.fade_in.remaining > 0.0f) && !v.fade_out.active &&
        !(v.boost.active && v.boost.remaining > 0.0f);
    if (steady) {
      double event = std::numeric_limits<double>::infinity();
      if (!v.loop_released && c.has_both_loop_points && c.loop_end > c.loop_start) event = std::min(event, c.loop_end);
      if (v.kind == kScheduledStop) event = std::min(event, v.stop_at);
      if (!c.has_loop_start || v.loop_released) event = std::min(event, c.length);
      float g = v.gain * c.s->gain;
      if (lp.present) g *= lp.loop_gain;
      double pos = v.position;
      if (ln.uniform) {
        if (k == 0) {
          ln.uniform_g = g;
        } else if (!(ln.uniform_g == g) || std::signbit(ln.uniform_g) != std::signbit(g)) {
          lane_leave_uniform(ln, k);
        }
      }
      while (k < m && pos + rate < event) {
        const std::size_t run = steady_run_length(c, pos, rate, event, m - k);
        if (run > 0) {
          steady_run<General>(c, pos, rate, run, ln.x[0] + k, ln.x[1] + k);
          pos += static_cast<double>(run) * rate;
          prefetch_ahead(c, pos, static_cast<double>(run) * rate);
          if (!ln.uniform) {
            std::fill_n(ln.g + k, run, g);
            std::memset(ln.end + k, kSounding, run);
          }
          k += run;
          continue;
        }
        steady_frame(c, pos, ln.x[0][k], ln.x[1][k]);
        ln.g[k] = g;
        ln.end[k] = kSounding;
        pos += rate;
        ++k;
      }
      v.position = pos;
      if (k == m) break;
    }
    lane_leave_uniform(ln, k);
    const auto lr = frame_front(v, c);
    ln.x[0][k] = lr[0];
    ln.x[1][k] = lr[1];
    FrameEnd end = kSounding;
    ln.g[k] = frame_back(v, c, output_rate, end);
    ln.end[k] = end;
    if (end != kSounding) ln.all_sounding = false;
    ++k;
  }
}

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));

/// Pass two: the shelves of up to four voices side by side (lane l = voice l). Lanes without a
/// shelf keep their input.
VELMORA_RENDER_INLINE void shelf_lanes(GroupVoice* voices, Lane* lanes, std::size_t count, std::size_t m) {
  v4d b0{}, b1{}, b2{}, a1{}, a2{}, s1l{}, s2l{}, s1r{}, s2r{};
  v4i on{};
  alignas(16) float junk[2][kSubBlock];
  float* in[2][kLanes];
  float* out[2][kLanes];
  bool any = false;
  for (std::size_t l = 0; l < kLanes; ++l) {
    const bool used = l < count;
    for (int ch = 0; ch < 2; ++ch) {
      in[ch][l] = used ? lanes[l].x[ch] : lanes[0].x[ch];
      out[ch][l] = used ? lanes[l].x[ch] : junk[ch];
    }
    if (!used || !voices[l].v->shelf_enabled) continue;
    const auto& k = voices[l].v->shelf_coefs;
    const auto& st = voices[l].v->shelf_state;
    b0[l] = k[0];
    b1[l] = k[1];
    b2[l] = k[2];
    a1[l] = k[3];
    a2[l] = k[4];
    s1l[l] = st[0];
    s2l[l] = st[1];
    s1r[l] = st[2];
    s2r[l] = st[3];
    on[l] = -1;
    any = true;
  }
  if (!any) return;
  const auto step = [&](v4f xl, v4f xr, v4f& yl_out, v4f& yr_out) {
    const v4d dl = __builtin_convertvector(xl, v4d), dr = __builtin_convertvector(xr, v4d);
    const v4d yl = b0 * dl + s1l;
    const v4d yr = b0 * dr + s1r;
    s1l = (b1 * dl + s2l) - a1 * yl;
    s1r = (b1 * dr + s2r) - a1 * yr;
    s2l = b2 * dl - a2 * yl;
    s2r = b2 * dr - a2 * yr;
    const v4i fl = reinterpret_cast<v4i>(__builtin_convertvector(yl, v4f));
    const v4i fr = reinterpret_cast<v4i>(__builtin_convertvector(yr, v4f));
    yl_out = reinterpret_cast<v4f>((fl & on) | (reinterpret_cast<v4i>(xl) & ~on));
    yr_out = reinterpret_cast<v4f>((fr & on) | (reinterpret_cast<v4i>(xr) & ~on));
  };
  std::size_t k = 0;
#if defined(__SSE2__)
  // Four frames at a time: a 4 x 4 transpose turns four voices' frames into four frames' voices.
  for (; k + 4 <= m; k += 4) {
    __m128 l0 = _mm_loadu_ps(in[0][0] + k), l1 = _mm_loadu_ps(in[0][1] + k), l2 = _mm_loadu_ps(in[0][2] + k),
           l3 = _mm_loadu_ps(in[0][3] + k);
    __m128 r0 = _mm_loadu_ps(in[1][0] + k), r1 = _mm_loadu_ps(in[1][1] + k), r2 = _mm_loadu_ps(in[1][2] + k),
           r3 = _mm_loadu_ps(in[1][3] + k);
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    v4f yl[4], yr[4];
    step(reinterpret_cast<v4f>(l0), reinterpret_cast<v4f>(r0), yl[0], yr[0]);
    step(reinterpret_cast<v4f>(l1), reinterpret_cast<v4f>(r1), yl[1], yr[1]);
    step(reinterpret_cast<v4f>(l2), reinterpret_cast<v4f>(r2), yl[2], yr[2]);
    step(reinterpret_cast<v4f>(l3), reinterpret_cast<v4f>(r3), yl[3], yr[3]);
    l0 = reinterpret_cast<__m128>(yl[0]);
    l1 = reinterpret_cast<__m128>(yl[1]);
    l2 = reinterpret_cast<__m128>(yl[2]);
    l3 = reinterpret_cast<__m128>(yl[3]);
    r0 = reinterpret_cast<__m128>(yr[0]);
    r1 = reinterpret_cast<__m128>(yr[1]);
    r2 = reinterpret_cast<__m128>(yr[2]);
    r3 = reinterpret_cast<__m128>(yr[3]);
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(out[0][0] + k, l0);
    _mm_storeu_ps(out[0][1] + k, l1);
    _mm_storeu_ps(out[0][2] + k, l2);
    _mm_storeu_ps(out[0][3] + k, l3);
    _mm_storeu_ps(out[1][0] + k, r0);
    _mm_storeu_ps(out[1][1] + k, r1);
    _mm_storeu_ps(out[1][2] + k, r2);
    _mm_storeu_ps(out[1][3] + k, r3);
  }
#endif
  for (; k < m; ++k) {
    const v4f xl{in[0][0][k], in[0][1][k], in[0][2][k], in[0][3][k]};
    const v4f xr{in[1][0][k], in[1][1][k], in[1][2][k], in[1][3][k]};
    v4f yl, yr;
    step(xl, xr, yl, yr);
    for (std::size_t l = 0; l < kLanes; ++l) {
      out[0][l][k] = yl[l];
      out[1][l][k] = yr[l];
    }
  }
  for (std::size_t l = 0; l < count; ++l) {
    if (!voices[l].v->shelf_enabled) continue;
    voices[l].v->shelf_state = {s1l[l], s2l[l], s1r[l], s2r[l]};
  }
}

/// Pass three for one voice: gain and pan, the bus sum, the tail capture (frames [0, m) of the
/// sub-block; `out` points at its first frame in the bus).
VELMORA_RENDER_INLINE void lane_back(VoiceSlot& v, Lane& ln, std::size_t m, float* out, SampleEndSink* sink) {
  if (!ln.all_sounding) {
    for (std::size_t k = 0; k < m; ++k) {
      float L = ln.x[0][k], R = ln.x[1][k];
      if (!frame_finish(v, L, R, ln.g[k], ln.end[k], sink)) continue;
      out[2 * k] += L;
      out[2 * k + 1] += R;
    }
    return;
  }
  const float gl = v.pan > 0.0f ? 1.0f - v.pan : 1.0f;
  const float gr = v.pan < 0.0f ? 1.0f + v.pan : 1.0f;
  const float* __restrict xl = ln.x[0];
  const float* __restrict xr = ln.x[1];
  const float* __restrict g = ln.g;
  TailCapture* ring = v.tail_ring && !v.tail_ring->samples.empty() ? &*v.tail_ring : nullptr;
  const std::size_t rn = ring ? ring->samples.size() : 0;
  std::size_t w = ring ? ring->write_position : 0, k = 0;
  // One pass: gain and pan, the bus sum and the capture, in stretches up to the end of the ring;
  // eight frames at a time, their left and right values interleaved in registers.
  // A lane with one gain throughout reads it from a register instead of the gain array.
  const auto mix = [&]<bool Uniform>() __attribute__((always_inline)) {
    const float ug = ln.uniform_g;
    while (k < m) {
      const std::size_t run = ring ? std::min(m - k, rn - w) : m;
      float* __restrict rs = ring ? ring->samples.data() + w : nullptr;
      float* __restrict o = out + 2 * k;
      const float* __restrict a = xl + k;
      const float* __restrict b = xr + k;
      const float* __restrict gk = g + k;
      std::size_t q = 0;
      for (; q + 8 <= run; q += 8) {
        v8f va, vb, vg, o0, o1;
        std::memcpy(&va, a + q, sizeof va);
        std::memcpy(&vb, b + q, sizeof vb);
        if constexpr (Uniform) {
          vg = v8f{} + ug;
        } else {
          std::memcpy(&vg, gk + q, sizeof vg);
        }
        const v8f L = (va * vg) * gl;
        const v8f R = (vb * vg) * gr;
        std::memcpy(&o0, o + 2 * q, sizeof o0);
        std::memcpy(&o1, o + 2 * q + 8, sizeof o1);
        o0 += __builtin_shufflevector(L, R, 0, 8, 1, 9, 2, 10, 3, 11);
        o1 += __builtin_shufflevector(L, R, 4, 12, 5, 13, 6, 14, 7, 15);
        std::memcpy(o + 2 * q, &o0, sizeof o0);
        std::memcpy(o + 2 * q + 8, &o1, sizeof o1);
        if (rs) {
          const v8f t = (L + R) * 0.5f;
          std::memcpy(rs + q, &t, sizeof t);
        }
      }
      for (; q < run; ++q) {
        const float gq = Uniform ? ug : gk[q];
        const float L = (a[q] * gq) * gl;
        const float R = (b[q] * gq) * gr;
        o[2 * q] += L;
        o[2 * q + 1] += R;
        if (rs) rs[q] = (L + R) * 0.5f;
      }
      k += run;
      w += run;
      if (w >= rn) w = 0;
    }
  };
  if (ln.uniform) {
    mix.template operator()<true>();
  } else {
    mix.template operator()<false>();
  }
  if (!ring) return;
  ring->write_position = w;
  ring->filled = std::min(rn, ring->filled + m);
  // The next block's stretch of the ring, written then (see `prefetch_ahead`).
  float* rs = ring->samples.data();
  for (std::size_t q = 0; q < m && w + q < rn; q += 16) __builtin_prefetch(rs + w + q, 1, 3);
}

#if defined(__x86_64__)
/// One frame of four voices' shelves in AVX registers (the operations of `shelf_frame`).
__attribute__((target("avx2"), always_inline)) inline void shelf_step_avx2(const __m256d* k, __m256d* st, __m128& l,
                                                                         __m128& r) {
  const __m256d xl = _mm256_cvtps_pd(l), xr = _mm256_cvtps_pd(r);
  const __m256d yl = _mm256_add_pd(_mm256_mul_pd(k[0], xl), st[0]);
  const __m256d yr = _mm256_add_pd(_mm256_mul_pd(k[0], xr), st[2]);
  st[0] = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(k[1], xl), st[1]), _mm256_mul_pd(k[3], yl));
  st[2] = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(k[1], xr), st[3]), _mm256_mul_pd(k[3], yr));
  st[1] = _mm256_sub_pd(_mm256_mul_pd(k[2], xl), _mm256_mul_pd(k[4], yl));
  st[3] = _mm256_sub_pd(_mm256_mul_pd(k[2], xr), _mm256_mul_pd(k[4], yr));
  l = _mm256_cvtpd_ps(yl);
  r = _mm256_cvtpd_ps(yr);
}

/// The same with the lanes outside `mask` keeping their input.
__attribute__((target("avx2"), always_inline)) inline void shelf_step_avx2(const __m256d* k, __m256d* st, __m128 mask,
                                                                         __m128& l, __m128& r) {
  __m128 yl = l, yr = r;
  shelf_step_avx2(k, st, yl, yr);
  l = _mm_blendv_ps(l, yl, mask);
  r = _mm_blendv_ps(r, yr, mask);
}

/// Eight frames of four voices, transposed within each half: register j holds frame j of the
/// four voices in its low half and frame j + 4 in its high half.
__attribute__((target("avx2"), always_inline)) inline void shelf_gather8_avx2(float* const* src, std::size_t at,
                                                                            __m256* f) {
  const __m256 v0 = _mm256_loadu_ps(src[0] + at), v1 = _mm256_loadu_ps(src[1] + at);
  const __m256 v2 = _mm256_loadu_ps(src[2] + at), v3 = _mm256_loadu_ps(src[3] + at);
  const __m256 u0 = _mm256_unpacklo_ps(v0, v1), u1 = _mm256_unpacklo_ps(v2, v3);
  const __m256 u2 = _mm256_unpackhi_ps(v0, v1), u3 = _mm256_unpackhi_ps(v2, v3);
  f[0] = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0));
  f[1] = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2));
  f[2] = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(1, 0, 1, 0));
  f[3] = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(3, 2, 3, 2));
}

/// The way back: eight frames y[j] of four voices into each voice's eight frames; only the
/// lanes in `on` are written.
__attribute__((target("avx2"), always_inline)) inline void shelf_scatter8_avx2(const __m128* y, const std::int32_t* on,
                                                                             float* const* dst, std::size_t at) {
  const __m256 f0 = _mm256_set_m128(y[4], y[0]), f1 = _mm256_set_m128(y[5], y[1]);
  const __m256 f2 = _mm256_set_m128(y[6], y[2]), f3 = _mm256_set_m128(y[7], y[3]);
  const __m256 t0 = _mm256_unpacklo_ps(f0, f1), t1 = _mm256_unpacklo_ps(f2, f3);
  const __m256 t2 = _mm256_unpackhi_ps(f0, f1), t3 = _mm256_unpackhi_ps(f2, f3);
  if (on[0]) _mm256_storeu_ps(dst[0] + at, _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)));
  if (on[1]) _mm256_storeu_ps(dst[1] + at, _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)));
  if (on[2]) _mm256_storeu_ps(dst[2] + at, _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)));
  if (on[3]) _mm256_storeu_ps(dst[3] + at, _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2)));
}

/// The shelves of up to four voices (lane l = voice l) in AVX registers: coefficients, state,
/// which lanes have a shelf, and where each lane reads and writes.
struct ShelfQuad {
  __m256d k[5], st[4];
  __m128 mask;
  alignas(16) std::int32_t on[kLanes];
  float* in[2][kLanes];
  float* out[2][kLanes];
  bool any;
};

/// Loads four voices' shelves; unused lanes read lane 0 and write `junk`.
__attribute__((target("avx2"), always_inline)) inline void shelf_quad_load(ShelfQuad& q, GroupVoice* voices,
                                                                         Lane* lanes, std::size_t count,
                                                                         float (*junk)[kSubBlock]) {
  alignas(32) double kc[5][kLanes] = {}, sc[4][kLanes] = {};
  q.any = false;
  for (std::size_t l = 0; l < kLanes; ++l) {
    const bool used = l < count;
    q.on[l] = 0;
    for (int ch = 0; ch < 2; ++ch) {
      q.in[ch][l] = used ? lanes[l].x[ch] : lanes[0].x[ch];
      q.out[ch][l] = used ? lanes[l].x[ch] : junk[ch];
    }
    if (!used || !voices[l].v->shelf_enabled) continue;
    for (int c = 0; c < 5; ++c) kc[c][l] = voices[l].v->shelf_coefs[c];
    for (int c = 0; c < 4; ++c) sc[c][l] = voices[l].v->shelf_state[c];
    q.on[l] = -1;
    q.any = true;
  }
  for (int c = 0; c < 5; ++c) q.k[c] = _mm256_load_pd(kc[c]);
  for (int c = 0; c < 4; ++c) q.st[c] = _mm256_load_pd(sc[c]);
  q.mask = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(q.on)));
}

/// Stores the state of the lanes that have a shelf back into their voices.
__attribute__((target("avx2"), always_inline)) inline void shelf_quad_store(const ShelfQuad& q, GroupVoice* voices,
                                                                          std::size_t count) {
  alignas(32) double sc[4][kLanes];
  for (int c = 0; c < 4; ++c) _mm256_store_pd(sc[c], q.st[c]);
  for (std::size_t l = 0; l < count && l < kLanes; ++l) {
    if (!q.on[l]) continue;
    voices[l].v->shelf_state = {sc[0][l], sc[1][l], sc[2][l], sc[3][l]};
  }
}

/// Eight frames' inputs of four voices, one register per frame (see `shelf_gather8_avx2`).
__attribute__((target("avx2"), always_inline)) inline void shelf_quad_gather8(const ShelfQuad& q, std::size_t i,
                                                                            __m128* yl, __m128* yr) {
  __m256 fl[4], fr[4];
  shelf_gather8_avx2(q.in[0], i, fl);
  shelf_gather8_avx2(q.in[1], i, fr);
  for (int j = 0; j < 4; ++j) {
    yl[j] = _mm256_castps256_ps128(fl[j]);
    yr[j] = _mm256_castps256_ps128(fr[j]);
    yl[j + 4] = _mm256_extractf128_ps(fl[j], 1);
    yr[j + 4] = _mm256_extractf128_ps(fr[j], 1);
  }
}

/// Frames [i, m) of four voices alone: eight at a time (the in-half transpose puts frame j of
/// the four voices in the low half of register j and frame j + 4 in its high half), then four,
/// then one. The coefficients and state are worked on in locals, which stay in registers.
__attribute__((target("avx2"), always_inline)) inline void shelf_quad_rest(ShelfQuad& q, std::size_t i,
                                                                         std::size_t m) {
  __m256d k[5], st[4];
  for (int c = 0; c < 5; ++c) k[c] = q.k[c];
  for (int c = 0; c < 4; ++c) st[c] = q.st[c];
  const __m128 mask = q.mask;
  for (; i + 8 <= m; i += 8) {
    __m128 yl[8], yr[8];
    shelf_quad_gather8(q, i, yl, yr);
    for (int f = 0; f < 8; ++f) shelf_step_avx2(k, st, yl[f], yr[f]);
    shelf_scatter8_avx2(yl, q.on, q.out[0], i);
    shelf_scatter8_avx2(yr, q.on, q.out[1], i);
  }
  float* const* in0 = q.in[0];
  float* const* in1 = q.in[1];
  float* const* out0 = q.out[0];
  float* const* out1 = q.out[1];
  for (; i + 4 <= m; i += 4) {
    __m128 l0 = _mm_loadu_ps(in0[0] + i), l1 = _mm_loadu_ps(in0[1] + i), l2 = _mm_loadu_ps(in0[2] + i),
           l3 = _mm_loadu_ps(in0[3] + i);
    __m128 r0 = _mm_loadu_ps(in1[0] + i), r1 = _mm_loadu_ps(in1[1] + i), r2 = _mm_loadu_ps(in1[2] + i),
           r3 = _mm_loadu_ps(in1[3] + i);
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    shelf_step_avx2(k, st, mask, l0, r0);
    shelf_step_avx2(k, st, mask, l1, r1);
    shelf_step_avx2(k, st, mask, l2, r2);
    shelf_step_avx2(k, st, mask, l3, r3);
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(out0[0] + i, l0);
    _mm_storeu_ps(out0[1] + i, l1);
    _mm_storeu_ps(out0[2] + i, l2);
    _mm_storeu_ps(out0[3] + i, l3);
    _mm_storeu_ps(out1[0] + i, r0);
    _mm_storeu_ps(out1[1] + i, r1);
    _mm_storeu_ps(out1[2] + i, r2);
    _mm_storeu_ps(out1[3] + i, r3);
  }
  for (; i < m; ++i) {
    __m128 l = _mm_setr_ps(in0[0][i], in0[1][i], in0[2][i], in0[3][i]);
    __m128 r = _mm_setr_ps(in1[0][i], in1[1][i], in1[2][i], in1[3][i]);
    shelf_step_avx2(k, st, mask, l, r);
    alignas(16) float yl[kLanes], yr[kLanes];
    _mm_store_ps(yl, l);
    _mm_store_ps(yr, r);
    for (std::size_t c = 0; c < kLanes; ++c) {
      out0[c][i] = yl[c];
      out1[c][i] = yr[c];
    }
  }
  for (int c = 0; c < 4; ++c) q.st[c] = st[c];
}

/// `shelf_lanes` for processors with AVX2 over up to eight voices: the same arithmetic four
/// doubles per register, voices 0-3 and 4-7 in two sets of registers. Each frame of a set waits
/// on the previous frame's multiply-adds; the two sets' frames alternate, so one set's chain
/// runs while the other's waits. Every lane's operations and their order are those of
/// `shelf_frame`.
__attribute__((target("avx2"))) void shelf_lanes_avx2(GroupVoice* voices, Lane* lanes, std::size_t count,
                                                      std::size_t m) {
  alignas(16) float junk[2][kSubBlock];
  ShelfQuad a, b;
  shelf_quad_load(a, voices, lanes, std::min(count, kLanes), junk);
  const bool second = count > kLanes;
  if (second) {
    shelf_quad_load(b, voices + kLanes, lanes + kLanes, count - kLanes, junk);
  } else {
    b.any = false;
  }
  std::size_t i = 0;
  if (a.any && b.any) {
    // Eight frames of both sets at a time, frame by frame alternating. Lanes without a shelf are
    // computed but not written back.
    __m256d ka[5], sa[4], kb[5], sb[4];
    for (int c = 0; c < 5; ++c) ka[c] = a.k[c], kb[c] = b.k[c];
    for (int c = 0; c < 4; ++c) sa[c] = a.st[c], sb[c] = b.st[c];
    for (; i + 8 <= m; i += 8) {
      __m128 al[8], ar[8], bl[8], br[8];
      shelf_quad_gather8(a, i, al, ar);
      shelf_quad_gather8(b, i, bl, br);
      for (int j = 0; j < 8; ++j) {
        shelf_step_avx2(ka, sa, al[j], ar[j]);
        shelf_step_avx2(kb, sb, bl[j], br[j]);
      }
      shelf_scatter8_avx2(al, a.on, a.out[0], i);
      shelf_scatter8_avx2(ar, a.on, a.out[1], i);
      shelf_scatter8_avx2(bl, b.on, b.out[0], i);
      shelf_scatter8_avx2(br, b.on, b.out[1], i);
    }
    for (int c = 0; c < 4; ++c) a.st[c] = sa[c], b.st[c] = sb[c];
  }
  if (a.any) shelf_quad_rest(a, i, m);
  if (b.any) shelf_quad_rest(b, i, m);
  if (a.any) shelf_quad_store(a, voices, std::min(count, kLanes));
  if (b.any) shelf_quad_store(b, voices + kLanes, count - kLanes);
}
#endif

/// Up to eight voices' shelves, four at a time.
void shelf_lanes_baseline(GroupVoice* voices, Lane* lanes, std::size_t count, std::size_t m) {
  shelf_lanes(voices, lanes, std::min(count, kLanes), m);
  if (count > kLanes) shelf_lanes(voices + kLanes, lanes + kLanes, count - kLanes, m);
}

using ShelfKernel = void (*)(GroupVoice*, Lane*, std::size_t, std::size_t);

/// Renders up to `kGroup` sample voices over `frames` frames into their buses.
template <ShelfKernel Shelf, GeneralRun General>
VELMORA_RENDER_INLINE void render_group(GroupVoice* voices, std::size_t count, std::size_t frames, float output_rate,
                                        SampleEndSink* sink) {
  Lane lanes[kGroup];
  for (std::size_t i = 0; i < frames; i += kSubBlock) {
    const std::size_t m = std::min(kSubBlock, frames - i);
    for (std::size_t l = 0; l < count; ++l) {
      // The next voice's stretch, fetched while this one renders: the far requests made a
      // block ago have usually been pushed out of the first-level cache by the other voices.
      if (l + 1 < count) {
        const VoiceSlot& nv = *voices[l + 1].v;
        prefetch_ahead(voices[l + 1].c, nv.position, static_cast<double>(m) * static_cast<double>(nv.rate_ratio));
      }
      lane_front<General>(*voices[l].v, voices[l].c, output_rate, lanes[l], m);
    }
    Shelf(voices, lanes, count, m);
    for (std::size_t l = 0; l < count; ++l) lane_back(*voices[l].v, lanes[l], m, voices[l].out + 2 * i, sink);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void render_group_avx2(GroupVoice* voices, std::size_t count, std::size_t frames,
                                                       float output_rate, SampleEndSink* sink) {
  render_group<shelf_lanes_avx2, general_run_avx2>(voices, count, frames, output_rate, sink);
}

#endif

void render_group_baseline(GroupVoice* voices, std::size_t count, std::size_t frames, float output_rate,
                           SampleEndSink* sink) {
  render_group<shelf_lanes_baseline, general_run_baseline>(voices, count, frames, output_rate, sink);
}

#undef VELMORA_RENDER_INLINE

using GroupRenderer = void (*)(GroupVoice*, std::size_t, std::size_t, float, SampleEndSink*);

bool processor_has_avx2() noexcept {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

std::atomic<bool> g_baseline_only{false};

GroupRenderer group_renderer() noexcept {
#if defined(__x86_64__)
  if (processor_has_avx2() && !g_baseline_only.load(std::memory_order_relaxed)) return render_group_avx2;
#endif
  return render_group_baseline;
}

/// Frames of release tails mixed as one run at most: the tail worker's results are picked up
/// between runs, so a tail delivered during a block starts within this many frames.
constexpr std::size_t kTailRun = 32;

/// The release tails into the three buses. The list holds still between the frames where a
/// tail plays out (it is then removed) and the points where finished renders are picked up, so
/// the mix runs over such stretches tail by tail instead of frame by frame; every frame's sums
/// still add the tails in list order.
void mix_release_tails(VoiceManager& vm, std::size_t frames) {
  float* bus[3] = {vm.bus_buffers[0].data(), vm.bus_buffers[1].data(), vm.bus_buffers[2].data()};
  alignas(32) float sum[3][kTailRun];
  std::size_t i = 0;
  while (i < frames) {
    drain_tail_results(vm);
    std::size_t run = std::min(kTailRun, frames - i);
    if (vm.release_tails.empty()) {
      i += run;
      continue;
    }
    // Up to the first frame that plays a tail out. A tail already played out (kept because
    // `finished_tails` was full) holds the run to one frame only while it can be parked.
    const bool park_room = vm.finished_tails.size() < vm.finished_tails.capacity();
    for (const ReleaseTail& t : vm.release_tails) {
      const std::size_t n = t.samples.size();
      if (t.position < n) {
        run = static_cast<std::size_t>(std::min<std::uint64_t>(run, n - t.position));
      } else if (park_room) {
        run = 1;
      }
    }
    std::memset(sum, 0, sizeof sum);
    for (ReleaseTail& t : vm.release_tails) {
      float* s = sum[bus_index(t.bus)];
      const float g = t.gain;
      if (t.position < t.samples.size()) {
        const float* x = t.samples.data() + t.position;
        for (std::size_t q = 0; q < run; ++q) s[q] += x[q] * g;
      } else {
        const float silent = 0.0f * g;
        for (std::size_t q = 0; q < run; ++q) s[q] += silent;
      }
      t.position += run;
    }
    for (std::size_t k = vm.release_tails.size(); k-- > 0;) {
      ReleaseTail& t = vm.release_tails[k];
      if (t.position < t.samples.size()) continue;
      // A played-out tail is parked for a command thread to free; with no room it stays (silent)
      // in the list until there is.
      if (vm.finished_tails.size() >= vm.finished_tails.capacity()) continue;
      vm.finished_tails.push_back(std::move(t));
      if (k + 1 != vm.release_tails.size()) vm.release_tails[k] = std::move(vm.release_tails.back());
      vm.release_tails.pop_back();
    }
    for (std::size_t b = 0; b < 3; ++b) {
      float* out = bus[b] + 2 * i;
      const float* s = sum[b];
      for (std::size_t q = 0; q < run; ++q) {
        out[2 * q] += s[q] * 0.075f;
        out[2 * q + 1] += s[q] * 0.075f;
      }
    }
    i += run;
  }
}

}  // namespace

bool render_wide_vectors_available() noexcept { return processor_has_avx2(); }
void render_baseline_only(bool on) noexcept { g_baseline_only.store(on, std::memory_order_relaxed); }

std::array<float, 2> render_sample_voice_frame(VoiceSlot& v, float output_rate, SampleEndSink* sink) {
  const FrameContext c = make_context(*v.sample, output_rate);
  return sample_frame_step(v, c, output_rate, sink);
}

void render_sample_voice_block(VoiceSlot& v, float output_rate, std::size_t frames, float* out) {
  std::fill_n(out, 2 * frames, 0.0f);
  if (!v.sample) return;
  const GroupRenderer render = group_renderer();
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, kMaxBlockFrames);
    GroupVoice g{&v, make_context(*v.sample, output_rate), out + 2 * done};
    render(&g, 1, n, output_rate, nullptr);
    done += n;
  }
}

double render_sample_voice_power(VoiceSlot& v, float output_rate, std::size_t frames) {
  if (frames == 0 || !v.sample) return 0.0;
  // Through the block renderer, which gives the frame renderer's samples several times faster,
  // a block at a time into storage of its own (nothing is allocated).
  std::array<float, 2 * kMaxBlockFrames> out;
  double sum = 0.0;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, kMaxBlockFrames);
    render_sample_voice_block(v, output_rate, n, out.data());
    for (std::size_t i = 0; i < n; ++i) {
      const float l = out[2 * i], r = out[2 * i + 1];
      sum += static_cast<double>(l) * l + static_cast<double>(r) * r;
    }
    done += n;
  }
  return sum / static_cast<double>(frames);
}

void render_block(VoiceManager& vm, std::size_t frames) {
  if (frames == 0) return;
  vm.frames_rendered += frames;
  const std::size_t n2 = 2 * frames;
  for (auto* buf : {&vm.bus_buffers[0], &vm.bus_buffers[1], &vm.bus_buffers[2], &vm.synth_scratch[0],
                    &vm.synth_scratch[1], &vm.synth_scratch[2]}) {
    if (buf->size() < n2) buf->resize(n2, 0.0f);
    std::fill_n(buf->begin(), n2, 0.0f);
  }
  drain_tail_results(vm);
  auto& table = note_expression::expression_table();
  const std::uint8_t wheel = table.last_mod_wheel.load(std::memory_order_relaxed);
  const std::uint8_t pressure = table.last_pressure.load(std::memory_order_relaxed);
  synth::SynthFxChain& chain0 = *vm.synth_fx_chains[0];
  synth::SynthFxChain& chain1 = *vm.synth_fx_chains[1];
  const bool any_voice =
      std::any_of(vm.voice_slots.begin(), vm.voice_slots.end(), [](const VoiceSlot& v) { return v.kind != kFree; });
  const bool busy = vm.synth_tail_frames[0] != 0 || vm.synth_tail_frames[1] != 0 || !vm.release_tails.empty() ||
                    vm.melody_reverb_enabled || any_voice;
  if (!busy) {
    for (std::size_t i = 0; i < frames; ++i) smooth_bass_level(vm);
    if (chain_modulated(vm)) {
      synth::update_synth_fx_modulation(chain0, static_cast<std::uint32_t>(frames), wheel, pressure, false);
      synth::update_synth_fx_modulation(chain1, static_cast<std::uint32_t>(frames), wheel, pressure, false);
    }
    clear_chain_meters(chain0);
    synth::reset_synth_fx_chain(chain0);
    synth::reset_synth_fx_chain(chain1);
    return;
  }
  end_sync_pass(vm);
  ensemble_pass(vm);

  float* bus0 = vm.bus_buffers[0].data();
  float* bus1 = vm.bus_buffers[1].data();
  float* bus2 = vm.bus_buffers[2].data();
  float* syn0 = vm.synth_scratch[0].data();
  float* syn1 = vm.synth_scratch[1].data();
  float* syn2 = vm.synth_scratch[2].data();
  const float fs = vm.output_rate;
  // Voice by voice (sample voices in groups): each voice's frames depend only on the voice, and
  // every bus sample is still summed over the voices in slot order, so this equals rendering
  // frame by frame.
  // Synth voices are handed to the synthesiser's block renderer in batches, which renders several
  // voices at a time across vector lanes.
  const GroupRenderer render_samples = group_renderer();
  GroupVoice group[kGroup];
  std::size_t grouped = 0;
  constexpr std::size_t kSynthBatch = 32;
  synth::SynthVoice* synth_batch[kSynthBatch];
  float* synth_outs[kSynthBatch];
  std::size_t batched = 0;
  for (auto& v : vm.voice_slots) {
    if (v.kind == kFree || v.held_back) continue;
    v.rendered = 1;
    const std::size_t b = bus_index(v.bus);
    if (v.is_synth()) {
      synth_batch[batched] = &v.synth;
      synth_outs[batched] = b == 0 ? syn0 : (b == 1 ? syn1 : syn2);
      if (++batched == kSynthBatch) {
        synth::synth_voices_render_block(synth_batch, synth_outs, batched, frames);
        batched = 0;
      }
    } else if (v.sample) {
      group[grouped++] = GroupVoice{&v, make_context(*v.sample, fs), b == 0 ? bus0 : (b == 1 ? bus1 : bus2)};
      if (grouped == kGroup) {
        // The first voice of the next group is fetched while this group renders (the group
        // fetches each of its later voices itself).
        for (auto* n = &v + 1; n != vm.voice_slots.data() + vm.voice_slots.size(); ++n) {
          if (n->kind == kFree || n->held_back || n->is_synth() || !n->sample) continue;
          // Only the data pointers and length matter here, not the loop points of a full context.
          const DecodedSample& ns = *n->sample;
          FrameContext nc;
          nc.n = ns.left.size();
          nc.length = static_cast<double>(nc.n);
          if (ns.left.kind == SampleData::Kind::F32) {
            nc.left = ns.left.f32.data();
            if (!ns.right.empty() && ns.right.kind == SampleData::Kind::F32 && ns.right.size() == nc.n) {
              nc.right = ns.right.f32.data();
            }
          }
          prefetch_ahead(nc, n->position,
                         static_cast<double>(std::min(frames, kSubBlock)) * static_cast<double>(n->rate_ratio));
          break;
        }
        render_samples(group, grouped, frames, fs, vm.sample_end_sink);
        grouped = 0;
      }
    }
  }
  if (grouped > 0) render_samples(group, grouped, frames, fs, vm.sample_end_sink);
  if (batched > 0) synth::synth_voices_render_block(synth_batch, synth_outs, batched, frames);
  // Flags gathered without branching, so the scan runs as a vector loop.
  unsigned loud0 = 0, loud1 = 0;
  for (std::size_t k = 0; k < n2; ++k) {
    loud0 |= static_cast<unsigned>(std::fabs(syn0[k]) > 0.0001f);
    loud1 |= static_cast<unsigned>(std::fabs(syn1[k]) > 0.0001f);
  }
  const bool active0 = loud0 != 0, active1 = loud1 != 0;
  if (vm.bass_synth_level == vm.bass_synth_level_target) {
    // At its target the level holds for the whole block.
    const float level = vm.bass_synth_level;
    for (std::size_t k = 0; k < n2; ++k) bus2[k] += syn2[k] * level;
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      smooth_bass_level(vm);
      bus2[2 * i] += syn2[2 * i] * vm.bass_synth_level;
      bus2[2 * i + 1] += syn2[2 * i + 1] * vm.bass_synth_level;
    }
  }

  // Retire finished voices into the parking list (its capacity always covers the pool).
  bool held0 = false, held1 = false;
  for (std::size_t i = 0; i < vm.voice_slots.size(); ++i) {
    VoiceSlot& v = vm.voice_slots[i];
    if (v.kind == kFree || v.held_back) continue;
    const bool finished = v.is_synth() ? synth_voice_finished(v) : (!v.sample || sample_voice_finished(v));
    if (!finished) {
      if (v.is_synth() && synth_held(v)) {
        if (bus_index(v.bus) == 0) held0 = true;
        if (bus_index(v.bus) == 1) held1 = true;
      }
      continue;
    }
    if (vm.retired_voices.size() < vm.retired_voices.capacity()) {
      vm.retired_voices.push_back(std::move(v));
    }
    // Without room the record stays in the slot, marked free: its handles are released when
    // note-on next writes the slot (on a command thread), never here.
    v.kind = kFree;
    // The key list matches the pool in size (both change only on command threads), so this
    // writes one key and never allocates.
    sync_voice_key(vm, i);
  }

  if (chain_modulated(vm)) {
    synth::update_synth_fx_modulation(chain0, static_cast<std::uint32_t>(frames), wheel, pressure, held0);
    synth::update_synth_fx_modulation(chain1, static_cast<std::uint32_t>(frames), wheel, pressure, held1);
  }

  // Synth effect chains and their tails.
  const std::array<bool, 2> active{active0, active1};
  for (std::size_t c = 0; c < 2; ++c) {
    synth::SynthFxChain& chain = *vm.synth_fx_chains[c];
    float* scratch = vm.synth_scratch[c].data();
    float* bus = vm.bus_buffers[c].data();
    std::uint32_t& T = vm.synth_tail_frames[c];
    std::uint32_t& H = vm.synth_hold_frames[c];
    if (!active[c] && T == 0) {
      if (c == 0) clear_chain_meters(chain);
      synth::reset_synth_fx_chain(chain);
      continue;
    }
    const bool fade = H == 0 && !active[c];
    synth::process_synth_fx_chain(chain, scratch, n2);
    if (!fade) {
      for (std::size_t k = 0; k < n2; ++k) bus[k] += scratch[k];
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        const float w = std::clamp((static_cast<float>(T) - static_cast<float>(i)) / 1024.0f, 0.0f, 1.0f);
        bus[2 * i] += scratch[2 * i] * w;
        bus[2 * i + 1] += scratch[2 * i + 1] * w;
      }
    }
    const auto n = static_cast<std::uint32_t>(frames);
    if (active[c]) {
      T = vm.synth_tail_length;
      H = vm.synth_hold_length;
    } else {
      float peak = 0.0f;
      for (std::size_t k = 0; k < n2; ++k) peak = std::max(peak, std::fabs(scratch[k]));
      const std::uint32_t old = H;
      H = H > n ? H - n : 0;
      if (peak > 0.0001f && old > n) {
        T = vm.synth_tail_length;
      } else if (peak > 0.0001f && old > 0 && old <= n) {
        T = std::max<std::uint32_t>(2 * n, 1024);
      } else {
        T = T > n ? T - n : 0;
      }
    }
  }

  // Final mix: bus-1 reverb, tails delivered during the block, release tails.
  if (vm.melody_reverb_enabled) {
    // The reverb reads each frame before that frame's tails are added, so it runs over the
    // whole block first.
    for (std::size_t i = 0; i < frames; ++i) {
      const float x = (bus1[2 * i] + bus1[2 * i + 1]) * 0.5f;
      const float y = synth::freeverb_tick(vm.melody_reverb, x);
      bus1[2 * i] += y * vm.melody_reverb_wet;
      bus1[2 * i + 1] += y * vm.melody_reverb_wet;
    }
  }
  mix_release_tails(vm, frames);
}

}  // namespace velmora::voice_manager
