/*
 * Pins the numeric results of the tuning offsets and of the humanisation generators for accents,
 * gain, brightness and tuning. Each generator is seeded by `for_tone` and then advanced by its
 * `next_` calls, so an expected sequence holds only for that seed and that order of draws. Short
 * exact sequences catch a change in the arithmetic, while the longer loops check bounds and the
 * relation between successive draws.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "voice_manager/source/humanisation.hpp"
#include "voice_manager/source/tuning.hpp"

namespace velmora::voice_manager {
namespace {

struct OffsetCase {
  std::uint8_t system, note, anchor;
  float cents;
};

TEST(TuningOffset, SystemsAnchorsAndDegrees) {
  // Anchored and fixed-key systems are mixed on purpose: 71 with anchor 7 is degree 4 and gives
  // -13.69 in system 1, while system 5 gives -9.78 for note 61 under anchors 0 and 5 alike.
  const OffsetCase cases[] = {
      {0, 64, 0, 0.0f},      {0, 61, 7, 0.0f},       {1, 64, 0, -13.69f},   {1, 67, 0, 1.96f},
      {1, 71, 7, -13.69f},   {1, 67, 7, 0.0f},       {5, 61, 0, -9.78f},    {5, 61, 5, -9.78f},
      {11, 64, 0, -15.09f},  {9, 61, 0, 26.32f},     {9, 66, 0, -31.58f},   {10, 64, 0, -12.90f},
      {2, 70, 0, -31.17f},   {13, 61, 0, -23.95f},   {12, 64, 0, -13.69f},  {3, 64, 0, 7.82f},
      {1, 64 + 12 * 10, 0, -13.69f},  // notes above 127: only the pitch class counts
      {14, 64, 0, 0.0f},              // unknown system id
  };
  for (const auto& c : cases) {
    // The expected values are written to two decimals, so the tolerance has to cover that
    // rounding.
    EXPECT_NEAR(tuning_offset_cents(c.system, c.note, c.anchor), c.cents, 0.011f)
        << int(c.system) << " " << int(c.note) << " " << int(c.anchor);
  }
  for (std::uint8_t system = 0; system <= 13; ++system) {
    // Exact equality works here because note 60 with anchor 0 is degree 0, where the pitch is 0
    // before and after snapping.
    EXPECT_EQ(tuning_offset_cents(system, 60, 0), 0.0f) << int(system);
    for (std::uint8_t note = 0; note < 24; ++note) {
      // The anchor is taken modulo 12; fixed-key temperaments ignore it.
      EXPECT_EQ(tuning_offset_cents(system, note, 14), tuning_offset_cents(system, note, 2));
      if (system == 5 || system == 6 || system == 7 || system == 8 || system == 13) {
        EXPECT_EQ(tuning_offset_cents(system, note, 5), tuning_offset_cents(system, note, 0));
      }
    }
  }
  EXPECT_EQ(tuning_system_name(tuning_system_from_id(11)), "Edo53");
  EXPECT_EQ(tuning_system_from_id(200), TuningSystem::TwelveTet);
}

TEST(Humanisation, AccentSequenceIsSeededAndNeverDoubles) {
  auto p = AccentPattern::for_tone(5);
  EXPECT_EQ(p.louder_threshold, 3);
  EXPECT_EQ(p.softer_threshold, 6);
  const int expected[] = {0, 0, -1, 0, 0, -1, 0, 1, 0, 0, -1, 0, 0, 0, -1, 0};
  // Each call advances `p`, so an extra draw before this loop would shift the whole sequence.
  for (int e : expected) EXPECT_EQ(next_accent(p), e);

  auto q = AccentPattern::for_tone(77);
  int previous = 0;
  for (int i = 0; i < 500; ++i) {
    const int a = next_accent(q);
    // Two neighbouring draws may not both be accents, whatever their signs; `previous` starts at 0
    // so the first draw is free.
    EXPECT_FALSE(a != 0 && previous != 0);
    EXPECT_GE(q.louder_threshold, 3);
    EXPECT_LE(q.louder_threshold, 5);
    EXPECT_GE(q.softer_threshold, 6);
    EXPECT_LE(q.softer_threshold, 10);
    previous = a;
  }
}

TEST(Humanisation, GainVariationBitExactAndBounded) {
  auto g = GainVariation::for_tone(5);
  // Hexadecimal literals fix the exact float bits, and the comparison below has no tolerance, so
  // even reordered arithmetic can fail it.
  const float expected[] = {-0x1.7f2df4p-3f, 0x1.d28ef6p-5f, -0x1.ca22a2p-6f,  -0x1.6631c4p-10f,
                            -0x1.035678p-6f, 0x1.cb49eap-3f, 0x1.4829f6p-24f,  0x1.3c41cep-8f};
  for (float e : expected) EXPECT_EQ(next_gain_variation_db(g), e);

  auto h = GainVariation::for_tone(9);
  int small_left = 0;
  for (int i = 0; i < 5000; ++i) {
    const float v = next_gain_variation_db(h);
    ASSERT_LE(std::fabs(v), 2.0f);
    // The countdown is checked before it is set again: a draw of 1.3 dB obliges the next two to
    // stay within 0.4 dB, and the third is free. As 0.4 is below 1, it cannot restart while those
    // checks pass.
    if (small_left > 0) {
      EXPECT_LE(std::fabs(v), 0.4f);
      --small_left;
    }
    if (std::fabs(v) > 1.0f) small_left = 2;
  }
}

TEST(Humanisation, BrightnessNeverRepeatsCloselyPerSample) {
  auto b = BrightnessVariation::for_tone(5);
  const char* names[] = {"a", "a", "a", "b", "a", "b", "b", "a"};
  // The history is kept per sample name: "a" gets -3 on its second draw and 0 on its third, and
  // the draws for "b" in between do not count as draws of "a".
  const float expected[] = {0, -3, 0, 0, -5, -4, -1, -1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(next_brightness_variation_db(b, names[i]), expected[i]) << i;
  // A sample last given -3 dB gets exactly 0 next.
  b.last["c"] = 3;
  EXPECT_EQ(next_brightness_variation_db(b, "c"), 0.0f);
}

TEST(Humanisation, TuningVariationBitExactAndClamped) {
  auto t = TuningVariation::for_tone(5);
  // The fields are passed on by position in the braced argument below, so their order has to match
  // that parameter type.
  struct Draw {
    float a, b, c;
    bool loud;
    std::uint8_t v, n;
    bool chord;
    float h;
  };
  const Draw draws[] = {{20, 0, 20, true, 100, 60, false, 0}, {20, 0, 20, true, 120, 60, false, 0},
                        {20, 3, 20, false, 64, 62, false, 0}, {20, -5, 20, true, 127, 64, true, 4},
                        {20, 0, 20, true, 90, 64, false, 0},  {0, 0, 20, true, 90, 64, false, 0},
                        {20, 0, 20, false, 30, 50, false, 0}, {20, 0, 20, true, 110, 50, false, 0}};
  // All eight draws share `t`, so a changed row can also alter the results after it. The sixth row
  // passes 0 first and expects exactly 0.
  const float expected[] = {0x1.c7d704p-1f,  -0x1.d65864p-10f, 0x1.516e1cp-1f,  0x1.44c154p+2f,
                            0x1.8982a8p+1f,  0.0f,             -0x1.13b854p-2f, 0x1.bb11ecp+0f};
  for (int i = 0; i < 8; ++i) {
    const auto& d = draws[i];
    EXPECT_EQ(next_tuning_variation_cents(t, {d.a, d.b, d.c, d.loud, d.v, d.n, d.chord, d.h}), expected[i]) << i;
  }

  // A = 0 leaves the record untouched.
  const auto before = t;
  EXPECT_EQ(next_tuning_variation_cents(t, {0.0f, 0, 0, true, 100, 60, false, 0}), 0.0f);
  EXPECT_EQ(t.state, before.state);
  EXPECT_EQ(t.has_previous, before.has_previous);

  // A = 10, c = 0, b = 0: every result within the threshold plus 2 cents; repeats move <= 2.
  auto u = TuningVariation::for_tone(3);
  float previous = 0.0f;
  for (int i = 0; i < 2000; ++i) {
    // The flag alternates and the fifth value sweeps 0..127, so the bounds are tried over many
    // combinations.
    const float v = next_tuning_variation_cents(u, {10.0f, 0, 0, i % 2 == 0, static_cast<std::uint8_t>(i % 128), 60, false, 0});
    ASSERT_LE(std::fabs(v), 2.0f);
    if (i > 0) {
      // The small slack allows for float rounding in the subtraction; the first draw is skipped as
      // it has no predecessor.
      ASSERT_LE(std::fabs(v - previous), 2.0f + 1e-6f);
    }
    previous = v;
  }
}

}  // namespace
}  // namespace velmora::voice_manager
