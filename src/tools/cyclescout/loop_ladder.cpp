#include "tools/cyclescout/loop_ladder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tools/common/console.hpp"
#include "tools/common/numeric.hpp"
#include "tools/common/release_onset.hpp"
#include "tools/cyclescout/pitch_estimate.hpp"
#include "tools/cyclescout/seam_choice.hpp"
#include "tools/cyclescout/seamless_loop.hpp"

namespace velmora::tools::cyclescout {
namespace {

struct LoopCandidate {
  std::uint64_t p;
  std::optional<float> pitch;
  float peak;
  float rms;
};

struct Level {
  float tolerance;
  float cents;  // infinite: no pitch check
};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Level kStandardLadder[] = {{0.30f, 8.0f}, {0.45f, 12.0f}, {0.60f, 20.0f}, {0.80f, 35.0f}};
constexpr Level kStringsLadder[] = {{0.35f, kInf}, {0.50f, kInf}, {0.65f, kInf}, {0.85f, kInf}};

// Window features at p; none when the window does not fit or is too quiet.
std::optional<LoopCandidate> describe(std::span<const float> x, std::uint64_t p, std::uint64_t w, std::uint32_t sr,
                                  std::optional<std::uint64_t> hint) {
  if (p + w > x.size()) return std::nullopt;
  float peak = 0.0f;
  double sq = 0.0;
  for (std::uint64_t i = p; i < p + w; ++i) {
    peak = std::max(peak, std::fabs(x[i]));
    sq += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  }
  const float rms = static_cast<float>(std::sqrt(sq / static_cast<double>(w)));
  if (rms < 0.001f) return std::nullopt;
  return LoopCandidate{p, estimate_pitch(x.subspan(p, w), sr, hint), peak, rms};
}

// The upward crossing nearest `c`, looking after it first, then before it.
std::optional<std::uint64_t> crossing_near(std::span<const float> x, std::uint64_t c) {
  const std::uint64_t n = x.size();
  for (std::uint64_t k = 0; k < n / 2; ++k) {
    if (c + k + 1 < n && x[c + k] < 0.0f && x[c + k + 1] >= 0.0f) return c + 1 + k;
    if (k <= c) {
      const std::uint64_t p = c + 1 - k;
      if (p < n && x[p - 1] < 0.0f && x[p] >= 0.0f) return p;
    }
  }
  return std::nullopt;
}

LoopSearchResult fallback(std::span<const float> x, std::uint32_t sample_rate) {
  const std::uint64_t n = x.size();
  const float sr = static_cast<float>(sample_rate);
  if (static_cast<float>(n) / sr < 0.5f) return {LoopStatus::Fail, std::nullopt};
  auto p1 = crossing_near(x, trunc32(0.25f * static_cast<float>(n)));
  if (!p1) return {LoopStatus::Fail, std::nullopt};
  auto p2 = crossing_near(x, trunc32(0.75f * static_cast<float>(n)));
  if (!p2) return {LoopStatus::Fail, std::nullopt};
  if (*p2 > *p1 + trunc32(0.1f * sr)) return {LoopStatus::HardCut, LoopPoints{*p1, *p2}};
  return {LoopStatus::Fail, std::nullopt};
}

float rel_diff(float a, float b) { return std::fabs(a - b) / std::max({a, b, 1e-9f}); }

}  // namespace

std::string_view status_text(LoopStatus status) {
  switch (status) {
    case LoopStatus::Primary: return "primary";
    case LoopStatus::Permissive: return "permissive";
    case LoopStatus::HardCut: return "hard_cut";
    case LoopStatus::NaturalDecay: return "natural_decay";
    case LoopStatus::Fail: return "fail";
    case LoopStatus::Extend: return "extend";
    case LoopStatus::ExtendFail: return "extend_fail";
    case LoopStatus::ExtendNoFundamental: return "extend_no_fundamental";
  }
  return "fail";
}

namespace {

// The envelope smoothed over `span` 20 ms blocks (100 ms by default), as a listener hears a level:
// vibrato and tremolo move single blocks by several dB without the note decaying.
std::vector<float> smoothed_envelope(const std::vector<float>& e, std::size_t span = 5) {
  const std::size_t count = e.size(), reach = span / 2;
  std::vector<float> smooth(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t a = k >= reach ? k - reach : 0, b = std::min(count, k + reach + 1);
    float sum = 0.0f;
    for (std::size_t i = a; i < b; ++i) sum += e[i];
    smooth[k] = sum / static_cast<float>(b - a);
  }
  return smooth;
}

// The straight line through the dB levels of blocks [from, to), and how far the levels swing
// around it (highest less lowest distance from the line).
struct LevelTrend {
  float slope_db = 0.0f;  // per block
  float swing_db = 0.0f;
};
LevelTrend level_trend(const std::vector<float>& e, std::size_t from, std::size_t to) {
  LevelTrend out;
  to = std::min(to, e.size());
  if (to < from + 2) return out;
  auto db_of = [](float v) { return 20.0 * std::log10(std::max(static_cast<double>(v), 1e-9)); };
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t k = from; k < to; ++k) {
    const double t = static_cast<double>(k), y = db_of(e[k]);
    sx += t;
    sy += y;
    sxx += t * t;
    sxy += t * y;
  }
  const double n = static_cast<double>(to - from), d = n * sxx - sx * sx;
  const double slope = std::fabs(d) > 1e-12 ? (n * sxy - sx * sy) / d : 0.0, at0 = (sy - slope * sx) / n;
  double lo = 0.0, hi = 0.0;
  for (std::size_t k = from; k < to; ++k) {
    const double r = db_of(e[k]) - (at0 + slope * static_cast<double>(k));
    lo = k == from ? r : std::min(lo, r);
    hi = k == from ? r : std::max(hi, r);
  }
  out.slope_db = static_cast<float>(slope);
  out.swing_db = static_cast<float>(hi - lo);
  return out;
}

}  // namespace

