/*
 * Decides from the spelling of a stem alone whether it is an auxiliary sample. The suffix rules
 * run on the stem without its variant letter, and the prefix rules on the whole stem.
 */
#include "tools/common/sample_stems.hpp"

namespace velmora::tools::sample_stems {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The stem without a trailing "_" plus one lower-case letter (a round-robin variant).
std::string_view base_of(std::string_view stem) {
  if (stem.size() >= 2 && stem[stem.size() - 2] == '_' && stem.back() >= 'a' && stem.back() <= 'z')
    return stem.substr(0, stem.size() - 2);
  return stem;
}

}  // namespace

bool is_auxiliary_stem(std::string_view stem) {
  if (stem.size() < 2) return false;
  const std::string_view base = base_of(stem);
  if (ends_with(base, "_rel")) return true;
  // Covers numbered releases: "C4_rel12_c" loses "_c", and the rest after "_rel" is "12".
  // "C4_release" leaves "ease" and does not match.
  if (auto at = base.rfind("_rel"); at != std::string_view::npos) {
    std::string_view rest = base.substr(at + 4);
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  if (ends_with(base, "_stab")) return true;
  if (starts_with(stem, "pedalDown") || starts_with(stem, "pedalUp")) return true;
  // The mark must end the stem or be followed by an underscore, so "s3x_b" matches but "s3xb" does
  // not.
  if (stem.size() >= 3 && (stem[0] == 's' || stem[0] == 'S') && stem[1] >= '0' && stem[1] <= '6' &&
      (stem[2] == 'x' || stem[2] == 'X') && (stem.size() == 3 || stem[3] == '_'))
    return true;
  if (ends_with(base, "_pm")) return true;
  return false;
}

}  // namespace velmora::tools::sample_stems
