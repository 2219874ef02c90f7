/*
 * Turns a module name, a parameter name and a float into a change of a setting in the shared
 * effects chain. dispatch_fx_param drops non-finite values, takes the host lock and calls apply,
 * which picks the module and hands on to its helper. Slow work stays outside the lock: reverb
 * engines are built before it is taken, and what they replace is freed after it is released. The
 * impulse length goes its own way through ir_length_path, which locks once to copy its inputs and
 * again to install the result.
 */
#include "fx/param_dispatch.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {
namespace {

using Lock = std::unique_lock<std::mutex>;

// Clamps in decibels before converting, so 30 against a limit of 24 gives 10^(24/20) = 15.85.
float db_lin(float v, float lo, float hi) { return std::pow(10.0f, std::clamp(v, lo, hi) / 20.0f); }
bool sw(float v) { return v > 0.5f; }
std::uint8_t mode(float v) { return v >= 0.5f ? 1 : 0; }
std::uint8_t selector(float v) { return v >= 1.5f ? 2 : v >= 0.5f ? 1 : 0; }
float c01(float v) { return std::clamp(v, 0.0f, 1.0f); }

void gain_param(FxChain& c, std::string_view p, float v) {
  bool in = p.starts_with("in_");
  bool out = p.starts_with("out_");
  if (!in && !out) return;
  // Drops "in_" or "out_" and reads the rest: "out_11" gives 11. The result is at most 11 and is
  // used as an index without another check.
  auto idx = parse_fx_index(p.substr(in ? 3 : 4));
  if (!idx) return;
  std::size_t m = *idx;
  // The output gain at kInflamer is fixed at 1 whatever the value, and the one at kLimiter can
  // only cut, as its range ends at 0 dB.
  if (in) c.in_gain[m] = db_lin(v, -24.0f, 24.0f);
  else if (m == kInflamer) c.out_gain[m] = 1.0f;
  else if (m == kLimiter) c.out_gain[m] = db_lin(v, -24.0f, 0.0f);
  else c.out_gain[m] = db_lin(v, -24.0f, 24.0f);
}

// A type name swaps the compressor kind and returns; its value is not used. Other names reach only
// the kind now active, because get_if gives null for the rest, so a setting sent ahead of its type
// is lost and not stored. Send the type first.
void comp_param(FxChain& c, std::string_view p, float v) {
  if (p == "type_multi" || p == "type_vintage" || p == "type_digital") {
    c.comp.set_type(p.substr(5));
    return;
  }
  if (auto* m = std::get_if<CompMulti>(&c.comp.kind)) {
    double x = c01(v);
    if (p == "fire_threshold") m->fire_threshold = x;
    else if (p == "fire_attack") m->fire_attack = x;
    else if (p == "fire_release") m->fire_release = x;
    else if (p == "fire_gain") m->fire_gain = x;
    else if (p == "stone_threshold") m->stone_threshold = x;
    else if (p == "stone_attack") m->stone_attack = x;
    else if (p == "stone_release") m->stone_release = x;
    else if (p == "stone_gain") m->stone_gain = x;
    else if (p == "dual_crossover") m->dual_crossover = x;
    else if (p == "dual_ratio") m->dual_ratio = x;
    else if (p == "dual_input_db") m->input_gain = db_lin(v, -24.0f, 24.0f);
    else if (p == "dual_output_db") m->output_gain = db_lin(v, -24.0f, 24.0f);
  } else if (auto* vt = std::get_if<CompVintage>(&c.comp.kind)) {
    if (p == "vintage_input") vt->vintage_input = std::clamp(v, -12.0f, 12.0f);
    else if (p == "vintage_output") vt->vintage_output = std::clamp(v, -12.0f, 12.0f);
    else if (p == "vintage_speed") vt->vintage_speed = c01(v);
  } else if (auto* d = std::get_if<CompDigital>(&c.comp.kind)) {
    if (p == "digital_threshold") d->digital_threshold = std::clamp(v, -60.0f, 0.0f);
    else if (p == "digital_ratio") d->digital_ratio = std::clamp(v, 1.0f, 1000.0f);
    else if (p == "digital_knee") d->digital_knee = std::clamp(v, 0.0f, 20.0f);
    else if (p == "digital_makeup") d->digital_makeup = std::clamp(v, -12.0f, 24.0f);
    else if (p == "digital_attack") d->set_attack(v);
    else if (p == "digital_release") d->set_release(v);
  }
}

// Only dry_wet and output restart the crossfades; the other settings are just stored. regen is
// capped at 0.5, so 0.9 is kept as 0.5.
void chorus_param(FxChain& c, std::string_view p, float v) {
  Chorus& ch = c.chorus;
  double x = c01(v);
  if (p == "dry_wet") {
    ch.dry_wet = x;
    ch.restart_crossfades();
  } else if (p == "output") {
    ch.output = x;
    ch.restart_crossfades();
  } else if (p == "speed") ch.speed = x;
  else if (p == "depth") ch.depth = x;
  else if (p == "rando") ch.rando = x;
  else if (p == "derez") ch.derez = x;
  else if (p == "buffer") ch.buffer = x;
  else if (p == "regen") ch.regen = std::clamp(std::min(v, 0.5f), 0.0f, 1.0f);
}

void eq_param(FxChain& c, std::string_view p, float v) {
  ParametricEq& eq = c.eq;
  double d = v;
  if (p == "hpf_freq") eq.set_hpf_freq(d);
  else if (p == "hpf_q") eq.set_hpf_q(d);
  else if (p == "hpf_gain") eq.set_hpf_gain(d);
  else if (p == "hpf_mode") eq.set_hpf_mode(mode(v));
  else if (p == "hpf_channel") eq.hpf_channel = selector(v);
  else if (p == "lpf_freq") eq.set_lpf_freq(d);
  else if (p == "lpf_q") eq.set_lpf_q(d);
  else if (p == "lpf_gain") eq.set_lpf_gain(d);
  else if (p == "lpf_mode") eq.set_lpf_mode(mode(v));
  else if (p == "lpf_channel") eq.lpf_channel = selector(v);
  else if (p.starts_with("band_")) {
    // "band_03_gain" leaves "03_gain" here, which splits at the underscore into band 3 and "gain".
    std::string_view rest = p.substr(5);
    auto cut = rest.find('_');
    if (cut == std::string_view::npos) return;
    auto idx = parse_fx_index(rest.substr(0, cut));
    if (!idx) return;
    std::string_view what = rest.substr(cut + 1);
    // set_band takes all three values at once, so the two that do not change are read from this
    // copy and passed in again.
    const EqBand b = eq.bands[*idx];
    if (what == "freq") (void)eq.set_band(*idx, d, b.gain, b.q);
    else if (what == "gain") (void)eq.set_band(*idx, b.freq, d, b.q);
    else if (what == "q") (void)eq.set_band(*idx, b.freq, b.gain, d);
    else if (what == "channel") (void)eq.set_band_channel(*idx, selector(v));
  }
}

// Values go to the setters as they come, with no clamp here. The two crossover setters keep the
// frequencies a factor of 1.2 apart by moving the other one, so the order in which they are sent
// can change the result.
void ott_param(FxChain& c, std::string_view p, float v) {
  Ott& o = c.ott;
  if (p == "depth") o.set_depth(v);
  else if (p == "comp_depth") o.set_comp_depth(v);
  else if (p == "lift_depth") o.set_lift_depth(v);
  else if (p == "lo_gain") o.set_mix_gain(0, v);
  else if (p == "mid_gain") o.set_mix_gain(1, v);
  else if (p == "hi_gain") o.set_mix_gain(2, v);
  else if (p == "comp_threshold") o.set_comp_threshold(v);
  else if (p == "lift_range") o.set_lift_range(v);
  else if (p == "comp_ratio") o.set_comp_ratio(v);
  else if (p == "lift_ratio") o.set_lift_ratio(v);
  else if (p == "low_mid_freq") o.set_low_mid_freq(v);
  else if (p == "mid_high_freq") o.set_mid_high_freq(v);
}

void limiter_param(FxChain& c, std::string_view p, float v) {
  if (p == "type_tapehack2" || p == "type_mastering2") {
    c.limiter.set_type(p.substr(5));
    return;
  }
  // Settings for the type not in use are dropped. In Tapehack2 the stored value and its ramp
  // target are set together so that they agree.
  if (Tapehack2* t = c.limiter.tapehack()) {
    if (p == "drive") {
      t->drive = c01(v);
      t->drive_ramp.retarget(t->drive);
    } else if (p == "output") {
      t->output = c01(v);
      t->output_ramp.retarget(t->output);
    }
  } else if (Mastering2* m = c.limiter.mastering()) {
    if (p == "glue") m->glue = c01(v);
    else if (p == "scope") m->scope = c01(v);
    else if (p == "girth") m->girth = c01(v);
    else if (p == "sidepass") m->sidepass = c01(v);
    else if (p == "m2_drive") m->m2_drive = std::clamp(v, 0.0f, 2.0f);
    else if (p == "skronk") m->skronk_set(v);
  }
}

void reverb_param(FxChain& c, std::string_view p, float v, ReverbEngines& fresh, ReverbEngines& retired,
                  std::shared_ptr<const IrSource>& old_source) {
  ReverbSlot& r = c.reverb;
  if (p == "type_ir" || p == "type_algo") {
    // fresh must already hold the engine for the chosen mode, as this runs under the lock; retired
    // takes what is replaced, for the caller to free.
    r.set_mode(p == "type_ir" ? ReverbMode::Ir : ReverbMode::Algo, std::move(fresh), retired);
    old_source = std::move(c.reverb_source);  // the impulse went with the old engine
  } else if (p == "wetness") r.wetness = c01(v);
  else if (p == "tail_lo") r.tail.lo = c01(v);
  else if (p == "tail_mid") r.tail.mid = c01(v);
  else if (p == "tail_hi") r.tail.hi = c01(v);
  else if (p == "predelay_ms") r.set_predelay(v);
  else if (p == "regen") {
    if (r.mode == ReverbMode::Algo && r.algo) r.algo->regen = std::clamp(static_cast<double>(v), 0.0, 0.5);
  }
}

// Runs with the host lock held, so nothing called from here may lock it again: std::mutex is not
// recursive.
void apply(FxChain& c, std::string_view module, std::string_view p, float v, ReverbEngines& fresh,
           ReverbEngines& retired, std::shared_ptr<const IrSource>& old_source) {
  if (module == "gain") gain_param(c, p, v);
  else if (module == "auto_gain") {
    // Only switching off acts here, by putting the module's output gain back to 1; switching on
    // changes nothing.
    if (p == "filter" && !sw(v)) c.out_gain[kTone] = 1.0f;
    else if (p == "parametric" && !sw(v)) c.out_gain[kEq] = 1.0f;
  } else if (module == "xhighpass") {
    if (p == "freq") {
      c.tone.xhighpass.freq = c01(v);
      c.tone.xhighpass.update();
    }
  } else if (module == "ylowpass") {
    if (p == "freq") c.tone.ylowpass.set_freq(v);
  } else if (module == "eq3") {
    if (p == "lo") c.tone.eq3.lo = c01(v);
    else if (p == "mid") c.tone.eq3.mid = c01(v);
    else if (p == "hi") c.tone.eq3.hi = c01(v);
  } else if (module == "comp") comp_param(c, p, v);
  else if (module == "centaur") {
    if (p == "gain") c.centaur.gain = std::clamp(v, 0.1f, 1.0f);
  } else if (module == "nam") {
    if (p == "input_gain") c.nam.input_gain = db_lin(v, -72.0f, 24.0f);
    else if (p == "output_gain") c.nam.output_gain = db_lin(v, -60.0f, 60.0f);
    else if (p == "post_fx") c.nam_post_fx = sw(v);
  } else if (module == "chorus") chorus_param(c, p, v);
  else if (module == "delay") {
    if (p == "time") c.delay.time = c01(v);
    else if (p == "feedback") c.delay.feedback = c01(v);
    else if (p == "dry_wet") c.delay.dry_wet = c01(v);
    else if (p == "ping_pong") c.delay.ping_pong = sw(v);
  } else if (module == "reverb") reverb_param(c, p, v, fresh, retired, old_source);
  else if (module == "eq_parametric") eq_param(c, p, v);
  else if (module == "ott") ott_param(c, p, v);
  else if (module == "inflamer") {
    if (p == "drive") c.inflamer.drive = std::clamp(v, 0.5f, 1.0f);
  } else if (module == "limiter") limiter_param(c, p, v);
  // "filter" and every other name: nothing.
}

// Rebuilds the impulse for a new length, given as a fraction of the full one, with the long build
// done between two holds of the lock. Since the chain can change in the meantime, each pass checks
// mode, engine and requested length afresh.
void ir_length_path(FxShared& shared, float value) {
  float x = std::clamp(value, 0.01f, 1.0f);
  // A rate change while the build runs leaves the build prepared for the old rate: it is then
  // made again from the impulses the rate change prepared, as long as no newer length arrived.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SharedSamples l, r;
    float rate;
    std::uint64_t gen;
    {
      Lock lock(shared.mutex);
      FxChain& c = *shared.chain;
      if (c.reverb.mode != ReverbMode::Ir || !c.reverb.ir) return;
      IrReverb& ir = *c.reverb.ir;
      if (attempt == 0) {
        // Changes under 0.0001 are skipped. The length is recorded before the build, so that the
        // next attempt can notice a later call with another length.
        if (std::fabs(x - ir.length_requested) < 0.0001f) return;
        ir.length_requested = x;
      } else if (ir.length_requested != x) {
        return;  // superseded by a later length
      }
      l = ir.full_l;
      r = ir.full_r;
      rate = c.sample_rate;
      gen = ++ir.generation_counter;
    }
    IrReverbBuild build = ir_reverb_from_impulse(l, r, x, rate, gen);
    // Declared before the lock, so what it takes over is freed after the mutex is released on each
    // way out.
    IrReverbBuild retired;
    Lock lock(shared.mutex);
    FxChain& c = *shared.chain;
    // Attempts 0 to 2 start over when the rate has changed; attempt 3 goes on with what it has, so
    // the loop ends.
    if (c.sample_rate != rate && attempt < 3) {
      retired = std::move(build);
      lock.unlock();
      continue;
    }
    if (c.reverb.mode == ReverbMode::Ir && c.reverb.ir) c.reverb.ir->install(std::move(build), retired);
    else retired = std::move(build);
    c.idle.clear();
    lock.unlock();
    return;
  }
}

}  // namespace

