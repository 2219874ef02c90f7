/*
 * Drives the touch engine frame by frame with hand-made contacts, then checks the notes or zone
 * hits it returns and the finger state it keeps. Time is the number each frame carries, so limits
 * of a few milliseconds are tested without waiting. A finger needs one frame to land and a later
 * one to strike, which is why most scenarios send the same contact twice. Fingers, key memory and
 * mode carry over between frames, so unrelated scenarios start with their own engine. The column
 * layout and string positions are also checked directly, without any frames.
 */
#include "trackpad_viz/engine.hpp"

#include <gtest/gtest.h>

#include "trackpad_viz/test_frames.hpp"

namespace velmora::trackpad_viz {
namespace {

using testing::finger;
using testing::frame;

// Zone hits are dropped and the order is kept, so an index into the result is the order in which
// the notes were struck.
std::vector<NoteIdentity> notes_of(const std::vector<GestureItem>& items) {
  std::vector<NoteIdentity> out;
  for (const auto& i : items) {
    if (const auto* n = std::get_if<NoteOn>(&i)) out.push_back(n->note);
  }
  return out;
}

// Lands a finger and holds it long enough to pass the strike gate; returns the notes of both frames.
std::vector<NoteIdentity> tap(TrackpadEngine& e, double t, TouchContact c) {
  // The gate wants at least 0.008 s since landing, so a second frame 0.01 s later clears it. The
  // landing frame's notes are kept too, so a strike that came too early would show up as an extra
  // note.
  auto a = notes_of(trackpad_engine_step(e, frame(t, {c})));
  auto b = notes_of(trackpad_engine_step(e, frame(t + 0.01, {c})));
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PianoColumns, DefaultLayoutWithoutRecords) {
  // With no keys the count is floor((0.95 - 0.2) / 0.2) = 3, which gives main columns 0 to 3
  // between the two strips. Column 3 would end at 0.9 and is stretched to 0.95 to meet the right
  // strip.
  const auto cols = piano_columns({}, 1.0f);
  struct Want { int id; float lo, hi; };
  const Want want[] = {{-1, 0.0f, 0.1f}, {0, 0.1f, 0.3f}, {1, 0.3f, 0.5f},
                       {2, 0.5f, 0.7f},  {3, 0.7f, 0.95f}, {6, 0.95f, 1.0f}};
  ASSERT_EQ(cols.size(), std::size(want));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].id, want[i].id) << i;
    EXPECT_NEAR(cols[i].lo, want[i].lo, 1e-6) << i;
    EXPECT_NEAR(cols[i].hi, want[i].hi, 1e-6) << i;
    EXPECT_FLOAT_EQ(cols[i].top_split, 0.8666667f);
    EXPECT_FLOAT_EQ(cols[i].bottom_split, 0.13333334f);
  }
}

TEST(PianoColumns, LiveMiddleKeyCalibratesSplitsAndStripBassStaysOutOfTheFit) {
  // The key at y 0.6 puts the top split at 0.6 + 0.15 = 0.75. The bottom split would be 0.6 - 0.15
  // = 0.45, above its limit of one third.
  const auto cols = piano_columns({KeyRecord{{0.4f, 0.6f}, 1, true, true, false}}, 1.0f);
  ASSERT_GE(cols.size(), 3u);
  EXPECT_EQ(cols[2].id, 1);
  EXPECT_TRUE(cols[2].calibrated);
  EXPECT_NEAR(cols[2].top_split, 0.75f, 1e-6);
  EXPECT_NEAR(cols[2].bottom_split, 0.33333334f, 1e-6) << "0.45 clamped";
  EXPECT_FALSE(cols[1].calibrated);

  // Weight 0 keeps the default splits whatever the keys.
  EXPECT_FLOAT_EQ(piano_columns({KeyRecord{{0.4f, 0.6f}, 1, true, true, false}}, 0.0f)[2].top_split,
                  0.8666667f);

  // A bass key played in the left strip is stored under column 0 with the strip flag set. As no
  // key sits in column 1, the layout leaves out main column 0.
  const auto strip = piano_columns({KeyRecord{{0.05f, 0.5f}, 0, true, true, true}}, 1.0f);
  ASSERT_GE(strip.size(), 2u);
  EXPECT_EQ(strip[1].id, 1) << "a strip-bass key starts the main columns at column 1";
  EXPECT_NEAR(strip[1].lo, 0.1f, 1e-6);
}