std::uint64_t sustain_region_end(std::span<const float> x, std::optional<std::uint64_t> release_point,
                                 std::optional<std::uint64_t> end_trim, std::uint32_t sample_rate) {
  std::uint64_t end = x.size();
  if (release_point && *release_point > 0) end = std::min(end, *release_point);
  if (end_trim && *end_trim > 0) end = std::min(end, *end_trim);
  float peak = 0.0f;
  for (std::uint64_t i = 0; i < end; ++i) peak = std::max(peak, std::fabs(x[i]));
  const float floor = peak * 0.001f;  // -60 dB
  while (end > 0 && !(std::fabs(x[end - 1]) > floor)) --end;
  if (sample_rate == 0 || end == 0) return end;
  const std::uint64_t audible_end = end;
  // The held note ends where its level falls away for good: after the last 100 ms level within
  // 6 dB of the held level (the median of the levels within 20 dB of the loudest). A quiet note
  // whose release fades into the noise floor has no point 60 dB under its peak, and without a
  // release point its release would otherwise count as sustain.
  const std::vector<float> smooth = smoothed_envelope(rms_blocks(x.subspan(0, end), sample_rate));
  if (smooth.size() < 10) return end;
  const float smax = *std::max_element(smooth.begin(), smooth.end());
  std::vector<float> loud;
  for (float v : smooth)
    if (v >= 0.1f * smax) loud.push_back(v);
  std::nth_element(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(loud.size() / 2), loud.end());
  const float held = loud[loud.size() / 2];
  std::size_t last = smooth.size();
  while (last > 0 && !(smooth[last - 1] >= kSustainEndRatio * held)) --last;
  const std::uint64_t block = std::max<std::uint64_t>(round32(0.02f * static_cast<float>(sample_rate)), 1);
  end = std::min(end, static_cast<std::uint64_t>(last) * block);
  // A slow release takes a second and more to fall 6 dB: the sustain ends where the release
  // begins, found as the release finder finds it (a release point, when known, has already cut
  // the release off, and then nothing is found here).
  const std::uint64_t release_block = round32(0.05f * static_cast<float>(sample_rate));
  if (auto onset = find_release_onset(block_rms(x.subspan(0, audible_end), release_block), 1); onset && !onset->still_held)
    end = std::min(end, sat_u64(std::round(onset->onset * static_cast<double>(release_block))));
  return end;
}

