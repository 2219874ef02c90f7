#pragma once
// Seamless loop points. Playback jumps from the loop end back to the loop start, so the sound
// after the start has to continue the sound before the end: the same waveform (no step or kink at
// the seam, in every channel) and the same level (no sawtooth at the loop period). A loop of the
// search whose seam clicks or pumps is moved to the nearby seam that matches best when that seam is
// seamless (the caller decides what happens to a loop that cannot be made seamless).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmora::tools::cyclescout {

/// The channels of one sample, all of the same length (a mono sample has one).
using SampleChannels = std::vector<std::span<const float>>;

struct SeamQuality {
  /// Residual energy of the waveform around the loop end against the waveform around the loop
  /// start (windows of `half` samples either side, summed over the channels), over the energy of
  /// both: 0 for identical waveforms, 1 for unrelated ones, 2 for opposite ones.
  double mismatch = 2.0;
  /// Largest over the channels of |x[start] - x[end]|, the step the jump adds to the signal's own
  /// step from x[end - 1], over the signal's own step there: the larger of its RMS
  /// sample-to-sample step around the seam and its rise across x[end] and across x[start]
  /// (half the difference of the samples either side).
  double step_ratio = 1e9;
  /// |dB| between the 50 ms RMS after the loop start and after the loop end (all channels).
  double level_step_db = 1e9;
  /// RMS over the 10 ms blocks within 150 ms either side of the seam of the dB difference between
  /// the level around the loop start and around the loop end: a slow swell, tremolo or vibrato has
  /// to be at the same point of its course at both ends, or every pass restarts it out of step.
  double envelope_db = 1e9;
};

/// Largest mismatch, step ratio and level step of a seamless seam. Sustained notes repeat their
/// waveform closely from period to period, so a good seam leaves a residual far under these.
inline constexpr double kMaxSeamMismatch = 0.02;
inline constexpr double kMaxSeamStepRatio = 1.0;
inline constexpr double kMaxSeamLevelStepDb = 0.5;
inline constexpr double kMaxSeamEnvelopeDb = 0.5;
/// Largest RMS dB difference of the level course one loop length apart (level_course_db).
inline constexpr double kMaxLevelCourseDb = 0.25;
/// Fewest 10 ms blocks the level-course comparison needs to count as measured.
inline constexpr std::size_t kMinCourseBlocks = 10;

/// The half window of the waveform comparison: one pitch period, at least 10 ms.
std::uint64_t seam_half_window(std::uint32_t sample_rate, std::uint64_t period);

/// Quality of the seam of the loop [start, end); the worst values when a window does not fit.
SeamQuality seam_quality(const SampleChannels& channels, std::uint32_t sample_rate, std::uint64_t start,
                         std::uint64_t end, std::uint64_t half);

bool is_seamless(const SeamQuality& q);

struct SeamBounds {
  std::uint64_t earliest_start = 0;  ///< no start before this
  std::uint64_t latest_start = 0;    ///< nor after this
  std::uint64_t earliest_end = 0;    ///< no end before this
  std::uint64_t latest_end = 0;      ///< nor after this
  std::uint64_t min_len = 1;         ///< shortest loop
  /// Where the sustain's level course begins (after the attack): the level-course comparison
  /// reads no earlier than this.
  std::uint64_t course_from = 0;
  /// Where it ends (before a release or fade): nor later than this.
  std::uint64_t course_to = std::numeric_limits<std::uint64_t>::max();
};

/// The nearby seam at least half as long as the given loop whose level matches across the jump (within kMaxSeamLevelStepDb, 50 ms after
/// the start against 50 ms before and after the end) and whose level course repeats best one loop
/// length apart (level_course_db; where that is not measurable, the envelope around the seam, and
/// the waveform mismatch between equals), whether or not it is seamless: the place to crossfade
/// when nothing is seamless.
struct LevelMatchedSeam {
  bool found = false;
  std::pair<std::uint64_t, std::uint64_t> loop;
  double mismatch = 2.0;
  double score = 1e300;  ///< the course in dB, or 100 + the envelope difference when unmeasurable
};

/// RMS over 10 ms blocks of the dB difference between the sound and the sound one loop length
/// later, wherever both lie between `from` and `to` (and the end of the channels): before the start (the
/// stretch from max(start - len, from) against the end of the loop) and after the end (the sound
/// past the loop end against the start of the loop). 0 for a sound that repeats its level course
/// at the loop length; the worst value (1e9) when fewer than kMinCourseBlocks blocks fit or a
/// block is silent.
double level_course_db(const SampleChannels& channels, std::uint32_t sample_rate, std::uint64_t start,
                       std::uint64_t end, std::uint64_t from,
                       std::uint64_t to = std::numeric_limits<std::uint64_t>::max());

struct EnergySums;

/// level_course_db for many loops of one sample: the running sums are built once.
class LevelCourseMeter {
 public:
  LevelCourseMeter(const SampleChannels& channels, std::uint32_t sample_rate);
  ~LevelCourseMeter();
  double operator()(std::uint64_t start, std::uint64_t end, std::uint64_t from,
                    std::uint64_t to = std::numeric_limits<std::uint64_t>::max()) const;

 private:
  std::unique_ptr<EnergySums> sums_;
  std::uint32_t sample_rate_;
  std::uint64_t n_;
};

/// The seamless loop nearest in kind to `loop`: its start, then starts spread over the bounds (every
/// 50 ms, at most 24 more), each with ends from the later of earliest_end and the start plus
/// min_len up to latest_end;
/// among the seams whose level and envelope match, and whose level course one loop length apart
/// (level_course_db from bounds.course_from) stays within kMaxLevelCourseDb, the one with the
/// smallest mismatch wins.
/// None when the winner is not seamless. `period`: the pitch period in samples (0 when unknown).
/// `closest`, when given, receives the quality of the seam with the smallest mismatch measured
/// (for debug lines); `level_matched`, when given, the best level-matched seam (LevelMatchedSeam).
std::optional<std::pair<std::uint64_t, std::uint64_t>> seamless_loop(const SampleChannels& channels,
                                                                     std::uint32_t sample_rate,
                                                                     std::pair<std::uint64_t, std::uint64_t> loop,
                                                                     std::uint64_t period, const SeamBounds& bounds,
                                                                     SeamQuality* closest = nullptr,
                                                                     LevelMatchedSeam* level_matched = nullptr);

}  // namespace velmora::tools::cyclescout
