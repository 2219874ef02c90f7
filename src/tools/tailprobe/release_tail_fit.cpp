#include "tools/tailprobe/release_tail_fit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sample_names/sample_names.hpp"
#include "tools/common/console.hpp"

namespace velmora::tools::tailprobe {

namespace {

std::uint32_t sound_end(const ReleaseAnalysis& r) {
  std::uint32_t end = r.sound_end > 0 ? std::min(r.sound_end, r.length) : r.length;
  if (r.end_trim && *r.end_trim > 0) end = std::min(end, *r.end_trim);
  return end;
}

double rate_of(const ReleaseAnalysis& r) { return r.sample_rate > 0 ? static_cast<double>(r.sample_rate) : 1.0; }

// Seconds from the release point to the end of the sound.
double tail_seconds(const ReleaseAnalysis& r) {
  const std::uint32_t end = sound_end(r);
  return end > *r.release_point ? static_cast<double>(end - *r.release_point) / rate_of(r) : 0.0;
}

}  // namespace

namespace {

// One line over the records of one velocity layer.
std::size_t fit_layer(const std::vector<ReleaseAnalysis*>& records, std::string_view label) {
  struct Point {
    double note, tail;
  };
  std::vector<Point> points;
  for (const ReleaseAnalysis* r : records) {
    if (!r->release_point || !r->note) continue;
    points.push_back({static_cast<double>(*r->note), tail_seconds(*r)});
  }
  const std::size_t k = points.size();
  if (k <= 3) return 0;

  std::vector<double> tails;
  for (const auto& p : points) tails.push_back(p.tail);
  std::sort(tails.begin(), tails.end());
  const double median = tails[k / 2];
  std::vector<double> dev;
  for (const auto& p : points) dev.push_back(std::fabs(p.tail - median));
  std::sort(dev.begin(), dev.end());
  const double scale = std::max(dev[k / 2], 1.0 / 48000.0);

  std::vector<Point> inliers;
  for (const auto& p : points)
    if (0.6745 * std::fabs(p.tail - median) / scale <= 3.5) inliers.push_back(p);
  const std::vector<Point>& fit = inliers.size() >= 4 ? inliers : points;

  TailLine line;
  line.fit_n = fit.size();
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& p : fit) {
    sx += p.note;
    sy += p.tail;
    sxy += p.note * p.tail;
    sxx += p.note * p.note;
  }
  const double n = static_cast<double>(line.fit_n);
  const double d = n * sxx - sx * sx;
  if (std::fabs(d) < 1e-9) {
    line.b = 0.0;
    line.a = sy / n;
  } else {
    line.b = (n * sxy - sx * sy) / d;
    line.a = (sy - line.b * sx) / n;
  }

  std::size_t corrected = 0;
  for (ReleaseAnalysis* record : records) {
    ReleaseAnalysis& r = *record;
    if (!r.release_point || !r.note) continue;
    const std::uint32_t end = sound_end(r);
    if (end <= *r.release_point) continue;
    const double tail = static_cast<double>(end - *r.release_point);
    const double predicted = std::max((line.a + line.b * static_cast<double>(*r.note)) * rate_of(r), 2200.0);
    if (!(predicted < tail)) continue;
    // end - predicted lies after the old point (predicted < tail) and before the end (predicted > 0).
    std::uint32_t moved = end - static_cast<std::uint32_t>(std::round(predicted));
    // A point found where the sustain ends moves no further than the sound still holds: past it
    // the played release would be skipped.
    if (r.held_until) moved = std::min(moved, *r.held_until);
    if (moved <= *r.release_point) continue;  // on the line but for rounding
    r.release_point = moved;
    ++corrected;
  }
  if (corrected > 0)
    out("  [FIT] {}: corrected {} sample(s) (line: tail={:.3f}s + {:.4f}s·midi, fit_n={})\n", label, corrected,
        line.a, line.b, line.fit_n);
  return corrected;
}

}  // namespace

std::optional<std::uint8_t> velocity_layer_of(std::string_view stem) {
  if (auto layer = sample_names::sample_dyn_layer(stem)) return layer;
  if (auto rr = sample_names::parse_round_robin_tag(stem)) return rr->layer;
  return std::nullopt;
}

std::size_t fit_release_tails(std::map<std::string, ReleaseAnalysis>& records, std::string_view label) {
  // The layers of a folder are played at different strengths and their tails differ (a soft
  // layer's release meets the noise floor at another time than a loud one's): one line over all
  // of them would move every point of the layers off it. Stems without a layer tag form one group.
  std::map<std::optional<std::uint8_t>, std::vector<ReleaseAnalysis*>> layers;
  for (auto& [stem, r] : records) layers[velocity_layer_of(stem)].push_back(&r);
  std::size_t corrected = 0;
  for (const auto& [layer, members] : layers) corrected += fit_layer(members, label);
  return corrected;
}

}  // namespace velmora::tools::tailprobe
