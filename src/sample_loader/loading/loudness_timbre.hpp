#pragma once
// Loudness gain and timbre of an instrument folder, measured on short excerpts of a few of its
// samples and stored in its instrument.json.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tone/tone_info.hpp"
#include "core/result.hpp"

namespace velmora::sample_loader::loading {

inline constexpr std::string_view kAnalysisTarget = "velmora::sample_loader::analysis";

struct ReferenceCandidate {
  std::uint8_t note = 0;
  std::filesystem::path path;
  bool operator==(const ReferenceCandidate&) const = default;
};

/// The folder's loudest-layer primary samples (else all of them; else those of its digit-named
/// sub-folders), sorted by note.
std::vector<ReferenceCandidate> collect_reference_candidates(const std::filesystem::path& folder);

struct AudioExcerpt {
  std::vector<float> mono;
  std::uint32_t sample_rate = 0;
};

/// The first `ms` milliseconds as one mono channel (empty when fewer than 1000 frames are wanted).
core::Result<AudioExcerpt> probe_audio_file(const std::filesystem::path& path, std::uint32_t ms);

/// Level of an excerpt in dBFS RMS (-100 for silence or nothing).
double rms_dbfs(const std::vector<float>& values);
/// The gain that brings `level_db` to -18 dBFS, held within -20..30 and rounded to 0.01 dB.
float loudness_gain_for_level(double level_db);

/// Measures the folder's reference sample and stores the gain. A reference that is silent, too
/// short or unreadable stores nothing and is reported as an error.
core::Result<float> measure_loudness_gain(const std::filesystem::path& library_root, const std::filesystem::path& folder,
                                          tone::ToneInfoTable& tones = tone::TONE_INFO_TABLE);

struct TimbreFeatures {
  float centroid_ratio = 0, hf_ratio = 0, attack_ms = 0, decay_db = 0;
};
struct TimbreResult {
  float brightness = 0, pluckiness = 0;
  TimbreFeatures mean;
  std::uint32_t samples = 0;
};

/// Features of one mono excerpt of a sample recorded at `note`; none when it is too short or silent.
std::optional<TimbreFeatures> timbre_features(const std::vector<float>& mono, std::uint32_t rate, std::uint8_t note);
/// Scores of averaged features.
TimbreResult timbre_scores(const TimbreFeatures& mean, std::uint32_t samples);
/// Number of the thresholds 30, 43, 63 that the brightness reaches.
int brightness_band(float brightness);

core::Result<TimbreResult> timbre_analysis(const std::filesystem::path& folder);

/// True when the folder's instrument.json can be read and parsed but holds no current timbre
/// block: "timbre" is not an object with a numeric "version", or that version is not the unsigned
/// integer 2. A missing or broken instrument.json is never measured.
bool timbre_needs_measuring(const std::filesystem::path& folder);

/// Body of one timbre-pass worker over a shared folder list.
void timbre_job(std::shared_ptr<std::pair<std::mutex, std::vector<std::filesystem::path>>> folders);

}  // namespace velmora::sample_loader::loading
