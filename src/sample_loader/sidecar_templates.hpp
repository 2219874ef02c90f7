#pragma once
// The three templates of generated instrument.json files: flat, one half of a hi/lo layer-split
// pair, one part of an S/A/T/B choir. Each is a JSON object; keys come out sorted when written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::sample_loader::sidecar_templates {

/// Tone codes and note ranges of a choir set, written into the S part's voicing.satb.
struct SatbRanges {
  std::uint32_t s = 0, a = 0, t = 0, b = 0;
  std::uint32_t low = 0, high = 0;
  std::uint32_t s_low = 0, s_high = 0, a_low = 0, a_high = 0, t_low = 0, t_high = 0, b_low = 0, b_high = 0;
};

/// Default minimum holds (low ms, high ms) for a category and folder name: electric-piano words in
/// a "pianos" folder name give (150, 100); category type piano (300, 100); epiano (150, 100).
std::optional<std::pair<std::uint32_t, std::uint32_t>> piano_min_hold(std::string_view category,
                                                                      std::string_view folder_name);

/// Default varyTuneCents of a category, when it has one (2, 3 or 8).
std::optional<double> default_vary_tune_cents(std::string_view category);

nlohmann::json flat_sidecar_template(std::string_view id, std::string_view display_name, std::string_view category,
                                     std::uint64_t tone, std::string_view folder_name);

nlohmann::json layer_split_sidecar_template(std::string_view id, std::string_view name, std::string_view category,
                                            std::uint64_t tone, std::uint64_t partner, std::uint64_t lo_code,
                                            std::uint64_t hi_code, bool menu_hidden, bool with_layer_split);

nlohmann::json satb_sidecar_template(std::string_view id, std::string_view name, std::string_view category,
                                     std::uint64_t tone, bool menu_hidden, const std::optional<SatbRanges>& ranges);

}  // namespace velmora::sample_loader::sidecar_templates
