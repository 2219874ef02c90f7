/*
 * Checks the stem classifier against a list of names it must accept and a list of near misses it
 * must refuse.
 */
#include "tools/common/sample_stems.hpp"

#include <gtest/gtest.h>

namespace velmora::tools {
namespace {

TEST(ToolsSampleStems, AuxiliaryClassifier) {
  const char* auxiliary[] = {"C4_rel", "C4_rel_b", "C4_rel12", "C4_rel12_c", "_rel", "C4_stab", "C4_stab_a",
                             "pedalDown", "pedalDown3", "pedalUp_a", "s0x", "S6X", "s3x_b", "C4_pm", "C4_pm_a", "_pm"};
  // "C4_rel_2" and "C4_rel_B" are refused because a variant is one lower-case letter, and "s7x"
  // because the digit stops at 6.
  const char* sustained[] = {"C4_release", "C4_rel_2", "C4_rel_B", "C4_REL", "C4_stabs", "pedaldown", "PedalUp",
                             "s7x", "s3xb", "s3", "C4_pmx", "C4_PM", "_a", "C4", "060_C4"};
  for (const char* s : auxiliary) EXPECT_TRUE(sample_stems::is_auxiliary_stem(s)) << s;
  for (const char* s : sustained) EXPECT_FALSE(sample_stems::is_auxiliary_stem(s)) << s;
}

}  // namespace
}  // namespace velmora::tools
