/*
 * Exercises the record table and its accessors, first on one thread and then under contention.
 * Each test but the last fills a table of its own, so their order does not matter. Most compare
 * through a bundle of all accessor results or through whole-record equality, which also shows when
 * a field that should have stayed put has changed. The threaded tests use latches to make the
 * threads overlap and judge the outcome after joining them.
 */
#include "tone/tone_info.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::tone {
namespace {

const Tone kPiano = ToneVariant::Piano;
const Tone kLo = ToneVariant::HornsLo;
const Tone kHi = ToneVariant::HornsHi;
// Code 300 lies in the dynamic range, which starts at 200, so this stands for a library instrument
// beside the built-in ones.
const Tone kLib = Tone::dynamic(300);

// A record whose every accessor-visible value differs from the default.
ToneInfo rich(const char* folder) {
  ToneInfo i;
  i.folder = folder;
  i.category = "pianos";
  i.slide_style = "glide";
  i.dyn1_staccato = true;
  i.piano_family = true;
  i.tail_not_smooth = true;
  i.gain_db = -6.5f;
  i.extend_didod = true;
  i.vary_tune_cents = 3.25f;
  i.uses_phrase_start_dyn1 = true;
  i.layer_split_partner = kHi;
  return i;
}

// What every accessor answers for one tone, gathered so cases compare in one line.
struct Answers {
  bool loading, note_events, render, flag_a, flag_b;
  float gain, value;
  std::optional<Tone> partner;
  bool has_record;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers(const ToneInfoTable& table, Tone t) {
  // The values are matched to the fields by position. Five bools stand in a row, so a swapped pair
  // would still compile and compare the wrong flags; keep this order in step with the struct and
  // the two constants below.
  return {tone_flag_for_loading(t, table), tone_flag_for_note_events(t, table), tone_flag_for_render(t, table),
          tone_note_on_flag_a(t, table),   tone_note_on_flag_b(t, table),       tone_main_gain_db(t, table),
          tone_note_on_value(t, table),    tone_pair_partner(t, table),         clone_tone_info(t, table).has_value()};
}

const Answers kDefaults{false, false, false, false, false, 0.0f, 0.0f, std::nullopt, false};
const Answers kRich{true, true, true, true, true, -6.5f, 3.25f, kHi, true};

TEST(ToneInfoTable, DefaultsWithoutTableOrRecord) {
  ToneInfoTable table;
  EXPECT_FALSE(table.installed());
  EXPECT_EQ(table.size(), 0u);
  for (Tone t : {kPiano, kLib, Tone()}) EXPECT_EQ(answers(table, t), kDefaults) << tone_debug_name(t);
  // The callback fails the test if it runs at all, so this checks both the false result and that
  // nothing was called.
  EXPECT_FALSE(table.patch(kPiano, [](ToneInfo&) { ADD_FAILURE() << "patched an absent table"; }));
  EXPECT_EQ(table.set_gain_db_for_folder("chords/pianos/grand", 1.0f), 0u);

  table.replace_all({{kPiano, rich("chords/pianos/grand")}});
  EXPECT_TRUE(table.installed());
  EXPECT_EQ(answers(table, kPiano), kRich);
  // Tones without a record, including another dynamic code and the code half of a built-in.
  for (Tone t : {kLo, Tone::dynamic(301), Tone(ToneVariant::Dynamic)}) {
    EXPECT_EQ(answers(table, t), kDefaults) << tone_debug_name(t);
  }
  // Finds the record only if variant index 1 is Piano. from_parts drops the 999, which makes the
  // key equal to kPiano.
  EXPECT_EQ(answers(table, *Tone::from_parts(1, 999)), kRich);  // code ignored for built-ins
}

TEST(ToneInfoTable, FreshRecordGivesDefaults) {
  // A sidecar that sets nothing: no gain means 0.0 dB, every flag false, no partner, no kind.
  ToneInfoTable table;
  table.replace_all({{kLib, ToneInfo{}}});
  Answers want = kDefaults;
  // The one difference from a missing record: the accessors answer alike in both cases, and only
  // the whole-record copy tells them apart.
  want.has_record = true;
  EXPECT_EQ(answers(table, kLib), want);
  const ToneInfo copy = *clone_tone_info(kLib, table);
  EXPECT_EQ(copy.kind, InstrumentType::Unknown);
  EXPECT_EQ(copy.release_reverb_size, ReleaseTailSize::Short);
  EXPECT_FALSE(copy.release_reverb_on);
  EXPECT_FALSE(copy.melody_reverb.has_value());
  EXPECT_EQ(sizeof(ReleaseTailSize), 1u);
}

TEST(ToneInfoTable, ReplaceAllDropsPreviousRecords) {
  ToneInfoTable table;
  table.replace_all({{kPiano, rich("a")}, {kLo, rich("b")}});
  table.replace_all({{kLib, rich("c")}});
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(clone_tone_info(kPiano, table));
  EXPECT_EQ(clone_tone_info(kLib, table)->folder, "c");

  table.replace_all({});  // an empty library: the table exists but holds nothing
  EXPECT_TRUE(table.installed());
  EXPECT_EQ(table.size(), 0u);
}

TEST(ToneInfoTable, MergeReplacesAndAddMissingKeeps) {
  struct Case {
    const char* name;
    bool start_absent;
    bool keep_existing;  // add_missing instead of merge
    const char* want_piano_folder;
    MergeCounts want_counts;
  };
  // The table starts with Piano and HornsLo, or absent, and receives Piano and the library tone.
  // Merging into the filled table therefore adds one and replaces one, while add_missing inserts
  // just the library tone; into an absent table both add two.
  const Case cases[] = {
      {"merge over main library", false, false, "/mnt/second/chords/pianos/grand", {1, 1}},
      {"merge into absent table", true, false, "/mnt/second/chords/pianos/grand", {2, 0}},
      {"add missing keeps existing", false, true, "chords/pianos/grand", {1, 0}},
      {"add missing into absent table", true, true, "/mnt/second/chords/pianos/grand", {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToneInfoTable table;
    if (!c.start_absent) table.replace_all({{kPiano, rich("chords/pianos/grand")}, {kLo, rich("chords/horns/lo")}});
    ToneInfoMap incoming{{kPiano, rich("/mnt/second/chords/pianos/grand")}, {kLib, rich("/mnt/second/melody/x")}};
    MergeCounts got;
    if (c.keep_existing) {
      // add_missing reports only insertions, so the replaced count stays 0 in these rows.
      got.added = table.add_missing(std::move(incoming));
    } else {
      got = table.merge(std::move(incoming));
    }
    EXPECT_EQ(got, c.want_counts);
    EXPECT_EQ(clone_tone_info(kPiano, table)->folder, c.want_piano_folder);
    EXPECT_EQ(clone_tone_info(kLib, table)->folder, "/mnt/second/melody/x");
    EXPECT_EQ(clone_tone_info(kLo, table).has_value(), !c.start_absent);  // untouched by the merge
  }
}

TEST(ToneInfoTable, PatchChangesOneRecord) {
  ToneInfoTable table;
  table.replace_all({{kPiano, rich("a")}, {kLib, rich("b")}});
  const bool patched = table.patch(kLib, [](ToneInfo& i) {
    i.melody_reverb = MelodyReverb{2.5f, 0.5f, 0.3f};
    i.release_reverb_on = true;
    i.release_reverb_size = ReleaseTailSize::Large;
  });
  EXPECT_TRUE(patched);
  const ToneInfo got = *clone_tone_info(kLib, table);
  EXPECT_EQ(got.melody_reverb, (MelodyReverb{2.5f, 0.5f, 0.3f}));
  EXPECT_TRUE(got.release_reverb_on);
  EXPECT_EQ(got.release_reverb_size, ReleaseTailSize::Large);
  // Compares the whole neighbouring record, so a patch that reached the wrong entry would show in
  // any field.
  EXPECT_EQ(*clone_tone_info(kPiano, table), rich("a"));
  EXPECT_FALSE(table.patch(Tone::dynamic(301), [](ToneInfo&) { ADD_FAILURE() << "patched a missing tone"; }));
}

TEST(ToneInfoTable, GainByFolderComparesComponents) {
  ToneInfoTable table;
  table.replace_all({{kPiano, rich("chords/pianos/grand")},
                     {kLo, rich("chords/pianos/grand/")},  // same folder, trailing separator
                     {kHi, rich("chords/pianos/grand2")},
                     {kLib, rich("/mnt/second/chords/pianos/grand")}});
  // The "." component drops out of the argument and the trailing separator out of the HornsLo
  // folder, leaving chords, pianos, grand on both sides. That matches two records; "grand2"
  // differs in its last component and the /mnt path already in its first.
  EXPECT_EQ(table.set_gain_db_for_folder("chords/./pianos/grand", 4.0f), 2u);
  EXPECT_EQ(tone_main_gain_db(kPiano, table), 4.0f);
  EXPECT_EQ(tone_main_gain_db(kLo, table), 4.0f);
  EXPECT_EQ(tone_main_gain_db(kHi, table), -6.5f);
  EXPECT_EQ(tone_main_gain_db(kLib, table), -6.5f);
  EXPECT_EQ(table.set_gain_db_for_folder("chords/pianos", 1.0f), 0u);  // a prefix is not the folder
}

TEST(ToneInfoTable, ForEachVisitsEveryRecord) {
  ToneInfoTable table;
  std::size_t visits = 0;
  table.for_each([&](Tone, const ToneInfo&) { ++visits; });
  EXPECT_EQ(visits, 0u);
  table.replace_all({{kPiano, rich("a")}, {kLib, rich("b")}, {Tone::dynamic(301), rich("c")}});
  std::vector<std::string> folders;
  table.for_each([&](Tone t, const ToneInfo& i) { folders.push_back(i.folder.string()); });
  // The map's order is unspecified, so the folders are sorted before they are compared.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ToneInfoTable, ReadersDoNotBlockEachOther) {
  // Two readers meet inside the shared lock; if one excluded the other this would never finish.
  ToneInfoTable table;
  table.replace_all({{kPiano, rich("a")}});
  std::latch both_inside(2);
  // Each reader waits at the latch while still holding the shared lock. The count reaches zero
  // only once both are inside together.
  auto reader = [&] { table.read(kPiano, [&](const ToneInfo& i) { both_inside.arrive_and_wait(); return i.gain_db; }); };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  SUCCEED();
}

TEST(ToneInfoTable, ConcurrentReadersAndWriter) {
  // Writers only ever store records whose gain, tuning value and folder agree; readers must never
  // see a torn record. Fixed iteration counts, joined threads, final state checked.
  ToneInfoTable table;
  // Small whole numbers are exact in a float, so the readers can compare the two values with plain
  // equality and rebuild the folder from the gain.
  auto record = [](int n) {
    ToneInfo i;
    i.folder = fmt::format("chords/x/{}", n);
    i.gain_db = static_cast<float>(n);
    i.vary_tune_cents = static_cast<float>(n);
    return i;
  };
  constexpr int kRounds = 300;
  std::atomic<int> torn{0};
  // Four readers and the writer; none begins its loop before all five have arrived.
  std::latch start(5);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      for (int k = 0; k < kRounds * 4; ++k) {
        for (Tone t : {kPiano, kLib}) {
          // No record is a valid answer here: each replace_all drops the library tone until the
          // following merge puts it back.
          if (auto i = clone_tone_info(t, table)) {
            const int n = static_cast<int>(i->gain_db);
            if (i->vary_tune_cents != i->gain_db || i->folder != fmt::format("chords/x/{}", n)) ++torn;
          }
          // A second, separate lookup that may see a newer record than the copy above, so it is
          // checked against a range and not against that copy. A missing record gives 0.0, which
          // is within it.
          const float gain = tone_main_gain_db(t, table);
          if (gain < 0.0f || gain > 2 * kRounds) ++torn;
        }
      }
    });
  }
  std::thread writer([&] {
    start.arrive_and_wait();
    for (int n = 0; n < kRounds; ++n) {
      table.replace_all({{kPiano, record(n)}});
      table.merge({{kLib, record(n)}});
      // Leaves Piano one step ahead of the library tone: after the last round, n = 299, Piano
      // holds record(300) and the library tone record(299).
      table.patch(kPiano, [&](ToneInfo& i) { i = record(n + 1); });
    }
    // The library tone is present by now and keeps record(299); only HornsLo is inserted, which
    // brings the final size to three.
    table.add_missing({{kLib, record(0)}, {kLo, record(7)}});
  });
  // Joining all threads first makes the final checks below run without competition.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(*clone_tone_info(kPiano, table), record(kRounds));
  EXPECT_EQ(*clone_tone_info(kLib, table), record(kRounds - 1));
  EXPECT_EQ(*clone_tone_info(kLo, table), record(7));
}

// A repeated run finds the record left by the previous one, which is why the opening check asks
// for code 65535, a tone that is not installed here.
TEST(ToneInfoTable, ProcessWideTableIsTheDefault) {
  // The only test that touches the process-wide table; safe to repeat in one process.
  EXPECT_EQ(answers(TONE_INFO_TABLE, Tone::dynamic(65535)), kDefaults);
  TONE_INFO_TABLE.replace_all({{kPiano, rich("chords/pianos/grand")}});
  EXPECT_TRUE(TONE_INFO_TABLE.installed());
  // The table argument is left out from here on, since the default is what is being tested.
  EXPECT_EQ(tone_main_gain_db(kPiano), -6.5f);
  EXPECT_EQ(tone_pair_partner(kPiano), kHi);
  EXPECT_FALSE(tone_flag_for_loading(kLib));
}

}  // namespace
}  // namespace velmora::tone
