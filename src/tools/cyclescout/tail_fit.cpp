/*
 * Measures the decaying tail of one note and gathers what a later extension step needs into one
 * TailFit, or returns a reason for failing. The lengths and the analysis stretch come first,
 * because the later steps are cut to them. A spectrum averaged over that stretch then yields the
 * partials, which are tracked per channel, and the loudest becomes the reference. How much faster
 * the higher partials decay than the reference is finally turned into a low-pass cutoff. The
 * helpers keep no shared state, and failures leave before the costlier work starts.
 */
#include "tools/cyclescout/tail_fit.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tools/common/console.hpp"
#include "tools/common/numeric.hpp"
#include "tools/cyclescout/pitch_estimate.hpp"

namespace velmora::tools::cyclescout {
namespace {

// Loss in dB of a one-pole low-pass with cutoff fc at frequency f: about 3 dB at f = fc, about 7
// dB at twice fc.
double att_db(double f, double fc) { return f > 0.0 ? 10.0 * std::log10((f / fc) * (f / fc) + 1.0) : 0.0; }

// A double in debug form: shortest round-trip digits, ".0" on whole numbers.
std::string debug_double(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The one-pole low-pass cutoff that best explains the extra loss of the weighted partials over one
// fit window (grid search from fc0 / 3 to 2 fc0, pulled towards fc0); none without a fit window.
std::optional<double> fit_lowpass_cutoff(const std::vector<double>& hz, double f_ref, const std::vector<double>& loss,
                                         const std::vector<double>& weight, double fit_window_s) {
  if (!(fit_window_s > 0.0)) return std::nullopt;
  // The centre of the search falls as the window grows: a 2 s window gives 1000 Hz, searched from
  // 333 to 2000 Hz.
  const double fc0 = 2000.0 / fit_window_s;
  double sw = 0.0;
  for (double w : weight) sw += w;
  // With no partial to learn from, the centre itself is the answer.
  if (!(sw > 0.0)) return fc0;
  double best_fc = 0.0, best_cost = 0.0;
  bool have = false;
  for (int i = 0; i < 200; ++i) {
    // Geometric spacing, about 0.9 % per step, so low and high cutoffs are searched equally
    // finely.
    const double fc = (fc0 / 3.0) * std::pow((2.0 * fc0) / (fc0 / 3.0), static_cast<double>(i) / 199.0);
    double cost = 0.0;
    const double att_ref = att_db(f_ref, fc);
    for (std::size_t k = 0; k < hz.size(); ++k) {
      if (!(weight[k] > 0.0)) continue;
      // The measured losses are relative to the reference partial, so the filter's own loss there
      // is subtracted before comparing.
      const double d = att_db(hz[k], fc) - att_ref - loss[k];
      cost += weight[k] * d * d;
    }
    const double l2 = std::log2(fc / fc0);
    // Scaled by the total weight, so the pull does not depend on the number of partials: a cutoff
    // one octave off costs as much as missing every weighted partial by 2 dB.
    cost += 4.0 * sw * l2 * l2;
    if (!have || cost < best_cost) {
      have = true;
      best_cost = cost;
      best_fc = fc;
    }
  }
  return best_fc;
}

}  // namespace

// Compares the RMS of neighbouring 15 ms blocks in roughly the last 40 % of the sound and returns
// the start of the first block at least 12 dB below the one before it, or the length when there is
// none. A fade that loses less than that per block is not a cut.
std::uint64_t find_hard_cut(std::span<const float> x, std::uint32_t sample_rate) {
  const std::uint64_t n = x.size();
  const std::uint64_t b = std::max<std::uint64_t>(round32(0.015f * static_cast<float>(sample_rate)), 1);
  const std::uint64_t blocks = n / b;
  if (blocks < 4) return n;
  std::vector<float> rms(blocks);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    float sum = 0.0f;
    for (std::uint64_t j = i * b; j < (i + 1) * b; ++j) sum += x[j] * x[j];
    rms[i] = std::sqrt(sum / static_cast<float>(b));
  }
  const std::uint64_t j0 = std::max<std::uint64_t>(sat_u64(std::floor(static_cast<float>(blocks) * 0.6f)), 1);
  if (j0 + 1 >= blocks) return n;
  for (std::uint64_t j = j0 + 1; j < blocks; ++j) {
    // A drop from a block already below 0.001 is a change within near silence and does not count.
    if (rms[j - 1] < 0.001f) continue;
    if (20.0f * std::log10(rms[j - 1] / std::max(rms[j], 1e-12f)) >= 12.0f) return j * b;
  }
  return n;
}

// Runs a band-pass biquad forwards and then backwards, so the phase shifts cancel and the result
// stays aligned in time with the input. Very short input, or a pitch at or above half the sample
// rate, comes back unfiltered.
std::vector<float> fundamental_band_pass(std::span<const float> x, double f0, std::uint32_t sample_rate) {
  const std::size_t n = x.size();
  const double sr = static_cast<double>(sample_rate);
  if (n < 8 || !(f0 < 0.5 * sr)) return std::vector<float>(x.begin(), x.end());
  const double w = 2.0 * M_PI * f0 / sr;
  // The divisor is twice the Q, about 1.43, which makes the band of one pass roughly 0.7 of f0
  // wide.
  const double alpha = std::sin(w) / 2.857142857142857;
  const double b0 = alpha / (1.0 + alpha), b2 = -alpha / (1.0 + alpha);
  const double a1 = -2.0 * std::cos(w) / (1.0 + alpha), a2 = (1.0 - alpha) / (1.0 + alpha);
  std::vector<double> y(n);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double in = x[i];
    const double out = b0 * in + s1;
    // s1 has to take the old s2 before the next line overwrites it.
    s1 = s2 - a1 * out;
    s2 = b2 * in - a2 * out;
    y[i] = out;
  }
  s1 = s2 = 0.0;
  std::vector<float> result(n);
  for (std::size_t i = n; i-- > 0;) {
    const double in = y[i];
    const double out = b0 * in + s1;
    s1 = s2 - a1 * out;
    s2 = b2 * in - a2 * out;
    result[i] = static_cast<float>(out);
  }
  return result;
}