TEST(PianoColumns, InsertedBassColumnBetweenWideApartKeys) {
  // The keys are 0.33 apart, more than the 0.1 that calls for an insertion. The split falls at
  // (0.12 + 0.45) / 2 = 0.285, so the extra column runs from 0.265 to 0.305.
  const auto cols = piano_columns({KeyRecord{{0.12f, 0.5f}, 0, true, true, false},
                                   KeyRecord{{0.45f, 0.5f}, 1, true, true, false}},
                                  1.0f);
  int inserted = -1;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].inserted) inserted = static_cast<int>(i);
  }
  ASSERT_GT(inserted, 0);
  EXPECT_EQ(cols[inserted].id, 0);
  EXPECT_NEAR(cols[inserted].hi - cols[inserted].lo, 0.04f, 1e-5);
  EXPECT_EQ(cols[inserted + 1].id, 1);
  EXPECT_NEAR(cols[inserted - 1].hi, cols[inserted].lo, 1e-6);
}

TEST(Piano, StrikesInTheDefaultLayout) {
  // Size 0.5 gives level 3, but the bottom of the left strip gives level 1 even at size 0.2. In
  // the last case column 3 spans 0.7 to 0.95, so its right third starts near 0.867 and x 0.9 lies
  // inside it.
  struct Case { float x, y, size; NoteIdentity want; };
  const Case cases[] = {
      {0.4f, 0.5f, 0.5f, {0, 0, 1, 3}},   // L none
      {0.4f, 0.9f, 0.5f, {0, 1, 1, 3}},   // L above
      {0.4f, 0.1f, 0.5f, {0, 2, 1, 3}},   // L below
      {0.97f, 0.5f, 0.9f, {1, 0, 3, 1}},  // right strip: R with octave
      {1.0f, 0.5f, 0.2f, {1, 0, 3, 4}},   // x exactly 1 is the right strip
      {0.05f, 0.5f, 0.6f, {0, 0, 0, 2}},  // left strip middle: S none
      {0.05f, 0.05f, 0.2f, {0, 0, 0, 1}}, // left strip bottom: S at level 1
      {0.05f, 0.9f, 0.2f, {0, 1, 0, 4}},  // left strip top: S above
      {0.9f, 0.1f, 0.5f, {1, 2, 3, 3}},   // right third of column 3, bottom: R octave below
  };
  for (const auto& c : cases) {
    // A new engine for each case, because keys held or remembered from the case before would shift
    // the columns.
    auto e = trackpad_engine_new(kModePiano);
    const auto got = tap(e, 10.0, finger(1, c.x, c.y, c.size));
    ASSERT_EQ(got.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(got[0].octave, c.want.octave) << c.x << "," << c.y;
    EXPECT_EQ(got[0].cmd, c.want.cmd) << c.x << "," << c.y;
    EXPECT_EQ(got[0].button, c.want.button) << c.x << "," << c.y;
    EXPECT_EQ(got[0].level, c.want.level) << c.x << "," << c.y;
  }
}

TEST(Piano, GateRefusesSmallUntouchedAndShortFingers) {
  auto e = trackpad_engine_new(kModePiano);
  // Each probe fails one condition of the gate: size 0.1 is under 0.15, the second finger never
  // reports a tip, and the third is only 5 ms old when last seen.
  EXPECT_TRUE(tap(e, 10.0, finger(1, 0.4f, 0.5f, 0.1f)).empty());
  EXPECT_TRUE(tap(e, 20.0, finger(2, 0.4f, 0.5f, 0.5f, 0, false)).empty());
  // Lifted after 5 ms: never strikes.
  EXPECT_TRUE(notes_of(trackpad_engine_step(e, frame(30.0, {finger(3, 0.4f, 0.5f)}))).empty());
  EXPECT_TRUE(notes_of(trackpad_engine_step(e, frame(30.005, {finger(3, 0.4f, 0.5f)}))).empty());
  // Strikes are looked for among the contacts present in the frame, so lifting a finger cannot
  // trigger a late one.
  EXPECT_TRUE(notes_of(trackpad_engine_step(e, frame(30.02, {}))).empty());
  EXPECT_TRUE(e.touches.empty());
}

TEST(Piano, ModifierFingerMakesEveryStrikeStrongest) {
  auto e = trackpad_engine_new(kModePiano);
  // The bottom of the left strip doubles as the modifier area, so this finger plays its own note
  // and then acts as the modifier for others.
  ASSERT_EQ(tap(e, 10.0, finger(1, 0.05f, 0.05f, 0.2f)).size(), 1u);
  trackpad_engine_step(e, frame(10.1, {finger(1, 0.05f, 0.05f, 0.2f), finger(2, 0.6f, 0.5f, 0.2f)}));
  const auto got = notes_of(
      trackpad_engine_step(e, frame(10.11, {finger(1, 0.05f, 0.05f, 0.2f), finger(2, 0.6f, 0.5f, 0.2f)})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].button, 2);
  // Size 0.2 alone would give level 4.
  EXPECT_EQ(got[0].level, 1);
}

TEST(Piano, DoublesWithinATenthOfASecondAreSwallowed) {
  // The limit compares landing times: 10.05 - 10.0 is within 0.1 s and the new finger is
  // swallowed, while 10.2 - 10.0 is beyond it and the note sounds again.
  for (double later : {0.05, 0.2}) {
    auto e = trackpad_engine_new(kModePiano);
    ASSERT_EQ(tap(e, 10.0, finger(1, 0.6f, 0.5f)).size(), 1u);
    const double t = 10.0 + later;
    // The second finger lands near the first, on the same column: snapping keeps column 2.
    trackpad_engine_step(e, frame(t, {finger(1, 0.6f, 0.5f), finger(2, 0.61f, 0.5f)}));
    const auto got =
        notes_of(trackpad_engine_step(e, frame(t + 0.01, {finger(1, 0.6f, 0.5f), finger(2, 0.61f, 0.5f)})));
    if (later < 0.1) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(e.touches.at(1).keyed);
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].button, 2);
      // The newer finger takes over the key, so the older one must no longer count as holding it.
      EXPECT_FALSE(e.touches.at(1).keyed);
      EXPECT_EQ(e.touches.at(1).state, kStateNone);
    }
  }
}