float level_step_db(float rms_a, float rms_b) {
  if (!(rms_a > 1e-6f) || !(rms_b > 1e-6f)) return kInf;
  return std::fabs(20.0f * std::log10(rms_a / rms_b));
}

std::pair<std::uint64_t, std::uint64_t> sustain_course(std::span<const float> x, std::uint32_t sample_rate,
                                                       std::uint64_t earliest) {
  const std::vector<float> e = rms_blocks(x, sample_rate);
  const std::uint64_t block = std::max<std::uint64_t>(round32(0.02f * static_cast<float>(sample_rate)), 1);
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(earliest / block, e.size()));
  const std::size_t last = e.size() * 95 / 100;
  if (first >= last) return {earliest, x.size()};
  std::vector<float> held(e.begin() + static_cast<std::ptrdiff_t>(first), e.begin() + static_cast<std::ptrdiff_t>(last));
  std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2), held.end());
  const float median = held[held.size() / 2];
  std::size_t b = first;
  while (b > 0 && level_step_db(e[b - 1], median) <= kSustainCourseDb) --b;
  const std::uint64_t from = b == first ? earliest : std::min<std::uint64_t>(earliest, b * block);
  std::size_t end = first + 1;
  while (end < e.size() && !(e[end] < median * kSustainEndRatio)) ++end;
  return {from, end < e.size() ? end * block : x.size()};
}