// `end_trim` can only shorten the usable sound, and `stereo` is used only when both sides are as
// long as `mono`.
tl::expected<TailFit, TailFitFailure> fit_extend_tail(
    std::span<const float> mono, std::uint32_t sample_rate, std::uint8_t note, std::optional<std::uint64_t> end_trim,
    std::optional<std::pair<std::span<const float>, std::span<const float>>> stereo) {
  const std::uint64_t n = mono.size();
  const float sr_f = static_cast<float>(sample_rate);
  const float n_f = static_cast<float>(n);
  const double sr = static_cast<double>(sample_rate);
  if (n_f / static_cast<float>(std::max<std::uint32_t>(sample_rate, 1)) < 0.6f)
    return tl::unexpected(TailFitFailure::TailTooShort);

  TailFit fit;
  fit.mono = mono;
  fit.sample_rate = sample_rate;
  const std::uint64_t cut = find_hard_cut(mono, sample_rate);
  fit.usable_end = std::min({end_trim ? *end_trim : n, cut, n});

  fit.span_100ms = round32(0.1f * sr_f);
  fit.span_10ms = round32(0.01f * sr_f);
  // A third of the sound, kept within 0.25 s and 3 s: a 6 s sample gets a 2 s window.
  fit.fit_window = std::clamp(trunc32(n_f * 0.33333334f), round32(0.25f * sr_f), round32(3.0f * sr_f));
  fit.span_5s = round32(5.0f * sr_f);
  fit.analysis_end = std::min(sub_sat(fit.usable_end, fit.span_100ms + 4), trunc32(0.95f * n_f));
  const std::uint64_t e_pos = fit.analysis_end;

  if (note >= 12) {
    const float f0_32 = 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f);
    if (f0_32 > 0.0f) fit.pitch_hint = std::max<std::uint64_t>(round32(sr_f / f0_32), 2);
  }
  fit.analysis_start = std::max(trunc32(0.15f * n_f), stable_pitch_region(mono, sample_rate, fit.pitch_hint).first);

  fit.span_20ms = std::max<std::uint64_t>(round32(0.02f * sr_f), 1);
  fit.span_50ms = std::max<std::uint64_t>(round32(0.05f * sr_f), 32);
  fit.f0_hz = 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0);
  const double f0 = fit.f0_hz;
  fit.min_loop_len = round32(0.25f * sr_f);
  // At least twelve pitch periods, which outgrows the 0.25 s minimum below 48 Hz: at 27.5 Hz it is
  // about 0.44 s.
  if (f0 > 0.0) fit.min_loop_len = std::max(fit.min_loop_len, round64(sr * (12.0 / f0)));
  fit.min_loop_s = static_cast<double>(fit.min_loop_len) / sr;
  // Passing this check also means e_pos is at least 1, which the e_pos - 1 below relies on.
  if (e_pos <= fit.min_loop_len) return tl::unexpected(TailFitFailure::TailTooShort);

  bool two = false;
  if (stereo && stereo->first.size() == n && stereo->second.size() == n && n > 0) {
    // Two identical sides are handled as one channel; a single differing sample is enough to keep
    // both.
    for (std::uint64_t i = 0; i < n && !two; ++i) two = !(stereo->first[i] == stereo->second[i]);
  }
  if (two)
    fit.channels = {stereo->first, stereo->second};
  else
    fit.channels = {mono};

  fit.spectrum_start = std::max(trunc32(0.25f * n_f), fit.analysis_start);
  const std::uint64_t first = std::min(fit.spectrum_start, e_pos - 1);
  const std::uint64_t fit_start = std::max(sub_sat(e_pos, 2 * fit.fit_window), fit.analysis_start);
  fit.fit_window_s = static_cast<double>(fit.fit_window) / sr;
  if (e_pos <= first || !(f0 > 0.0)) return tl::unexpected(TailFitFailure::NoFundamental);

  std::size_t transform = 32768;
  // Picks the shortest transform that still puts f0 at least 8 bins up, up to the 32768 limit: 110
  // Hz at 44100 Hz takes 4096, with bins of 10.8 Hz.
  if (f0 >= sr / 512.0)
    transform = 4096;
  else if (f0 >= sr / 1024.0)
    transform = 8192;
  else if (f0 >= sr / 2048.0)
    transform = 16384;
  const double bw = sr / static_cast<double>(transform);
  const std::uint64_t hop = std::max<std::uint64_t>(round32(0.025f * sr_f), 1);

  auto plan = SpectrumPlan::create(transform);
  if (!plan) return tl::unexpected(TailFitFailure::NoFundamental);
  auto mean_db = long_term_spectrum(fit.channels, *plan, first, e_pos, hop);
  if (!mean_db) return tl::unexpected(TailFitFailure::NoFundamental);
  const PartialList partials = pick_partials(*mean_db, f0, bw);
  if (partials.size() == 0) return tl::unexpected(TailFitFailure::NoFundamental);
  // Every channel is tracked with the same partial list, so index k means the same partial in all
  // of them.
  for (const auto& ch : fit.channels) fit.tracks.push_back(track_partials(ch, *plan, partials, hop));

  const std::vector<double> levels_e = mean_levels_at(fit.tracks, e_pos);
  std::size_t ref = 0;
  for (std::size_t k = 1; k < levels_e.size(); ++k)
    if (!(levels_e[ref] > levels_e[k])) ref = k;
  fit.ref_partial = ref;

  const auto& hz = fit.tracks.front().partial_hz;
  const double f_ref = hz[ref];
  const std::size_t p_count = hz.size();
  std::vector<double> rates(p_count, 0.0), loss(p_count, 0.0), weight(p_count, 0.0);
  if (f_ref > 0.0) {
    const auto slopes = mean_level_slopes(fit.tracks, fit_start, e_pos);
    // Slopes arrive per hop; with a 25 ms hop, -0.05 dB per hop becomes -2 dB/s.
    for (std::size_t k = 0; k < p_count; ++k) rates[k] = slopes[k] * sr / static_cast<double>(hop);
    for (std::size_t k = 0; k < p_count; ++k) {
      // Extra drop over one window: a reference at -2 dB/s and a partial at -5 dB/s over 2 s give
      // 6 dB.
      loss[k] = (rates[ref] - rates[k]) * fit.fit_window_s;
      // Partials up to just above the reference get no say. Higher ones count less the quieter
      // they are: 10 dB down weighs 0.75, 40 dB or more weighs nothing.
      weight[k] = 1.05 * f_ref >= hz[k] ? 0.0 : std::clamp((levels_e[k] - levels_e[ref]) / 40.0 + 1.0, 0.0, 1.0);
    }
    fit.lpf_fit_hz = fit_lowpass_cutoff(hz, f_ref, loss, weight, fit.fit_window_s);
  }

  if (env_present("EXTEND_FIT_DEBUG")) {
    std::string fc1 = fit.lpf_fit_hz ? "Some(" + debug_double(*fit.lpf_fit_hz) + ")" : "None";
    errln("  FIT ref={:.0f} Hz  peaks={}  channels={}  window={:.2f}-{:.2f}s  L={:.2f}s  fc1={}\n", f_ref, p_count,
          fit.channels.size(), static_cast<double>(fit_start) / sr, static_cast<double>(e_pos) / sr,
          fit.fit_window_s, fc1);
    for (std::size_t k = 0; k < p_count; ++k)
      errln("    {:7.0f} Hz  end {:+6.1f} dB  slope {:+6.2f} dB/s  x {:+6.2f} dB/pass  w {:.2f}\n", hz[k],
            levels_e[k] - levels_e[ref], rates[k], (rates[ref] - rates[k]) * fit.fit_window_s, weight[k]);
  }

  fit.fundamental_band = fundamental_band_pass(mono, f0, sample_rate);
  return fit;
}

}  // namespace velmora::tools::cyclescout
