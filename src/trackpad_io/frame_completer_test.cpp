/*
 * Checks report assembly, button edges, the y flip, speeds and the contact limit by feeding
 * hand-made reports to a FrameCompleter and looking at the frames it returns. One helper builds
 * the reports and gives all contacts of a report the same position. The table cases compare
 * contact ids, while the other tests read the derived fields or the number of contacts.
 */
#include "trackpad_io/frame_completer.hpp"

#include <gtest/gtest.h>

namespace velmora::trackpad_io {
namespace {

// y is in the pad's raw direction, so the default 0.25 comes out as 0.75 in a frame.
RawReport report(double t, std::vector<std::uint32_t> ids, std::optional<std::uint32_t> count,
                 bool button = false, float y = 0.25f) {
  RawReport r;
  r.time = t;
  r.contact_count = count;
  r.button = button;
  for (auto id : ids) r.contacts.push_back(ReportContact{id, 0.5f, y, 0.45f, true});
  return r;
}

std::vector<std::uint32_t> ids_of(const TouchFrame& f) {
  std::vector<std::uint32_t> out;
  for (const auto& c : f.contacts) out.push_back(c.id);
  return out;
}

TEST(FrameCompleter, AssemblyRules) {
  // An empty optional means the report completes no frame, while an empty list means a frame
  // without contacts.
  struct Step { RawReport in; std::optional<std::vector<std::uint32_t>> frame; };
  struct Case { const char* name; std::vector<Step> steps; };
  const Case cases[] = {
      {"no count: every report is a frame",
       {{report(0, {1}, std::nullopt), std::vector<std::uint32_t>{1}},
        {report(0.01, {1, 2}, std::nullopt), std::vector<std::uint32_t>{1, 2}}}},
      {"hybrid: count 5 then count 0 completes one frame of five",
       {{report(0, {1, 2}, 5), std::nullopt},
        {report(0, {3, 4, 5}, 0), std::vector<std::uint32_t>{1, 2, 3, 4, 5}}}},
      {"count 0 outside a frame is an empty frame",
       {{report(0, {7}, 0), std::vector<std::uint32_t>{}}}},
      {"count below the contacts completes at once with all of them",
       {{report(0, {1, 2, 3}, 2), std::vector<std::uint32_t>{1, 2, 3}}}},
      {"a new count discards the unfinished frame",
       {{report(0, {1}, 3), std::nullopt},
        {report(0.01, {4, 5}, 2), std::vector<std::uint32_t>{4, 5}}}},
      {"an absurd count counts as none",
       {{report(0, {1}, 1000000), std::vector<std::uint32_t>{1}}}},
  };
  for (const auto& c : cases) {
    // A new completer per case keeps an unfinished frame from reaching the next case.
    FrameCompleter fc;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto got = fc.feed(c.steps[i].in);
      // This must stop the test on a mismatch, because the expected list is dereferenced below
      // whenever a frame came back.
      ASSERT_EQ(got.has_value(), c.steps[i].frame.has_value()) << c.name << " step " << i;
      if (got) {
        EXPECT_EQ(ids_of(*got), *c.steps[i].frame) << c.name << " step " << i;
      }
    }
  }
}

TEST(FrameCompleter, ButtonEdgesFlippedYAndSpeed) {
  FrameCompleter fc;
  auto a = fc.feed(report(1.0, {1}, std::nullopt, true, 0.75f));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->button_down);
  EXPECT_FLOAT_EQ(a->contacts[0].y, 0.25f);
  EXPECT_EQ(a->contacts[0].vy, 0.0f) << "first sight";
  auto b = fc.feed(report(1.5, {1}, std::nullopt, true, 0.5f));
  EXPECT_FALSE(b->button_down);
  EXPECT_FALSE(b->button_up);
  // The flipped y went from 0.25 to 0.5 within 0.5 s, so the speed is 0.25 / 0.5 = 0.5.
  EXPECT_FLOAT_EQ(b->contacts[0].vy, 0.5f);
  auto same_time = fc.feed(report(1.5, {1}, std::nullopt, false, 0.25f));
  EXPECT_TRUE(same_time->button_up);
  EXPECT_EQ(same_time->contacts[0].vy, 0.0f) << "no time passed";
  fc.feed(report(1.6, {}, std::nullopt));
  auto again = fc.feed(report(1.7, {1}, std::nullopt, false, 0.0f));
  EXPECT_EQ(again->contacts[0].vy, 0.0f) << "seen again after a frame without it";
  EXPECT_FLOAT_EQ(again->contacts[0].y, 1.0f);
}

TEST(FrameCompleter, FrameSizeIsBounded) {
  FrameCompleter fc;
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 40; ++i) many.push_back(i);
  // 40 of 64 contacts leave the frame open, and the next 40 find only 24 places left.
  EXPECT_FALSE(fc.feed(report(0, many, 64)));
  auto done = fc.feed(report(0, many, 0));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->contacts.size(), kMaxFrameContacts);
}

}  // namespace
}  // namespace velmora::trackpad_io
