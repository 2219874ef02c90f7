/*
 * Builds default instrument.json documents in memory; nothing here touches the disk. Each builder
 * starts from the same identity keys and the same behavior and voicing defaults, then overwrites
 * or adds what its kind of instrument needs. Settings without a value are mostly written as null
 * or false, while the holds, the tuning variation and the type are left out when there is no
 * default for them. Those defaults come from the category folder and, for holds and type, also
 * from the instrument's folder name.
 */
#include "sample_loader/sidecar_templates.hpp"

#include <array>
#include <string>

#include "sample_loader/instrument_kind.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::sidecar_templates {

using tone::InstrumentType;
using nlohmann::json;

namespace {

// Entries are compared with whole lower-cased words, so they must be lower case and free of the
// separators used below; a hyphenated entry could never match.
constexpr std::array<std::string_view, 7> kElectricPianoWords = {"rhodes", "electric", "wurlitzer", "wurli",
                                                                 "suitcase", "ep", "pianet"};

// Lower-cases a copy and cuts it at space, hyphen, slash and underscore. "Old-Rhodes" yields "old"
// and "rhodes" and matches, while "Steep" does not match "ep" because only whole words count.
bool has_electric_piano_word(std::string_view folder_name) {
  std::string lower;
  for (char c : folder_name) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  std::size_t start = 0;
  // Runs one step past the last character so that the final word, which has no separator after it,
  // is tested too.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == ' ' || lower[i] == '-' || lower[i] == '/' || lower[i] == '_') {
      const std::string_view word(lower.data() + start, i - start);
      for (auto w : kElectricPianoWords) {
        if (word == w) return true;
      }
      start = i + 1;
    }
  }
  return false;
}

// `partner` is null for flat and choir sidecars and the other half's tone code for a layer split.
// Holds and varyTuneCents are not set here, so only the flat template carries them.
json common_behavior(const json& partner) {
  return json{{"gain", 0.0},
              {"layerSplitPartner", partner},
              {"pianoFamily", false},
              {"supportsPedalDown", false},
              {"suppressReleaseOnChordChange", false},
              {"tailNotSmooth", false},
              {"usesPhraseStartDyn1", false}};
}

// layerSplit starts as null and is replaced by the layer-split builder when asked. There is no
// satb key here; the choir builder adds it.
json common_voicing() {
  return json{{"alwaysSustains", false}, {"disableHumanise", false}, {"forceMonophonic", false},
              {"layerSplit", nullptr},   {"lowestSampleMidi", nullptr}, {"melodyTone", nullptr},
              {"spreadBarZoom", nullptr}, {"spreadDefault", nullptr}, {"spreadHighMin", nullptr},
              {"spreadLowMin", nullptr}, {"voiceLead", nullptr}};
}

// Holds the top-level keys common to all three templates. The callers add behavior and voicing,
// and the flat one also adds type.
json identity(std::string_view id, std::string_view name, std::string_view category, std::uint64_t tone,
              bool menu_hidden) {
  json doc = json::object();
  doc["category"] = std::string(category);
  doc["id"] = std::string(id);
  doc["menuHidden"] = menu_hidden;
  doc["name"] = std::string(name);
  doc[std::string(sidecar::kToneKey)] = tone;
  return doc;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> piano_min_hold(std::string_view category,
                                                                      std::string_view folder_name) {
  // Has to come before the switch, which would give a "pianos" folder the longer 300 ms hold. The
  // words count only in that category, so a Rhodes filed elsewhere gets whatever its category
  // gives.
  if (category == "pianos" && has_electric_piano_word(folder_name)) return std::pair{150u, 100u};
  switch (instrument_kind::category_folder_type(category)) {
    case InstrumentType::Piano:
      return std::pair{300u, 100u};
    case InstrumentType::Epiano:
      return std::pair{150u, 100u};
    default:
      return std::nullopt;
  }
}

std::optional<double> default_vary_tune_cents(std::string_view category) {
  switch (instrument_kind::category_folder_type(category)) {
    case InstrumentType::Piano:
    case InstrumentType::Epiano:
      return 2.0;
    case InstrumentType::Guitar:
    case InstrumentType::Harp:
      return 8.0;
    case InstrumentType::Synth:
      return 3.0;
    case InstrumentType::Unknown:
      // "orch" has no instrument type of its own, so it is recognised by its exact name; other
      // unknown categories get no default.
      if (category == "orch") return 8.0;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

json flat_sidecar_template(std::string_view id, std::string_view display_name, std::string_view category,
                           std::uint64_t tone, std::string_view folder_name) {
  json doc = identity(id, display_name, category, tone, false);
  json behavior = common_behavior(nullptr);
  // Depends on the category alone, so an electric piano under "pianos" is still marked as piano
  // family although its low hold is the shorter 150 ms.
  behavior["pianoFamily"] = instrument_kind::category_folder_type(category) == InstrumentType::Piano;
  if (auto hold = piano_min_hold(category, folder_name)) {
    behavior["minHoldMsLow"] = hold->first;
    behavior["minHoldMsHigh"] = hold->second;
  }
  if (auto vary = default_vary_tune_cents(category)) behavior["varyTuneCents"] = *vary;
  doc["behavior"] = std::move(behavior);
  // The type looks at the folder name as well as the category, unlike pianoFamily above. The key
  // is omitted when the kind has no name.
  const auto kind = instrument_kind::kind_from_category_and_name(category, folder_name);
  if (auto name = tone::instrument_type_name(kind)) doc["type"] = std::string(*name);
  doc["voicing"] = common_voicing();
  return doc;
}

json layer_split_sidecar_template(std::string_view id, std::string_view name, std::string_view category,
                                  std::uint64_t tone, std::uint64_t partner, std::uint64_t lo_code,
                                  std::uint64_t hi_code, bool menu_hidden, bool with_layer_split) {
  json doc = identity(id, name, category, tone, menu_hidden);
  doc["behavior"] = common_behavior(partner);
  json voicing = common_voicing();
  // Without the flag layerSplit stays null, and `lo_code` and `hi_code` are ignored. The partner
  // code is written in either case.
  if (with_layer_split) {
    voicing["layerSplit"] =
        json{{std::string(sidecar::kHiToneKey), hi_code}, {std::string(sidecar::kLoToneKey), lo_code}, {"lowestNCount", 2}};
  }
  doc["voicing"] = std::move(voicing);
  return doc;
}

json satb_sidecar_template(std::string_view id, std::string_view name, std::string_view category, std::uint64_t tone,
                           bool menu_hidden, const std::optional<SatbRanges>& ranges) {
  json doc = identity(id, name, category, tone, menu_hidden);
  doc["behavior"] = common_behavior(nullptr);
  json voicing = common_voicing();
  // The satb key is written in both branches, as null when no ranges are passed, so choir sidecars
  // have the same set of keys for each part.
  if (ranges) {
    const SatbRanges& r = *ranges;
    voicing["satb"] = json{{"a", r.a},         {"aHigh", r.a_high}, {"aLow", r.a_low}, {"b", r.b},
                           {"bHigh", r.b_high}, {"bLow", r.b_low},   {"high", r.high}, {"low", r.low},
                           {"s", r.s},         {"sHigh", r.s_high}, {"sLow", r.s_low}, {"t", r.t},
                           {"tHigh", r.t_high}, {"tLow", r.t_low}};
  } else {
    voicing["satb"] = nullptr;
  }
  doc["voicing"] = std::move(voicing);
  return doc;
}

}  // namespace velmora::sample_loader::sidecar_templates
