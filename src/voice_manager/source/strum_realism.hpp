#pragma once
// Preparing the choice among several candidate samples of one played note: candidates are split
// by recorded note relative to the played note, and among those recorded at the played note one
// group of takes whose tunings agree (within 6 cents) is kept. Pure functions.
#include <cstdint>
#include <vector>

#include "sample_loader/loading/sample_data.hpp"

namespace velmora::voice_manager {

/// Candidate positions by recorded note, each ascending: at, above and below the played note.
struct NoteSplit {
  std::vector<std::size_t> same;
  std::vector<std::size_t> above;
  std::vector<std::size_t> below;
  bool operator==(const NoteSplit&) const = default;
};

/// The recorded note of each candidate, in candidate order.
std::vector<std::uint8_t> collect_root_notes(const std::vector<sample_loader::loading::SampleHandle>& candidates);
/// Splits candidate positions by their note against `played`.
NoteSplit split_by_root_note(const std::vector<std::uint8_t>& notes, std::uint8_t played);
/// The tune offset (cents) of each candidate listed in `same`, in that order.
std::vector<std::int32_t> collect_tune_cents(const std::vector<std::size_t>& same,
                                             const std::vector<sample_loader::loading::SampleHandle>& candidates);
/// Positions into `same` of the chosen tuning cluster, ascending. Clusters are cut where sorted
/// neighbours differ by more than 6 cents; more than two are re-cut at the widest gap. With
/// `prefer_in_tune` the group nearest true pitch wins (ties: the lower group); otherwise a
/// xorshift step of the seed picks the group stably.
std::vector<std::size_t> choose_tune_cluster(const std::vector<std::int32_t>& tune_cents, bool prefer_in_tune,
                                             std::uint64_t seed);

/// The note-on seed: layer + note * 1099511628211 + tone_code * 0x9E3779B97F4A7C15 +
/// 0xD1B54A32D192ED03 (wrapping).
std::uint64_t strum_seed(std::uint8_t layer, std::uint8_t note, std::uint16_t tone_code) noexcept;

}  // namespace velmora::voice_manager