TEST(Piano, ReachAfterAMiddlePressPlaysTheNextColumnBelow) {
  auto e = trackpad_engine_new(kModePiano);
  ASSERT_EQ(tap(e, 10.0, finger(1, 0.6f, 0.5f)).size(), 1u);
  // Lifting a key struck in the middle part stores it in the key memory and arms the reach rule
  // for the next strike.
  trackpad_engine_step(e, frame(10.05, {}));
  EXPECT_TRUE(e.release_memo);
  EXPECT_EQ(e.release_column, 2);
  ASSERT_EQ(e.key_memory.size(), 1u);
  // By position x 0.49 is in column 1, which spans 0.3 to 0.5, and past 0.433 where its right
  // third starts. Column 2 was just released, so the finger counts as reaching for it and plays D
  // below instead of L below.
  const auto got = tap(e, 10.1, finger(2, 0.49f, 0.1f));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].button, 2);
  EXPECT_EQ(got[0].cmd, 2);
}

TEST(Piano, IdlePauseClearsKeyMemoryAndMemoryIsBounded) {
  auto e = trackpad_engine_new(kModePiano);
  double t = 10.0;
  // Each round strikes and lifts one key, so 200 records are offered to a memory that holds 64.
  // The rounds follow 50 ms apart, too close to count as a pause.
  for (int i = 0; i < 200; ++i) {
    tap(e, t, finger(static_cast<std::uint32_t>(i + 1), 0.6f, 0.5f));
    trackpad_engine_step(e, frame(t + 0.02, {}));
    t += 0.05;
  }
  EXPECT_LE(e.key_memory.size(), kMaxKeyMemory);
  EXPECT_FALSE(e.key_memory.empty());
  // The last lift was about two seconds earlier. The pause has to empty the memory and give the
  // new finger weight 0, which means the default layout.
  trackpad_engine_step(e, frame(t + 2.0, {finger(999, 0.4f, 0.5f)}));
  EXPECT_TRUE(e.key_memory.empty());
  EXPECT_EQ(e.touches.at(999).weight, 0.0f);
}

