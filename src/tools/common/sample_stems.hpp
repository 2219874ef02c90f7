#pragma once
// Tells the auxiliary samples of an instrument (releases, stabs, pedal noises, muted strings, palm
// mutes) from its sustained notes, by the library's file-naming vocabulary.
#include <string_view>

namespace velmora::tools::sample_stems {

/// True when the stem names an auxiliary sample that the loop finder must not treat as a sustained
/// note. Comparisons are byte-exact and case-sensitive.
bool is_auxiliary_stem(std::string_view stem);

}  // namespace velmora::tools::sample_stems
