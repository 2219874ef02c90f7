/*
 * Derives an instrument type from a category word and folder names by fixed rules and word lists.
 * instrument_kind_from_name settles melody and bass by the second folder of the path and hands
 * other categories to kind_from_category_and_name. There the category folder decides, except under
 * orch, where words in the name do. An orch name that says nothing is tried again with its parent
 * folder's name.
 */
#include "sample_loader/instrument_kind.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace velmora::sample_loader::instrument_kind {

namespace {

// The lists are searched as substrings of a lower-cased name, so entries must be lower case to
// match; horn also covers horns.
constexpr std::array<std::string_view, 12> kWindWords = {"horn", "brass", "trumpet", "trombone", "tuba", "sax",
                                                         "flute", "clarinet", "oboe", "bassoon", "woodwind", "wind"};
constexpr std::array<std::string_view, 7> kStringWords = {"cello", "violin", "viola", "contrabass",
                                                          "double-bass", "doublebass", "string"};
// Overlaps the string words at contrabass, double-bass and doublebass, so the order of the tests
// matters wherever both lists are used. upright is found only here.
constexpr std::array<std::string_view, 6> kDoubleBassWords = {"upright", "double-bass", "double_bass",
                                                              "double bass", "doublebass", "contrabass"};
constexpr std::array<std::string_view, 3> kSectionWords = {"quartet", "section", "ensemble"};

template <std::size_t N>
bool contains_any(std::string_view n, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (n.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view n, std::string_view w) { return n.find(w) != std::string_view::npos; }

/// Path components as text; invalid UTF-8 components give none.
std::vector<std::optional<std::string>> components(const std::filesystem::path& p) {
  // An invalid component keeps its place as an empty slot. Dropping it would make the callers take
  // a different folder for the name or its parent.
  std::vector<std::optional<std::string>> out;
  for (const auto& c : p) {
    if (c.empty() || c == "/" ) continue;
    if (core::is_valid_utf8(c.native())) out.emplace_back(c.native());
    else out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace

std::string normalized_name(std::string_view name) { return core::to_lower(core::trim(name)); }

// Matches are exact and case-sensitive apart from the synth_ prefix: synth_pad gives Synth, synth
// alone gives Unknown. substr from 0 is valid for shorter words as well.
InstrumentType category_folder_type(std::string_view c) {
  if (c == "pianos") return InstrumentType::Piano;
  if (c == "e-piano") return InstrumentType::Epiano;
  if (c == "organs") return InstrumentType::Organ;
  if (c == "guitars") return InstrumentType::Guitar;
  if (c == "mallets") return InstrumentType::Mallet;
  if (c == "voices" || c == "vocals" || c == "voice") return InstrumentType::Voice;
  if (c == "choir") return InstrumentType::Choir;
  if (c.substr(0, 6) == "synth_") return InstrumentType::Synth;
  return InstrumentType::Unknown;
}

bool is_wind_name(std::string_view name) { return contains_any(normalized_name(name), kWindWords); }
bool is_double_bass_name(std::string_view name) { return contains_any(normalized_name(name), kDoubleBassWords); }

InstrumentType kind_from_category_and_name(std::string_view category, std::string_view name) {
  const std::string n = normalized_name(name);
  // Tested ahead of the category, so a harmonica filed under pianos is still a Harmonica.
  if (contains(n, "harmonica")) return InstrumentType::Harmonica;
  if (category != "orch") return category_folder_type(category);
  if (contains(n, "harp")) return InstrumentType::Harp;
  if (contains(n, "choir") || contains(n, "chorus")) return InstrumentType::Choir;
  if (contains(n, "voice") || contains(n, "vocal")) return InstrumentType::Voice;
  // Only the bare plural means a section. A name like french horns goes on and ends as Wind
  // through horn.
  if (n == "horns") return InstrumentType::WindSection;
  const bool wind = contains_any(n, kWindWords);
  const bool strings = contains_any(n, kStringWords);
  // Section words come before the solo types, so violin section gives StringsSection and not
  // Strings. Wind wins when both families are named, and quartet alone gives Unknown.
  if (contains_any(n, kSectionWords)) {
    if (wind) return InstrumentType::WindSection;
    if (strings) return InstrumentType::StringsSection;
    return InstrumentType::Unknown;
  }
  if (wind) return InstrumentType::Wind;
  // Must precede the strings test, or contrabass, which is in both lists, would end as Strings.
  if (contains_any(n, kDoubleBassWords)) return InstrumentType::DoubleBass;
  if (strings) return InstrumentType::Strings;
  return InstrumentType::Unknown;
}

InstrumentType instrument_kind_from_name(std::string_view category, const std::filesystem::path& relative) {
  const auto parts = components(relative);
  // Stays empty when the path is empty or its last component is not valid UTF-8; the name tests
  // then find nothing.
  const std::string name = (!parts.empty() && parts.back()) ? *parts.back() : std::string();
  if (contains(normalized_name(name), "harmonica")) return InstrumentType::Harmonica;
  if (category == "melody" || category == "bass") {
    std::string sub;
    int valid = 0;
    for (const auto& p : parts) {
      if (!p) continue;
      // Counts valid components only and stops at the second: melody/wind/Flute gives wind.
      if (++valid == 2) {
        sub = *p;
        break;
      }
    }
    if (category == "melody" && sub == "wind") return InstrumentType::Wind;
    if (category == "bass" && sub == "808") return InstrumentType::Synth;
    if (category == "bass" && sub == "bass_gtr") return InstrumentType::BassGuitar;
    if (sub == "orch") {
      // Wind words are ruled out first, so contrabass trombone gives Unknown here instead of
      // DoubleBass.
      if (is_wind_name(name)) return InstrumentType::Unknown;
      if (is_double_bass_name(name)) return InstrumentType::DoubleBass;
    }
    return InstrumentType::Unknown;
  }
  const InstrumentType kind = kind_from_category_and_name(category, name);
  // For chords/orch/Violin Section/Legato the name Legato gives Unknown, and the parent then gives
  // StringsSection. Only one level up is tried.
  if (kind == InstrumentType::Unknown && category == "orch") {
    const std::string parent = (parts.size() >= 2 && parts[parts.size() - 2]) ? *parts[parts.size() - 2] : std::string();
    return kind_from_category_and_name("orch", parent);
  }
  return kind;
}

}  // namespace velmora::sample_loader::instrument_kind