std::optional<std::size_t> parse_fx_index(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  // Any number of leading zeros is allowed; the value is checked digit by digit, so a long run
  // of digits can neither overflow nor be cut off by a length limit.
  std::size_t v = 0;
  bool too_big = false;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(ch - '0');
    // Holding v at 12 bounds the next step at 12 x 10 + 9 = 129.
    if (v > 11) {
      too_big = true;
      v = 12;
    }
  }
  if (too_big) return std::nullopt;
  return v;
}

void dispatch_fx_param(FxShared& shared, std::string_view module, std::string_view param, float value) {
  // A value that is not a number reaches no unit: clamps would pass a NaN through unchanged.
  if (!std::isfinite(value)) return;
  if (module == "reverb" && param == "ir_length") {
    ir_length_path(shared, value);
    return;
  }
  // A new reverb engine is built before the lock is taken.
  ReverbEngines fresh;
  if (module == "reverb" && param == "type_ir") fresh.ir = std::make_unique<IrReverb>(48000.0f);
  if (module == "reverb" && param == "type_algo") fresh.algo = std::make_unique<AlgoReverb>(48000.0f);
  // This and old_source outlive the locked section: what apply moves into them is destroyed after
  // the unlock, so the mutex is not held while an old engine is freed.
  ReverbEngines retired;
  std::shared_ptr<const IrSource> old_source;
  Lock lock(shared.mutex);
  apply(*shared.chain, module, param, value, fresh, retired, old_source);
  // Every call that gets this far clears the idle state, even when no name matched.
  shared.chain->idle.clear();
  lock.unlock();
}

}  // namespace velmora::fx