TEST(Guitar, StrumCrossesStringsInTheDirectionOfTheMove) {
  struct Case { float from, to, vy; std::vector<std::uint8_t> buttons; };
  // The expected order follows the direction of travel, and a finger that does not move crosses
  // nothing.
  const Case cases[] = {{0.1f, 0.5f, 5.0f, {0, 1, 2}}, {0.5f, 0.1f, -5.0f, {2, 1, 0}},
                        {0.43f, 0.43f, 0.0f, {}}};
  for (const auto& c : cases) {
    auto e = trackpad_engine_new(kModeGuitar);
    EXPECT_TRUE(notes_of(trackpad_engine_step(e, frame(10.0, {finger(1, 0.3f, c.from)}))).empty());
    const auto got = notes_of(trackpad_engine_step(e, frame(10.1, {finger(1, 0.3f, c.to, 0.5f, c.vy)})));
    ASSERT_EQ(got.size(), c.buttons.size()) << c.from << "->" << c.to;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].button, c.buttons[i]);
      EXPECT_EQ(got[i].level, 2) << "started at x 0.3";
      EXPECT_EQ(got[i].cmd, 0);
    }
  }
  const auto six = strum_string_positions(6);
  EXPECT_NEAR(six[1], 0.29f, 1e-6);
  EXPECT_FLOAT_EQ(strum_string_positions(1)[0], 0.5f);
}

TEST(Guitar, StringGuardAndOnlyTheLargestFingerStrums) {
  auto e = trackpad_engine_new(kModeGuitar);
  // String 1 lies at 0.29, so finger 1 crosses it with each move between 0.25 and 0.33. The return
  // at 10.04 comes 20 ms after the first crossing and stays silent, while the one at 10.2 is 180
  // ms after it and plays.
  trackpad_engine_step(e, frame(10.0, {finger(1, 0.3f, 0.25f), finger(2, 0.6f, 0.1f, 0.3f)}));
  auto a = notes_of(trackpad_engine_step(
      e, frame(10.02, {finger(1, 0.3f, 0.33f), finger(2, 0.6f, 0.5f, 0.3f, 20.0f)})));
  ASSERT_EQ(a.size(), 1u);  // string 1 by the larger finger; the smaller one's sweep plays nothing
  EXPECT_EQ(a[0].button, 1);
  auto b = notes_of(trackpad_engine_step(e, frame(10.04, {finger(1, 0.3f, 0.25f), finger(2, 0.6f, 0.5f, 0.3f)})));
  EXPECT_TRUE(b.empty()) << "string 1 again within 80 ms";
  auto c = notes_of(trackpad_engine_step(e, frame(10.2, {finger(1, 0.3f, 0.33f), finger(2, 0.6f, 0.5f, 0.3f)})));
  EXPECT_EQ(c.size(), 1u);
}

TEST(Guitar, PalmAtTheBridgeRequestsAMute) {
  auto e = trackpad_engine_new(kModeGuitar);
  // The mute is left as a state on the finger and not returned as an item, so the test reads the
  // touch itself.
  trackpad_engine_step(e, frame(10.0, {finger(1, 0.9f, 0.1f, 1.3f)}));
  EXPECT_EQ(e.touches.at(1).state, kStateMute);
}

