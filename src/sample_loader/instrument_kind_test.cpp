/*
 * Pins how folder names map to instrument kinds, with one table per entry point. The first table
 * gives bare category names to category_folder_type. The second gives instrument_kind_from_name a
 * category plus a library-relative path, where the category, a folder along the path or the last
 * folder's name can settle the kind. A failing row prints its category or path, and the remaining
 * rows still run.
 */
#include "sample_loader/instrument_kind.hpp"

#include <gtest/gtest.h>

namespace velmora::sample_loader::instrument_kind {
namespace {

using K = InstrumentType;

TEST(InstrumentKind, CategoryFolderTypes) {
  struct Case {
    const char* category;
    K kind;
  };
  // Case and spelling both count: "Pianos" and "synths" stay Unknown, while the bare prefix
  // "synth_" is already enough for a synth category.
  const Case cases[] = {{"pianos", K::Piano}, {"Pianos", K::Unknown}, {"e-piano", K::Epiano}, {"organs", K::Organ},
                        {"guitars", K::Guitar}, {"mallets", K::Mallet}, {"vocals", K::Voice}, {"choir", K::Choir},
                        {"synth_pads", K::Synth}, {"synth_", K::Synth}, {"synth", K::Unknown}, {"synths", K::Unknown},
                        {"orch", K::Unknown}};
  for (const auto& c : cases) EXPECT_EQ(category_folder_type(c.category), c.kind) << c.category;
}

TEST(InstrumentKind, FromLibraryPaths) {
  struct Case {
    const char* category;
    const char* rel;
    K kind;
  };
  // Neighbouring rows differ in one detail to mark where a rule ends: "Doublebass Section" is a
  // string section but "Double Bass Section" is Unknown, and "melody/Wind" loses the match that
  // "melody/wind" has. With a part folder at the end, "melody/wind/Harmonica/hi" gives Wind,
  // although "melody/wind/Harmonica" gives Harmonica.
  const Case cases[] = {
      {"orch", "chords/orch/Horns", K::WindSection},
      {"orch", "chords/orch/French Horns", K::Wind},
      {"orch", "chords/orch/Horn Section", K::WindSection},
      {"orch", "chords/orch/Contrabassoon", K::Wind},
      {"melody", "melody/orch/Contrabassoon", K::Unknown},
      {"orch", "chords/orch/Double Bass", K::DoubleBass},
      {"orch", "chords/orch/Double Bass Section", K::Unknown},
      {"orch", "chords/orch/Doublebass Section", K::StringsSection},
      {"orch", "chords/orch/String Quartet", K::StringsSection},
      {"orch", "chords/orch/Sax Quartet", K::WindSection},
      {"orch", "chords/orch/Violin", K::Strings},
      {"orch", "chords/orch/Harpsichord", K::Harp},
      {"orch", "chords/orch/Choir Ensemble", K::Choir},
      {"orch", "chords/orch/Strings/Legato", K::Strings},
      {"guitars", "chords/guitars/Blues Harmonica", K::Harmonica},
      {"bass", "bass/x/My Harmonica", K::Harmonica},
      {"melody", "melody/wind/Flute", K::Wind},
      {"melody", "melody/Wind/Flute", K::Unknown},
      {"melody", "melody/orch/Upright Bass", K::DoubleBass},
      {"melody", "melody/orch/Cello", K::Unknown},
      {"bass", "bass/808/Sub", K::Synth},
      {"bass", "bass/bass_gtr/P Bass", K::BassGuitar},
      {"bass", "bass/Bass_Gtr/P Bass", K::Unknown},
      {"orch", "chords/orch/ HORNS ", K::WindSection},
      {"pianos", "chords/pianos/Grand/hi", K::Piano},
      {"orch", "chords/orch/Violins/lo", K::Strings},
      {"melody", "melody/wind/Harmonica/hi", K::Wind},
      {"melody", "melody/wind/Harmonica", K::Harmonica},
      {"melody", "melody/orch/Double Bass/hi", K::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(instrument_kind_from_name(c.category, c.rel), c.kind) << c.rel;
}

}  // namespace
}  // namespace velmora::sample_loader::instrument_kind
