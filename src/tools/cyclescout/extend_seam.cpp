/*
 * Picks the loop seam in a sample's decaying tail by trying pairs of crossing positions and
 * keeping the cheapest. For each end the search walks back through the starts before it; a pair
 * passes the pitch comparison, measure_loop and the correlation, each of which may drop it, and is
 * then priced by score_seam. Those three steps also set marker and antiphase, which decide the
 * failure status when no pair is left. The winning pair becomes an ExtendResult with its crossfade
 * length.
 */
#include "tools/cyclescout/extend_seam.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "tools/common/console.hpp"
#include "tools/cyclescout/pitch_estimate.hpp"

namespace velmora::tools::cyclescout {
namespace {

// Normalised correlation of the audio after s with the audio after e, per channel. The lowest
// channel counts, so a good channel cannot hide a bad one. A channel with fewer than 8 samples to
// compare, or with silence on either side, gives 1.0 and adds no penalty.
double seam_correlation(const TailFit& fit, std::uint64_t s, std::uint64_t e) {
  const std::uint64_t len = e - s;
  double c = 1.0;
  for (const auto& ch : fit.channels) {
    const std::uint64_t size = ch.size();
    // The size checks keep the unsigned subtractions from wrapping when s or e lies past the
    // channel's end; the room is then 0.
    const std::uint64_t k = std::min({fit.span_100ms, len, size > e ? size - e : 0, size > s ? size - s : 0});
    double r = 1.0;
    if (k >= 8) {
      double ab = 0.0, aa = 0.0, bb = 0.0;
      for (std::uint64_t i = 0; i < k; ++i) {
        const double x = ch[s + i], y = ch[e + i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
      }
      r = (aa <= 0.0 || bb <= 0.0) ? 1.0 : std::clamp(ab / std::sqrt(aa * bb), -1.0, 1.0);
    }
    if (r < c) c = r;  // NaN never lowers c
  }
  return c;
}

struct Record {
  std::uint64_t s, e;
  SeamScore score;
  bool null_flag;
};

}  // namespace

// Each term is a cost, so lower is better. e must lie above s: the difference is unsigned and
// divides w.
SeamScore score_seam(const TailFit& fit, const LoopMeasurement& m, std::uint64_t s, std::uint64_t e, double c) {
  const double sr = static_cast<double>(fit.sample_rate);
  const double big_e = static_cast<double>(fit.analysis_end);
  const double w = static_cast<double>(fit.fit_window);
  const double e_minus_w = fit.fit_window > fit.analysis_end ? 0.0 : big_e - w;
  const double len = static_cast<double>(e - s);
  SeamScore sc;
  sc.mismatch = m.mismatch_db;
  // 16 points per second that the end lies before analysis_end, plus the same for a start before
  // the fit window. At 48000 Hz with analysis_end 96000 and a window of 48000, the seam (36000,
  // 91200) costs 16 * (4800 + 12000) / 48000 = 5.6.
  sc.early = 16.0 * (std::max(0.0, big_e - static_cast<double>(e)) + std::max(0.0, e_minus_w - static_cast<double>(s))) / sr;
  sc.corr = 12.0 * (1.0 - c);
  sc.null = m.fundamental_dips ? 6.0 : 0.0;
  sc.pnull = 0.5 * m.excess_dip_db;
  // Two points per halving of the loop below the fit window; a loop as long as the window or
  // longer costs nothing.
  sc.length = 2.0 * std::max(0.0, std::log2(w / len));
  return sc;
}

SeamSearchResult search_extend_seam(const tl::expected<TailFit, TailFitFailure>& fit_or, std::string_view file_name,
                                    std::uint8_t note, std::uint64_t n) {
  const bool didod = env_present("DIDOD_DEBUG");
  if (!fit_or) {
    if (fit_or.error() == TailFitFailure::NoFundamental) {
      if (didod) errln("    [extend] {} midi={} no fundamental near f0 — no loop\n", file_name, some_note(note));
      return {LoopStatus::ExtendNoFundamental, std::nullopt};
    }
    return {LoopStatus::ExtendFail, std::nullopt};
  }
  const TailFit& fit = *fit_or;
  const bool fit_debug = env_present("EXTEND_FIT_DEBUG");
  const double sr = static_cast<double>(fit.sample_rate);
  const std::span<const float> band(fit.fundamental_band);
  const std::uint64_t mono_len = fit.mono.size();

  bool marker = false;
  std::size_t antiphase = 0;
  std::vector<Record> records;
  struct Best {
    std::uint64_t s, e;
    LoopMeasurement m;
    double score;
  };
  std::optional<Best> best;

  // Starts recur across ends: each window's pitch is estimated once.
  std::unordered_map<std::uint64_t, std::optional<float>> pitches;
  // The caller must check that pos + span_50ms fits in mono before the subspan is taken. A failed
  // estimate is stored as an empty optional, so it is not tried again either.
  auto pitch_at = [&](std::uint64_t pos) {
    auto it = pitches.find(pos);
    if (it == pitches.end())
      it = pitches.emplace(pos, estimate_pitch(fit.mono.subspan(pos, fit.span_50ms), fit.sample_rate, fit.pitch_hint)).first;
    return it->second;
  };

  for (std::uint64_t e : upward_zero_crossings(band, fit.analysis_end, fit.span_20ms, 48)) {
    const std::uint64_t lo = std::max(e > fit.span_5s ? e - fit.span_5s : 0, fit.spectrum_start);
    // Besides skipping ends with no room for a loop, this keeps e - min_loop_len below from
    // wrapping.
    if (e <= lo + fit.min_loop_len) continue;
    for (std::uint64_t s : upward_zero_crossings(band, e - fit.min_loop_len, fit.span_20ms, 256)) {
      // Leaving the loop here relies on the starts coming in descending order.
      if (s < lo) break;
      const std::uint64_t len = e - s;
      if (len < fit.min_loop_len || len > fit.span_5s) continue;
      // A pair whose 50 ms windows run past the audio skips the pitch comparison and goes straight
      // to the measurement.
      if (s + fit.span_50ms <= mono_len && e + fit.span_50ms <= mono_len) {
        auto ps = pitch_at(s);
        auto pe = pitch_at(e);
        if (ps && pe && *ps > 0.0f && *pe > 0.0f) {
          marker = true;
          // More than 35 cents apart is refused: 440 against 450 Hz is about 39 cents and drops
          // out, 440 against 445 Hz is about 20 and stays.
          if (std::fabs(1200.0 * std::log2(static_cast<double>(*pe) / static_cast<double>(*ps))) > 35.0) continue;
        }
      }
      auto m = measure_loop(fit, s, e);
      if (!m) {
        marker = true;
        continue;
      }
      const double c = seam_correlation(fit, s, e);
      // Waveforms of opposite sign would cancel in a crossfade. They are counted apart because a
      // single one changes the failure status below.
      if (c < 0.0) {
        ++antiphase;
        marker = true;
        continue;
      }
      const SeamScore sc = score_seam(fit, *m, s, e, c);
      const double total = sc.total();
      if (fit_debug) records.push_back({s, e, sc, m->fundamental_dips});
      // The strict comparison keeps the earlier pair on a tie. m is moved last, after the score
      // and the debug record have read it.
      if (!best || total < best->score) best = Best{s, e, std::move(*m), total};
    }
  }

  if (fit_debug) {
    // Stable, so equal totals stay in search order, matching the tie rule of the search.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& x, const Record& y) { return x.score.total() < y.score.total(); });
    errln("  SEAMS scored={} antiphase-rejected={} (end_ceiling {:.2f}s, floor {:.2f}s, nominal {:.2f}s) — top 5 by score:\n",
          records.size(), antiphase, static_cast<double>(fit.analysis_end) / sr, fit.min_loop_s, fit.fit_window_s);
    for (std::size_t i = 0; i < records.size() && i < 5; ++i) {
      const auto& r = records[i];
      errln("    {:.2f}-{:.2f}s (len {:.2f}) score {:6.2f} = mismatch {:5.2f} + early {:5.2f} + corr {:5.2f} + null {:.0f} + pnull {:5.2f} + length {:5.2f}\n",
            static_cast<double>(r.s) / sr, static_cast<double>(r.e) / sr, static_cast<double>(r.e - r.s) / sr,
            r.score.total(), r.score.mismatch, r.score.early, r.score.corr, r.null_flag ? 1.0 : 0.0, r.score.pnull,
            r.score.length);
    }
  }

  if (!best) {
    // NoFundamental needs pairs that were refused by pitch or measurement and none refused as
    // antiphase. With no pair tried at all, or with an antiphase one, the status is ExtendFail.
    if (antiphase == 0 && marker) {
      if (didod) errln("    [extend] {} midi={} no fundamental near f0 — no loop\n", file_name, some_note(note));
      return {LoopStatus::ExtendNoFundamental, std::nullopt};
    }
    return {LoopStatus::ExtendFail, std::nullopt};
  }

  const std::uint64_t len = best->e - best->s;
  ExtendResult res;
  res.start = best->s;
  res.end = best->e;
  const std::uint64_t room = fit.usable_end > best->e ? fit.usable_end - best->e : 0;
  // The crossfade may not exceed the loop or the audio left after its end, less 4 samples: a room
  // of 1000 allows at most 996. Below 10 ms it is switched off, though the length is still stored.
  res.crossfade = std::min({fit.span_100ms, len, room > 4 ? room - 4 : 0});
  res.crossfade_on = res.crossfade >= fit.span_10ms;
  res.lpf_hz = best->m.lpf_hz;
  res.loop_decay_db = best->m.loop_decay_db;
  res.mismatch_db = best->m.mismatch_db;
  // Copied rather than moved, since the debug lines below still read the dips from best->m.
  res.dips = best->m.dips;
  res.usable_end = fit.usable_end;

  if (fit_debug) {
    const double t = static_cast<double>(len) / sr;
    const auto& m = best->m;
    errln("  STEP ref={:.0f} Hz  rate {:+.2f} dB/s  ref_trend {:+.2f}  ref_loss {:+.2f}  ref_step {:+.2f} dB/pass  -> decay {:.2f}\n",
          m.ref_hz, t > 0.0 ? m.regression_drop_db / t : 0.0, m.regression_drop_db, m.direct_drop_db, m.decay_db,
          m.loop_decay_db);
    // The gate is worked out here for the printout and filters nothing: a 1.5 s loop shows 6 dB, a
    // 0.2 s loop the floor of 1 dB.
    errln("  DIPS gate {:.2f} dB/pass ({:.1f} dB/s × {:.2f}s) — kept {}:\n", std::max(4.0 * t, 1.0), 4.0, t, m.dips.size());
    for (const auto& d : m.dips)
      errln("    {:8.1f} Hz  {:5.2f} dB/pass  ({:.2f}× f0)\n", d.hz, d.db, d.hz / fit.f0_hz);
  }
  if (didod) {
    std::string xfade = res.crossfade_on ? fmt::format("Some({})", res.crossfade) : "None";
    std::string lpf = res.lpf_hz ? fmt::format("{:.0f} Hz", *res.lpf_hz) : "none";
    std::string dips;
    for (const auto& d : res.dips) dips += (dips.empty() ? "" : " ") + fmt::format("{:.0f}Hz/{:.1f}dB", d.hz, d.db);
    if (dips.empty()) dips = "none";
    // The cutoff percentage is usable_end over n, with n raised to at least 1 so that an empty
    // sample does not divide by zero.
    errln("    [extend] {} midi={} loop=({}, {}) {:.2f}s xfade={} cutoff={} ({:.0f}%) decay {:.2f} dB/pass  lpf {}  seam {:.2f} dB  dips {}\n",
          file_name, some_note(note), res.start, res.end, static_cast<double>(len) / sr, xfade, res.usable_end,
          static_cast<double>(res.usable_end) / static_cast<double>(std::max<std::uint64_t>(n, 1)) * 100.0,
          res.loop_decay_db, lpf, res.mismatch_db, dips);
  }
  return {LoopStatus::Extend, res};
}

}  // namespace velmora::tools::cyclescout