TEST(Guitar, CornerTapFlipsGuitarAndFingerpickButNotPiano) {
  for (std::uint8_t mode : {kModeGuitar, kModeFingerpick, kModePiano}) {
    auto e = trackpad_engine_new(mode);
    trackpad_engine_step(e, frame(10.0, {finger(1, 0.95f, 0.95f)}));
    trackpad_engine_step(e, frame(10.05, {finger(1, 0.95f, 0.95f)}));
    // The lift completes the tap, so the mode is checked after an empty frame.
    trackpad_engine_step(e, frame(10.1, {}));
    const std::uint8_t want =
        mode == kModeGuitar ? kModeFingerpick : mode == kModeFingerpick ? kModeGuitar : kModePiano;
    EXPECT_EQ(e.mode, want) << int(mode);
  }
}

TEST(Fingerpick, LandingAndSlidingIntoASideZonePluck) {
  auto e = trackpad_engine_new(kModeFingerpick);
  const float y = 0.42f;  // string 2 of six
  auto land = tap(e, 10.0, finger(1, 0.1f, y, 0.4f));
  ASSERT_EQ(land.size(), 1u);
  EXPECT_EQ(land[0].button, 2);
  EXPECT_EQ(land[0].cmd, 2);
  EXPECT_EQ(land[0].level, 3);
  // Moving to the centre plays nothing, but it has to come first: a pluck needs the finger to
  // enter a side zone from the middle.
  EXPECT_TRUE(notes_of(trackpad_engine_step(e, frame(10.1, {finger(1, 0.5f, y, 0.9f)}))).empty());
  // Size 0.9 would be level 1 by itself. The expected 3 comes from the landing at size 0.4.
  auto back = notes_of(trackpad_engine_step(e, frame(10.2, {finger(1, 0.1f, y, 0.9f)})));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].cmd, 2);
  EXPECT_EQ(back[0].level, 3) << "a pluck repeats the landing level";
  EXPECT_EQ(e.touches.at(1).state, kStatePlucked);
  // Straight from one side to the other plucks nothing.
  EXPECT_TRUE(notes_of(trackpad_engine_step(e, frame(10.3, {finger(1, 0.9f, y)}))).empty());
}

TEST(Fingerpick, RestingFingersKeepStringsApart) {
  auto e = trackpad_engine_new(kModeFingerpick);
  // The two resting fingers are written straight into the state as already struck, so they hold
  // strings 2 and 3 without having to play them first.
  e.touches[1] = TouchState{};
  e.touches[1].keyed = e.touches[1].struck = true;
  e.touches[1].slot = 2;
  e.touches[2] = e.touches[1];
  e.touches[2].slot = 3;
  // A third finger at y 0.425 lies above the midpoint of strings 2 (0.40) and 3 (0.43): string 3.
  trackpad_engine_step(e, frame(10.0, {finger(1, 0.5f, 0.40f), finger(2, 0.5f, 0.41f), finger(3, 0.5f, 0.42f)}));
  auto got = notes_of(trackpad_engine_step(
      e, frame(10.01, {finger(1, 0.5f, 0.40f), finger(2, 0.5f, 0.41f), finger(3, 0.5f, 0.42f)})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].button, 3) << "string 3 was pushed to 0.43";
}

