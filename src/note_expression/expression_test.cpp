#include "note_expression/expression.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::note_expression {
namespace {

TEST(MpeExpressionTable, WritesOfTheInputHandler) {
  MidiExpressionTable t;
  auto& e = t.entries[2][5];
  EXPECT_EQ(e.bend(), kBendCentre);
  EXPECT_EQ(e.release_velocity.load(), 64);

  // Pitch-bend sensitivity through registered parameter 0: MSB semitones, LSB cents (at most 99).
  t.controller(2, 5, 6, 3);  // no parameter selected yet: ignored
  EXPECT_EQ(e.range_cents(), 0);
  t.controller(2, 5, 101, 0);
  t.controller(2, 5, 100, 0);
  t.controller(2, 5, 6, 2);
  EXPECT_EQ(e.range_cents(), 200);
  t.controller(2, 5, 38, 120);
  EXPECT_EQ(e.range_cents(), 299);
  t.controller(2, 5, 100, 1);  // another parameter: data entry no longer writes the range
  t.controller(2, 5, 6, 9);
  EXPECT_EQ(e.range_cents(), 299);

  t.pitch_bend(2, 5, 12000);
  t.pressure(2, 5, 77);
  t.controller(2, 5, 1, 33);
  EXPECT_EQ(e.bend(), 12000);
  EXPECT_EQ(t.last_pitch_bend.load(), 12000);
  EXPECT_EQ(e.pressure.load(), 77);
  EXPECT_EQ(t.last_pressure.load(), 77);
  EXPECT_EQ(e.mod_wheel.load(), 33);
  EXPECT_EQ(t.last_mod_wheel.load(), 33);

  t.controller(2, 5, 74, 40);
  t.note_on(2, 5, 70, 90);
  EXPECT_EQ(e.bend(), kBendCentre);  // a sounding note-on centres the bend
  EXPECT_EQ(e.cc74_at_note.load(), 40);
  EXPECT_NE(e.held[1].load(), 0u);
  t.controller(2, 5, 123, 0);
  EXPECT_EQ(e.held[1].load(), 0u);
  t.note_off(2, 5, 70, 110);
  EXPECT_EQ(e.release_velocity.load(), 110);
  t.note_on(2, 5, 70, 0);
  EXPECT_EQ(e.release_velocity.load(), 64);

  // Ports and channels outside the table change only the process-wide values.
  t.pitch_bend(16, 0, 100);
  EXPECT_EQ(t.last_pitch_bend.load(), 100);
  EXPECT_EQ(t.find(16, 0), nullptr);
  EXPECT_EQ(t.find(0, 16), nullptr);
}

TEST(MpeExpressionTable, BendLimit) {
  MidiExpressionTable t;
  struct Case {
    float in, stored;
  };
  for (const Case c : {Case{12.0f, 12.0f}, Case{0.0f, 24.0f}, Case{-2.0f, 24.0f},
                       Case{std::numeric_limits<float>::infinity(), 24.0f}, Case{std::nanf(""), 24.0f}}) {
    t.set_mpe_bend_limit(c.in);
    EXPECT_EQ(t.mpe_bend_limit.load(), c.stored) << c.in;
  }
}

}  // namespace
}  // namespace velmora::note_expression
