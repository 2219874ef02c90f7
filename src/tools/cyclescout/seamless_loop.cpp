#include "tools/cyclescout/seamless_loop.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "platform/fft.hpp"
#include "tools/common/numeric.hpp"

namespace velmora::tools::cyclescout {

// Running sums of x² per channel, so that any window's energy costs two reads.
struct EnergySums {
  std::vector<std::vector<double>> sums;
  explicit EnergySums(const SampleChannels& channels) {
    for (const auto& ch : channels) {
      std::vector<double> s(ch.size() + 1, 0.0);
      for (std::size_t i = 0; i < ch.size(); ++i) s[i + 1] = s[i] + static_cast<double>(ch[i]) * ch[i];
      sums.push_back(std::move(s));
    }
  }
  double energy(std::size_t c, std::uint64_t from, std::uint64_t len) const {
    return sums[c][from + len] - sums[c][from];
  }
  double all(std::uint64_t from, std::uint64_t len) const {
    double e = 0.0;
    for (std::size_t c = 0; c < sums.size(); ++c) e += energy(c, from, len);
    return e;
  }
};

namespace {

std::uint64_t level_window(std::uint32_t sample_rate) {
  return std::max<std::uint64_t>(round32(0.05f * static_cast<float>(sample_rate)), 1);
}

// The envelope comparison: 10 ms blocks, 15 either side of the seam (those that fit).
double envelope_difference_db(const EnergySums& sums, std::uint64_t n, std::uint32_t sample_rate, std::uint64_t s,
                              std::uint64_t e) {
  const std::uint64_t block = std::max<std::uint64_t>(round32(0.01f * static_cast<float>(sample_rate)), 1);
  double sum = 0.0;
  std::size_t count = 0;
  for (int j = -15; j < 15; ++j) {
    const std::int64_t off = static_cast<std::int64_t>(j) * static_cast<std::int64_t>(block);
    const std::int64_t a = static_cast<std::int64_t>(s) + off, b = static_cast<std::int64_t>(e) + off;
    if (a < 0 || b < 0 || static_cast<std::uint64_t>(b) + block > n || static_cast<std::uint64_t>(a) + block > n) continue;
    const double ea = sums.all(static_cast<std::uint64_t>(a), block), eb = sums.all(static_cast<std::uint64_t>(b), block);
    if (!(ea > 0.0) || !(eb > 0.0)) return 1e9;
    const double d = 10.0 * std::log10(ea / eb);
    sum += d * d;
    ++count;
  }
  return count >= 10 ? std::sqrt(sum / static_cast<double>(count)) : 1e9;
}

// The level course at the loop period: the 10 ms levels of the sound one loop length apart,
// wherever both lie in the sustain. Before the start, [max(s - L, from), s) against the end of the
// loop [.. + L); after the end, [e, to) against the start of the loop [.. - L). When the sound
// repeats its level course at the loop length there, looping continues that course; otherwise
// each pass imposes the loop's own swell at the loop period. Both stretches count, so a loop that
// starts less than one loop length into the sustain is still measured (from the level stretch
// before it and from the sound after its end). Not measurable (worst value) when together they
// cover fewer than kMinCourseBlocks blocks.
double level_course_db(const EnergySums& sums, std::uint32_t sample_rate, std::uint64_t s, std::uint64_t e,
                       std::uint64_t from, std::uint64_t to) {
  const std::uint64_t block = std::max<std::uint64_t>(round32(0.01f * static_cast<float>(sample_rate)), 1);
  const std::uint64_t len = e - s;
  double sum = 0.0;
  std::size_t count = 0;
  auto pair = [&](std::uint64_t a, std::uint64_t b) {
    const double ea = sums.all(a, block), eb = sums.all(b, block);
    if (!(ea > 0.0) || !(eb > 0.0)) return false;
    const double d = 10.0 * std::log10(ea / eb);
    sum += d * d;
    ++count;
    return true;
  };
  // Before the start: blocks ending at s, stepping back while they stay after `from`.
  const std::uint64_t before_from = std::max(from, sub_sat(s, len));
  for (std::uint64_t t = s; t >= before_from + block; t -= block)
    if (!pair(t - block, t - block + len)) return 1e9;
  // After the end: blocks from e on, while they stay before `to`.
  for (std::uint64_t t = e; t + block <= to && t - len + block <= e; t += block)
    if (!pair(t, t - len)) return 1e9;
  return count >= kMinCourseBlocks ? std::sqrt(sum / static_cast<double>(count)) : 1e9;
}

double level_db_between(double energy_a, double energy_b) {
  if (!(energy_a > 0.0) || !(energy_b > 0.0)) return 1e9;
  return std::fabs(10.0 * std::log10(energy_a / energy_b));
}

std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

struct Candidate {
  std::uint64_t end;
  double approx;
};

}  // namespace

std::uint64_t seam_half_window(std::uint32_t sample_rate, std::uint64_t period) {
  return std::max<std::uint64_t>(period, round32(0.01f * static_cast<float>(sample_rate)));
}

SeamQuality seam_quality(const SampleChannels& channels, std::uint32_t sample_rate, std::uint64_t start,
                         std::uint64_t end, std::uint64_t half) {
  SeamQuality q;
  if (channels.empty() || half == 0 || end <= start || start < half) return q;
  const std::uint64_t n = channels.front().size();
  const std::uint64_t w = level_window(sample_rate);
  for (const auto& ch : channels)
    if (ch.size() != n) return q;
  if (end + std::max(half, w) > n) return q;

  double diff = 0.0, energy = 0.0, level_s = 0.0, level_e = 0.0;
  q.step_ratio = 0.0;
  for (const auto& ch : channels) {
    double slope = 0.0;
    for (std::uint64_t k = 0; k < 2 * half; ++k) {
      const double a = ch[start - half + k], b = ch[end - half + k];
      diff += (a - b) * (a - b);
      energy += a * a + b * b;
      if (k > 0) {
        const double d = b - static_cast<double>(ch[end - half + k - 1]);
        slope += d * d;
      }
    }
    for (std::uint64_t k = 0; k < w; ++k) {
      level_s += static_cast<double>(ch[start + k]) * ch[start + k];
      level_e += static_cast<double>(ch[end + k]) * ch[end + k];
    }
    // The jump is heard against the waveform's own steps there: at an upward zero crossing both
    // ends lie within one sample's rise of zero, and a steep harmonic wave rises far more in one
    // sample at its crossings than on average. The rise is taken across each point (half the
    // step from the sample before to the one after), so that a lone spike is no rise.
    const double rms_slope = std::sqrt(slope / static_cast<double>(2 * half - 1));
    const double own_step = std::max({rms_slope, 0.5 * std::fabs(static_cast<double>(ch[end + 1]) - ch[end - 1]),
                                      0.5 * std::fabs(static_cast<double>(ch[start + 1]) - ch[start - 1])});
    const double step = std::fabs(static_cast<double>(ch[start]) - static_cast<double>(ch[end]));
    // A silent channel has no slope; any step in it is then a click.
    const double ratio = own_step > 0.0 ? step / own_step : (step > 0.0 ? 1e9 : 0.0);
    q.step_ratio = std::max(q.step_ratio, ratio);
  }
  q.mismatch = energy > 0.0 ? diff / energy : 2.0;
  q.level_step_db = level_db_between(level_s, level_e);
  q.envelope_db = envelope_difference_db(EnergySums(channels), n, sample_rate, start, end);
  return q;
}

LevelCourseMeter::LevelCourseMeter(const SampleChannels& channels, std::uint32_t sample_rate)
    : sums_(std::make_unique<EnergySums>(channels)), sample_rate_(sample_rate),
      n_(channels.empty() ? 0 : channels.front().size()) {
  for (const auto& ch : channels)
    if (ch.size() != n_) n_ = 0;
}
LevelCourseMeter::~LevelCourseMeter() = default;

double LevelCourseMeter::operator()(std::uint64_t start, std::uint64_t end, std::uint64_t from, std::uint64_t to) const {
  if (n_ == 0 || sample_rate_ == 0 || end <= start || end > n_) return 1e9;
  return level_course_db(*sums_, sample_rate_, start, end, from, std::min(to, n_));
}

double level_course_db(const SampleChannels& channels, std::uint32_t sample_rate, std::uint64_t start,
                       std::uint64_t end, std::uint64_t from, std::uint64_t to) {
  if (channels.empty() || sample_rate == 0 || end <= start) return 1e9;
  const std::uint64_t n = channels.front().size();
  for (const auto& ch : channels)
    if (ch.size() != n) return 1e9;
  if (end > n) return 1e9;
  return level_course_db(EnergySums(channels), sample_rate, start, end, from, std::min(to, n));
}

bool is_seamless(const SeamQuality& q) {
  return q.mismatch <= kMaxSeamMismatch && q.step_ratio <= kMaxSeamStepRatio && q.level_step_db <= kMaxSeamLevelStepDb &&
         q.envelope_db <= kMaxSeamEnvelopeDb;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> seamless_loop(const SampleChannels& channels,
                                                                     std::uint32_t sample_rate,
                                                                     std::pair<std::uint64_t, std::uint64_t> loop,
                                                                     std::uint64_t period, const SeamBounds& bounds,
                                                                     SeamQuality* closest,
                                                                     LevelMatchedSeam* level_matched) {
  if (channels.empty() || sample_rate == 0) return std::nullopt;
  const std::uint64_t n = channels.front().size();
  for (const auto& ch : channels)
    if (ch.size() != n) return std::nullopt;
  const std::uint64_t half = seam_half_window(sample_rate, period);
  const std::uint64_t w = level_window(sample_rate);
  const std::uint64_t fit = std::max(half, w);
  const std::uint64_t latest_end = std::min(bounds.latest_end, sub_sat(n, fit));
  const std::uint64_t min_len = std::max<std::uint64_t>(bounds.min_len, 1);
  const EnergySums sums(channels);

  // Starts: the given one first, then a grid over the whole start region (every 50 ms, at most 24
  // more), since a slow beat or vibrato may line up only for some starts.
  std::vector<std::uint64_t> starts;
  auto add_start = [&](std::uint64_t s) {
    if (s < bounds.earliest_start || s > bounds.latest_start || s < half || s + fit > n) return;
    if (std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
  };
  add_start(loop.first);
  if (bounds.latest_start > bounds.earliest_start) {
    const std::uint64_t region = bounds.latest_start - bounds.earliest_start;
    const std::uint64_t grid = std::max<std::uint64_t>(w, region / 24 + 1);
    for (std::uint64_t s = bounds.earliest_start; s <= bounds.latest_start; s += grid) add_start(s);
  }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> best;
  double best_mismatch = 0.0;
  for (const std::uint64_t s : starts) {
    const std::uint64_t e_lo = std::max({s + min_len, bounds.earliest_end, half});
    if (e_lo > latest_end) continue;
    const std::uint64_t e_hi = latest_end;
    const std::uint64_t span = e_hi - e_lo + 1;
    const std::uint64_t tpl = 2 * half;
    const std::size_t size = next_pow2(static_cast<std::size_t>(span + 2 * tpl));
    auto plan = platform::fft::RealFft::create(size);
    if (!plan) return std::nullopt;
    // corr[c][m]: the template around s against the window around e_lo + m, by one transform of
    // the region and one of the template per channel.
    std::vector<double> cross(span, 0.0);
    std::vector<std::complex<float>> tpl_spec(plan->bins());
    for (const auto& ch : channels) {
      float* t = plan->time_buffer();
      std::fill(t, t + size, 0.0f);
      std::copy(ch.begin() + static_cast<std::ptrdiff_t>(s - half), ch.begin() + static_cast<std::ptrdiff_t>(s + half), t);
      plan->forward_in_place();
      std::copy(plan->spectrum_buffer(), plan->spectrum_buffer() + plan->bins(), tpl_spec.begin());
      std::fill(t, t + size, 0.0f);
      const std::uint64_t region = span - 1 + tpl;
      std::copy(ch.begin() + static_cast<std::ptrdiff_t>(e_lo - half),
                ch.begin() + static_cast<std::ptrdiff_t>(e_lo - half + region), t);
      plan->forward_in_place();
      std::complex<float>* spec = plan->spectrum_buffer();
      for (std::size_t b = 0; b < plan->bins(); ++b) spec[b] *= std::conj(tpl_spec[b]);
      plan->inverse_in_place();
      const float* c = plan->time_buffer();
      for (std::uint64_t m = 0; m < span; ++m) cross[m] += static_cast<double>(c[m]) / static_cast<double>(size);
    }
    const double ea = sums.all(s - half, tpl);
    const double level_s = sums.all(s, w);
    std::vector<double> approx(span, 2.0);
    for (std::uint64_t m = 0; m < span; ++m) {
      const double total = ea + sums.all(e_lo + m - half, tpl);
      if (total > 0.0) approx[m] = (total - 2.0 * cross[m]) / total;
    }
    // Only the bottom of each dip of the mismatch: the neighbours of a good seam are the same
    // seam a sample off.
    std::vector<Candidate> candidates;
    for (std::uint64_t m = 0; m < span; ++m) {
      if ((m > 0 && approx[m - 1] < approx[m]) || (m + 1 < span && approx[m + 1] < approx[m])) continue;
      const std::uint64_t e = e_lo + m;
      if (level_db_between(level_s, sums.all(e, w)) > kMaxSeamLevelStepDb) continue;
      // The level heard across the jump: the end of the loop into its start.
      if (e >= s + w && level_db_between(level_s, sums.all(e - w, w)) > kMaxSeamLevelStepDb) continue;
      const double envelope = envelope_difference_db(sums, n, sample_rate, s, e);
      const double course = level_course_db(sums, sample_rate, s, e, bounds.course_from, std::min(bounds.course_to, n));
      // Only loops at least half as long as the given one: a short loop repeats audibly.
      if (level_matched && 2 * (e - s) >= loop.second - loop.first) {
        // A crossfade hides the waveform but not the level course: the seam that best repeats the
        // course (else the envelope around the seam) wins, the waveform breaking ties.
        const double score = course < 1e9 ? course : 100.0 + std::min(envelope, 1e6);
        if (!level_matched->found || score < level_matched->score ||
            (score == level_matched->score && approx[m] < level_matched->mismatch))
          *level_matched = LevelMatchedSeam{true, {s, e}, approx[m], score};
      }
      if (envelope > kMaxSeamEnvelopeDb || course > kMaxLevelCourseDb) continue;
      candidates.push_back({e, approx[m]});
    }
    // The transform's rounding is small against a poor seam but not against a good one: the best
    // few by the fast measure are measured again exactly.
    const std::size_t keep = std::min<std::size_t>(candidates.size(), 8);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                      [](const Candidate& a, const Candidate& b) { return a.approx < b.approx; });
    for (std::size_t i = 0; i < keep; ++i) {
      const SeamQuality q = seam_quality(channels, sample_rate, s, candidates[i].end, half);
      if (closest && q.mismatch < closest->mismatch) *closest = q;
      if (!is_seamless(q)) continue;
      if (!best || q.mismatch < best_mismatch) {
        best = std::make_pair(s, candidates[i].end);
        best_mismatch = q.mismatch;
      }
    }
  }
  return best;
}

}  // namespace velmora::tools::cyclescout