TEST(Autospread, ZonesFireOnceAndUpRepeatsDown) {
  auto e = trackpad_engine_new(kModeAutospread);
  // Finger 4 lands at the far corner and has moved by the next frame, which shows that the landing
  // position does not decide the zone.
  EXPECT_TRUE(trackpad_engine_step(e, frame(1.0, {finger(4, 1.0f, 1.0f, 0.9f), finger(5, 0.5f, 0.5f, 0.1f)})).empty());
  auto items = trackpad_engine_step(e, frame(1.01, {finger(4, 0.2f, 0.2f, 0.9f), finger(5, 0.5f, 0.5f, 0.2f)}));
  ASSERT_EQ(items.size(), 2u);
  auto a = std::get<AutospreadHit>(items[0]);
  EXPECT_TRUE(a.down);
  EXPECT_EQ(a.zone, 3 * 1 + 0 + 1) << "zone from the position of the firing frame";
  auto b = std::get<AutospreadHit>(items[1]);
  EXPECT_EQ(b.zone, 1 + 3 * 4 + 1);
  EXPECT_EQ(b.level, 4);
  // Finger 4 is gone, so its up event repeats the zone it fired with. Finger 5 has moved elsewhere
  // but has already fired, so it adds nothing.
  auto up = trackpad_engine_step(e, frame(1.02, {finger(5, 0.9f, 0.9f, 0.2f)}));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FALSE(std::get<AutospreadHit>(up[0]).down);
  EXPECT_EQ(std::get<AutospreadHit>(up[0]).zone, a.zone);

  // Coordinates of exactly 1 must still fall in the last zone and not one past it.
  auto corner = trackpad_engine_new(kModeAutospread);
  trackpad_engine_step(corner, frame(1.0, {finger(1, 1.0f, 1.0f)}));
  auto z = trackpad_engine_step(corner, frame(1.01, {finger(1, 1.0f, 1.0f)}));
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(std::get<AutospreadHit>(z[0]).zone, 24);
  // Never tipped, or a palm: nothing, neither down nor up.
  auto quiet = trackpad_engine_new(kModeAutospread);
  trackpad_engine_step(quiet, frame(1.0, {finger(1, 0.5f, 0.5f, 0.5f, 0, false), finger(2, 0.5f, 0.5f, 1.3f)}));
  EXPECT_TRUE(trackpad_engine_step(quiet, frame(1.02, {finger(1, 0.5f, 0.5f, 0.5f, 0, false), finger(2, 0.5f, 0.5f, 1.3f)})).empty());
  EXPECT_TRUE(trackpad_engine_step(quiet, frame(1.03, {})).empty());
}

TEST(Engine, SubmodeSwitchDropsFingersOnlyAcrossAutospreadAndHeldButtonFinger) {
  auto e = trackpad_engine_new(kModePiano);
  trackpad_engine_step(e, frame(1.0, {finger(1, 0.4f, 0.5f)}));
  // Piano and guitar share the finger state, so this switch keeps the touch.
  set_piano_submode(e, kModeGuitar);
  EXPECT_EQ(e.touches.size(), 1u);
  set_piano_submode(e, kModeAutospread);
  EXPECT_TRUE(e.touches.empty());
  EXPECT_EQ(e.mode, kModeAutospread);

  // Holding the button with a broad finger for 12 frames makes it the held (modifier) finger.
  auto h = trackpad_engine_new(kModeFingerpick);
  trackpad_engine_step(h, frame(1.0, {finger(7, 0.5f, 0.9f, 0.7f)}, true));
  // The first frame and these ten make eleven, one short of the twelve needed. Only the first
  // frame passes true for the button.
  for (int i = 1; i < 11; ++i) trackpad_engine_step(h, frame(1.0 + 0.01 * i, {finger(7, 0.5f, 0.9f, 0.7f)}));
  EXPECT_EQ(h.held_contact, -1);
  trackpad_engine_step(h, frame(1.2, {finger(7, 0.5f, 0.9f, 0.7f)}));
  EXPECT_EQ(h.held_contact, 7);
  trackpad_engine_step(h, frame(1.3, {finger(7, 0.5f, 0.9f, 0.7f), finger(8, 0.5f, 0.1f, 0.2f)}));
  auto got = notes_of(
      trackpad_engine_step(h, frame(1.31, {finger(7, 0.5f, 0.9f, 0.7f), finger(8, 0.5f, 0.1f, 0.2f)})));
  ASSERT_FALSE(got.empty());
  // Finger 8 has size 0.2, which alone gives level 4. The held finger raises it to 1.
  EXPECT_EQ(got.back().level, 1);
  // Once the held finger is missing from a frame, the modifier role ends at once.
  trackpad_engine_step(h, frame(1.32, {finger(8, 0.5f, 0.1f, 0.2f)}));
  EXPECT_EQ(h.held_contact, -1);
}

}  // namespace
}  // namespace velmora::trackpad_viz