bool sample_sustains(std::span<const float> x, std::uint32_t sample_rate) {
  const std::uint64_t n = x.size();
  if (static_cast<float>(n) / static_cast<float>(std::max<std::uint32_t>(sample_rate, 1)) < 1.0f) return false;
  const std::vector<float> e = rms_blocks(x, sample_rate);
  float emax = 0.0f;
  for (float v : e) emax = std::max(emax, v);
  if (e.empty() || emax < 0.0001f) return false;
  const std::size_t count = e.size();

  struct Peak {
    std::size_t k;
    float level;
  };
  std::vector<Peak> peaks;
  for (std::size_t k = 1; k + 1 < count; ++k) {
    if (!(e[k] >= e[k - 1] && e[k] >= 0.5f * emax && e[k] > e[k + 1])) continue;
    if (!peaks.empty() && k - peaks.back().k < 40) {
      if (e[k] > peaks.back().level) peaks.back() = {k, e[k]};
    } else {
      peaks.push_back({k, e[k]});
    }
  }
  const std::size_t from = count * 15 / 100, to = count * 85 / 100;
  float emin = emax;
  if (from < to) {
    emin = e[from];
    for (std::size_t k = from; k < to; ++k) emin = std::min(emin, e[k]);
  }
  // A pulsing envelope (tremolo, a rotary speaker) swings 6 dB and more around its course; a
  // decay alone, whose levels span 6 dB only because they fall, is judged by its rate below.
  if (peaks.size() >= 2 && emin > 0.0f && emax >= 2.0f * emin && level_trend(e, from, to).swing_db >= 6.0206f)
    return true;
  // The held level is judged on the smoothed envelope.
  const std::vector<float> smooth = smoothed_envelope(e);
  const float smax = *std::max_element(smooth.begin(), smooth.end());
  // A steady course from the loudest level on, for a second or more, that falls no faster than
  // kSteadyDecayDbPerSecond sustains. Its rate is measured over the whole course, so a recording
  // gets the same answer at any sample rate; a test of single levels against thresholds would
  // flip with the ripple of its blocks when a slow decay sits near them.
  const std::size_t top = static_cast<std::size_t>(std::max_element(smooth.begin(), smooth.end()) - smooth.begin());
  if (count - top >= kHeldBlocks) {
    const float per_second = level_trend(smooth, top, count).slope_db * 50.0f;  // 20 ms blocks
    if (per_second >= -kSteadyDecayDbPerSecond) return true;
  }
  std::size_t run = 0, longest = 0;
  for (float v : smooth) {
    run = v >= 0.7f * smax ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  if (longest >= 40) return true;
  // A note whose attack overshoots its held level holds below 0.7 of its peak, and a tremolo
  // takes single 100 ms levels further below: it sustains when its level over 0.5 s, within 6 dB
  // of the peak, stays within a 3 dB band for a second and does not fall more than 1.5 dB across
  // it. A decaying note falls through any such band in well under that.
  const float band = std::pow(10.0f, kHeldBandDb / 20.0f);
  const std::vector<float> held = smoothed_envelope(e, 25);
  const float hmax = *std::max_element(held.begin(), held.end());
  for (std::size_t a = 0; a < count; ++a) {
    if (!(held[a] >= kSustainEndRatio * hmax)) continue;
    float lo = held[a], hi = held[a];
    std::size_t b = a + 1;
    for (; b < count && held[b] >= kSustainEndRatio * hmax; ++b) {
      const float nlo = std::min(lo, held[b]), nhi = std::max(hi, held[b]);
      if (nhi > band * nlo) break;
      lo = nlo;
      hi = nhi;
    }
    if (b - a < kHeldBlocks) continue;
    auto mean = [&](std::size_t from) {
      float sum = 0.0f;
      for (std::size_t k = from; k < from + 10; ++k) sum += held[k];
      return sum / 10.0f;
    };
    if (20.0f * std::log10(mean(a) / mean(b - 10)) <= kHeldFallDb) return true;
  }
  return false;
}

namespace {

LoopSearchResult search_sample(std::span<const float> whole, std::uint32_t sample_rate, std::uint8_t note,
                               std::optional<std::uint64_t> release_point, std::optional<std::uint64_t> end_trim,
                               bool strings_ladder, std::string_view file_name,
                               const std::vector<std::span<const float>>& whole_channels, bool seam_stage) {
  // Everything below looks at the sustain only: the release, the release tail and any trailing
  // silence are left out, so loops end before the note-off and decays are judged on the sound.
  const std::span<const float> x = whole.subspan(0, sustain_region_end(whole, release_point, end_trim, sample_rate));
  if (!sample_sustains(x, sample_rate)) return {LoopStatus::NaturalDecay, std::nullopt};
  const std::uint64_t n = x.size();
  const float sr = static_cast<float>(sample_rate);
  SampleChannels channels;
  for (const auto& ch : whole_channels)
    if (ch.size() >= n) channels.push_back(ch.subspan(0, n));
  if (channels.size() != whole_channels.size() || channels.empty()) channels = {x};

  std::optional<std::uint64_t> hint;
  if (note >= 12) {
    const float f = 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f);
    if (f > 0.0f) hint = std::max<std::uint64_t>(round32(sr / f), 2);
  }
  const std::uint64_t w = round32(0.05f * sr);
  const std::uint64_t min_loop = round32(0.25f * sr);
  const std::uint64_t max_loop = round32(10.0f * sr);
  const std::uint64_t gap = round32(0.02f * sr);
  const std::uint64_t hop = std::max<std::uint64_t>(gap, 1);
  const std::uint64_t margin = round32(0.15f * sr);
  const std::uint64_t s66 = n * 66 / 100;

  const std::uint64_t end_limit = std::min(sub_sat(n, margin), n * 95 / 100);
  // The search's loop is final when its seam neither clicks nor pumps. Otherwise the seam stage
  // looks nearby for starts and ends where waveform and level match; when it finds none, the loop
  // carries a crossfade that hides its seam: a sustaining note always loops, since one that stops
  // under a held key is far worse than a soft seam.
  // The search's loop is final when its seam neither clicks nor pumps nor moves the level beyond
  // the sound's own movement, as the voice engine plays it. Otherwise the seam goes to a nearby
  // seamless one, or to the crossfaded seam (of the starts, ends, lengths and both crossfade
  // shapes) that the engine plays closest to the sound: a sustaining note always loops, since one
  // that stops under a held key is far worse than a soft seam.
  auto finish = [&](LoopStatus status, LoopPoints rough) -> LoopSearchResult {
    if (!seam_stage) return {status, rough, std::nullopt};
    std::uint64_t period = hint.value_or(0);
    if (auto c = describe(x, rough.second, std::max<std::uint64_t>(w, 1), sample_rate, hint); c && c->pitch && *c->pitch > 0.0f)
      period = std::max<std::uint64_t>(round32(sr / *c->pitch), 2);
    const auto [course_from, course_to] = sustain_course(x, sample_rate, n * 15 / 100);
    const std::uint64_t near = round32(kSeamSearchSeconds * sr);
    SeamArea area;
    SeamBounds& bounds = area.near;
    bounds.earliest_start = std::min(rough.first, std::max(n * 15 / 100, sub_sat(rough.first, near)));
    bounds.latest_start = std::max(rough.first, std::min(rough.first + near, sub_sat(end_limit, min_loop)));
    bounds.earliest_end = std::max(std::min(rough.second, s66 + 1), sub_sat(rough.second, near));
    bounds.latest_end = std::max(rough.second, std::min(end_limit, rough.second + near));
    bounds.min_len = std::min(min_loop, rough.second - rough.first);
    bounds.course_from = course_from;
    bounds.course_to = course_to;
    // Crossfaded seams may end anywhere the ladder's ends may lie, and start from the sustain's
    // course on up to where seamless ones may, in loops at least half as long as the search's (a
    // short loop repeats audibly).
    area.wide = bounds;
    area.wide.earliest_start = std::min(rough.first, std::max(n * 15 / 100, course_from));
    area.wide.earliest_end = std::min(rough.second, s66 + 1);
    area.wide.latest_end = std::max(rough.second, end_limit);
    area.wide.min_len = std::max(bounds.min_len, (rough.second - rough.first) / 2);
    area.wide.latest_start = std::max(bounds.latest_start, sub_sat(end_limit, area.wide.min_len));
    const SeamChoice seam = choose_seam(channels, sample_rate, rough, period, area);
    LoopSearchResult result{status, seam.loop, seam.crossfade, seam.shape};
    if (env_present("DIDOD_DEBUG")) {
      const double nn = static_cast<double>(n);
      const LoopPoints& lp = *result.loop;
      // The loop line belongs to loops the ladder found; a cut between fixed points has only its
      // seam line.
      if (status == LoopStatus::Primary || status == LoopStatus::Permissive)
        errln("    [loop] {} midi={} status={} len={:.2f}s loop={:.2f}s [{:.0f}-{:.0f}%]\n", file_name, some_note(note),
              status_text(status), nn / sr, static_cast<double>(lp.second - lp.first) / sr,
              static_cast<double>(lp.first) / nn * 100.0, static_cast<double>(lp.second) / nn * 100.0);
      errln("    [seam] {} midi={} {} ({}, {}) -> ({}, {}) crossfade={} {} given: mismatch {:.4f} step {:.2f} level {:.2f} dB "
            "envelope {:.2f} dB course {:.2f} dB; played: dip {:.2f} bump {:.2f} step {:.2f} dB, own dip {:.2f} bump {:.2f} "
            "step {:.2f} dB\n",
            file_name, some_note(note), seam.how, rough.first, rough.second, lp.first, lp.second,
            result.crossfade.value_or(0), crossfade_shape_text(seam.shape), seam.given.mismatch, seam.given.step_ratio,
            seam.given.level_step_db, seam.given.envelope_db, seam.given_course_db, seam.levels.dip_db, seam.levels.bump_db,
            seam.levels.step_db, seam.own.dip_db, seam.own.bump_db, seam.own.step_db);
    }
    return result;
  };
  auto fallback_loop = [&]() -> LoopSearchResult {
    const LoopSearchResult cut = fallback(x, sample_rate);
    return cut.loop ? finish(cut.status, *cut.loop) : cut;
  };
  if (w == 0) return fallback_loop();

  if (end_limit <= s66 + 1) return fallback_loop();



  // Envelope periodicity (tremolo, rotary speaker): ends then sit in the envelope's troughs.
  const std::vector<float> env = rms_blocks(x, sample_rate);
  bool periodic = false;
  float env_mean = 0.0f;
  if (env.size() >= 10) {
    float sum = 0.0f;
    for (float v : env) sum += v;
    env_mean = sum / static_cast<float>(env.size());
    const std::size_t lmax = std::min<std::size_t>(env.size() / 2, 50);
    std::vector<double> ac(lmax + 1, 0.0);
    for (std::size_t lag = 0; lag <= lmax; ++lag) {
      double acc = 0.0;
      for (std::size_t i = 0; i + lag < env.size(); ++i)
        acc += static_cast<double>(env[i] - env_mean) * static_cast<double>(env[i + lag] - env_mean);
      ac[lag] = acc;
    }
    if (ac[0] > 0.0) {
      std::size_t best = 0;
      double best_v = 0.0;
      for (std::size_t lag = 2; lag <= lmax; ++lag)
        if (ac[lag] > best_v) {
          best_v = ac[lag];
          best = lag;
        }
      periodic = best >= 2 && best_v / ac[0] >= 0.7;
    }
  }

  std::vector<std::uint64_t> end_positions;
  for (std::uint64_t p = s66 + 1; p + 1 <= end_limit; ++p) {
    if (!is_upward_crossing(x, p)) continue;
    if (!end_positions.empty() && p - end_positions.back() < gap) continue;
    if (periodic) {
      if (p < gap) continue;
      const std::uint64_t b = p / hop;
      if (b >= env.size() || b == 0 || !(env[b] <= env_mean) || !(env[b - 1] >= env[b])) continue;
    }
    end_positions.push_back(p);
  }
  std::reverse(end_positions.begin(), end_positions.end());
  std::vector<LoopCandidate> ends;
  for (auto p : end_positions)
    if (auto c = describe(x, p, w, sample_rate, hint)) ends.push_back(*c);
  if (ends.empty()) return fallback_loop();

  const auto [sa, sb] = stable_pitch_region(x, sample_rate, hint);
  const std::uint64_t lo = std::max(n * 15 / 100, sa);
  const std::uint64_t hi = std::min(sb, sub_sat(ends.front().p, min_loop));
  std::vector<LoopCandidate> starts;
  if (hi > lo + 1) {
    std::uint64_t last = 0;
    for (std::uint64_t p = lo + 1; p + 1 <= hi; ++p) {
      if (!is_upward_crossing(x, p) || p - last < hop) continue;
      last = p;
      if (auto c = describe(x, p, w, sample_rate, hint)) starts.push_back(*c);
    }
  }
  if (starts.empty()) return fallback_loop();

  const Level* ladder = strings_ladder ? kStringsLadder : kStandardLadder;
  for (int level = 0; level < 4; ++level) {
    const Level lv = ladder[level];
    std::optional<LoopPoints> best;
    std::uint64_t best_len = 0;
    for (const auto& e : ends) {
      for (const auto& s : starts) {
        if (s.p >= e.p) break;
        const std::uint64_t len = e.p - s.p;
        if (len < min_loop) break;
        if (len > max_loop) continue;
        if (rel_diff(s.peak, e.peak) > lv.tolerance || rel_diff(s.rms, e.rms) > lv.tolerance) continue;
        if (level_step_db(s.rms, e.rms) > kMaxLoopLevelStepDb) continue;
        if (std::isfinite(lv.cents)) {
          if (!s.pitch || !e.pitch || !(*s.pitch > 0.0f) || !(*e.pitch > 0.0f)) continue;
          if (!(cents_between(*s.pitch, *e.pitch) <= lv.cents)) continue;
        }
        if (!best || len > best_len) {
          best = LoopPoints{s.p, e.p};
          best_len = len;
        }
        break;
      }
    }
    if (best) return finish(level == 0 ? LoopStatus::Primary : LoopStatus::Permissive, *best);
  }
  return fallback_loop();
}

}  // namespace

LoopSearchResult find_sustain_loop(std::span<const float> x, std::uint32_t sample_rate, std::uint8_t note,
                                   std::optional<std::uint64_t> release_point,
                                   std::optional<std::uint64_t> end_trim, bool strings_ladder,
                                   std::string_view file_name, const std::vector<std::span<const float>>& channels) {
  return search_sample(x, sample_rate, note, release_point, end_trim, strings_ladder, file_name, channels, true);
}

LoopSearchResult search_loop(std::span<const float> x, std::uint32_t sample_rate, std::uint8_t note,
                             std::optional<std::uint64_t> release_point, std::optional<std::uint64_t> end_trim,
                             bool strings_ladder) {
  return search_sample(x, sample_rate, note, release_point, end_trim, strings_ladder, {}, {}, false);
}

}  // namespace velmora::tools::cyclescout
