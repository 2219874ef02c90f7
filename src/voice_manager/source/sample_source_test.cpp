/*
 * Checks the sample lookups against a small store filled by hand, with no audio files and no
 * loader thread. Tests that need a store build a Fixture, write handles straight into its maps,
 * call the source and compare the handle that comes back with the one stored. Load and gap-fill
 * requests stay in the Fixture's channels, where a test drains and counts them. Round-robin
 * counters, string memory and the marks for requests already made last as long as the Fixture, so
 * the order of calls inside a test is part of what it expects.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "voice_manager/source/sample_source.hpp"
#include "voice_manager/source/source_test_support.hpp"

namespace velmora::voice_manager {
namespace {

namespace ld = sample_loader::loading;
using test_support::named;
using test_support::strings;

/// A store, its loader and gap-fill channels, a tone table and the source over them.
struct Fixture {
  // Tests write into the store without taking its lock, which works because no other thread
  // touches the store while they do so.
  std::shared_ptr<ld::SampleLibrary> lib = std::make_shared<ld::SampleLibrary>();
  // The receiving end is kept here so that a test can read what the source has sent.
  std::pair<core::Sender<ld::LoadRequest>, core::Receiver<ld::LoadRequest>> loads = core::unbounded<ld::LoadRequest>();
  std::pair<core::Sender<ld::GapFillRequest>, core::Receiver<ld::GapFillRequest>> gaps =
      core::unbounded<ld::GapFillRequest>();
  // The store is given the address of this member, so a Fixture must stay where it was built; a
  // moved or copied one would leave the store pointing at the old table.
  tone::ToneInfoTable tones;
  std::shared_ptr<LibrarySampleSource> source;

  Fixture() {
    lib->tones = &tones;
    // The source gets only the sending ends of both channels. Nothing here answers a request, so a
    // tone stays unloaded until a test fills the store itself.
    source = make_sample_source(ld::SampleSourceHandle{lib, "/nowhere", loads.first, std::make_shared<ld::LoaderShared>(),
                                                       gaps.first});
  }
  // Empties the channel without waiting, so a second call returns only the requests sent since the
  // first.
  std::vector<ld::LoadRequest> sent_loads() {
    std::vector<ld::LoadRequest> out;
    while (auto r = loads.second.try_recv()) out.push_back(*r);
    return out;
  }
  /// Marks the tone loaded so lookups send no request.
  ld::ToneSampleTable& table(Tone t) {
    // Without this state the first lookup that requests loading would put a request in the
    // channel. The line below creates an empty table if the tone has none.
    lib->load_states[t] = ld::LoadState::complete();
    return lib->tone_tables[t];
  }
  void set_dyn1_staccato(Tone t) {
    tone::ToneInfoMap m;
    m[t].dyn1_staccato = true;
    tones.replace_all(std::move(m));
  }
};

// Tests that need a second tone use other dynamic numbers, so nothing stored or counted for this
// one can affect the answer.
const Tone kGuitar = Tone::dynamic(300);

TEST(SampleSourceLayers, VelocityLayers) {
  // Both ends of each layer are listed, so a boundary moved by one velocity fails here.
  const std::pair<int, int> cases[] = {{127, 0}, {96, 0}, {95, 1}, {71, 1}, {70, 2}, {50, 2}, {49, 3}, {0, 3}};
  for (auto [v, l] : cases) EXPECT_EQ(velocity_layer(static_cast<std::uint8_t>(v)), l) << v;
  const std::pair<int, int> release[] = {{100, 0}, {96, 0}, {95, 1}, {71, 1}, {70, 2}, {50, 2}, {49, 3}};
  for (auto [v, l] : release) EXPECT_EQ(release_layer(static_cast<std::uint8_t>(v)), l) << v;
}

TEST(SampleSourceLookup, NearestInRowFallbackOrder) {
  NoteRows rows;
  const auto r0 = named("r0"), r2 = named("r2"), near = named("near");
  rows[0][63] = r0;  // 3 away
  rows[2][62] = r2;  // 2 away
  // Row 1 is empty, so the fallback order 2, 0, 3 applies: row 2 offers distance 2 first, and row
  // 0 at distance 3 is not strictly nearer.
  EXPECT_EQ(nearest_sample_in_row(rows, 1, 60, false), r2);
  rows[2].clear();
  rows[2][57] = r2;  // both 3 away: row 2 comes first in the order 2, 0, 3
  EXPECT_EQ(nearest_sample_in_row(rows, 1, 60, false), r2);
  // Note 56 is 4 semitones from 60, the largest distance the wanted row may use unchallenged. It
  // wins although rows 0 and 2 both hold a note only 3 away.
  rows[1][56] = near;  // within 4 in the wanted row
  EXPECT_EQ(nearest_sample_in_row(rows, 1, 60, false), near);

  // dyn1Staccato: row 0 keeps a sample 7 away although row 1 holds the exact note.
  NoteRows staccato;
  staccato[0][67] = r0;
  staccato[1][60] = near;
  EXPECT_EQ(nearest_sample_in_row(staccato, 0, 60, true), r0);
  // With the flag off, 7 semitones is beyond the limit of 4, so the fallback rows are searched too
  // and row 1 wins at distance 0.
  EXPECT_EQ(nearest_sample_in_row(staccato, 0, 60, false), near);
  staccato[1].clear();
  EXPECT_EQ(nearest_sample_in_row(staccato, 2, 60, true), nullptr);  // rows 1..3 skip row 0
  EXPECT_EQ(nearest_sample_in_row(NoteRows{}, 0, 60, false), nullptr);
  // Far notes: distances in int, no 8-bit wrap (255 vs 0).
  NoteRows far;
  far[3][0] = r0;
  far[3][250] = r2;
  // Note 250 is 5 away, past the limit of 4, so the wider search decides, and it includes row 3
  // itself. In 8-bit arithmetic note 0 would seem to be 1 away from 255 and would win.
  EXPECT_EQ(nearest_sample_in_row(far, 3, 255, false), r2);
}

TEST(SampleSourceLookup, UnloadedToneIsRequestedOnceAndAnswersNothing) {
  Fixture f;
  // The existence probe requests the tone like every other lookup.
  EXPECT_EQ(f.source->fretted_sample_by_context(kGuitar, 60, 100), nullptr);
  // The lookup above already marked the tone as requested, so this call and the next must send
  // nothing more.
  EXPECT_EQ(f.source->sample_for_note(kGuitar, 60), nullptr);
  EXPECT_EQ(f.source->sample_for_velocity(kGuitar, 60, 100), nullptr);
  const auto sent = f.sent_loads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tone, kGuitar);
  EXPECT_EQ(sent[0].kind, ld::LoadRequest::Kind::Load);
  // Operations that only read prepared tables request nothing.
  EXPECT_EQ(f.source->palm_mute_sample(Tone::dynamic(301), 60), nullptr);
  EXPECT_FALSE(f.source->has_pedal_down(Tone::dynamic(301)));
  EXPECT_TRUE(f.sent_loads().empty());
}

TEST(SampleSourceLookup, LoadRequestNeverWaitsForTheWriteLock) {
  Fixture f;
  std::promise<void> locked, release;
  std::thread reader([&] {
    // A shared lock is enough: it still lets other readers in but makes any attempt at the write
    // lock fail.
    std::shared_lock g(f.lib->lock);  // another reader keeps the write lock out of reach
    locked.set_value();
    release.get_future().wait();
  });
  // Waits until the reader really holds the lock; otherwise the request could get the write lock
  // and be sent at once.
  locked.get_future().wait();
  // If this call waited for the lock the test would hang, because the reader lets go only after
  // the release signal further down.
  f.source->request_load(kGuitar);  // returns although the write lock cannot be had
  EXPECT_TRUE(f.sent_loads().empty());
  release.set_value();
  // The signal only wakes the reader. Joining it guarantees the lock is free, so the next request
  // can flush the queue instead of joining it.
  reader.join();
  (void)f.source->stab_sample(Tone::dynamic(302), 60);  // any later request flushes the queue
  const auto sent = f.sent_loads();
  ASSERT_EQ(sent.size(), 2u);
  // The queued tone goes out before the tone of the call that flushed it.
  EXPECT_EQ(sent[0].tone, kGuitar);
  EXPECT_EQ(sent[1].tone, Tone::dynamic(302));
}

TEST(SampleSourceLookup, DynamicTonesNeverShareTables) {
  Fixture f;
  f.table(Tone::dynamic(300)).layers[1][60] = named("a");
  // Tone 301 counts as loaded but has no table, so an answer for it could only come from the table
  // of tone 300.
  f.lib->load_states[Tone::dynamic(301)] = ld::LoadState::complete();
  EXPECT_NE(f.source->sample_for_note(Tone::dynamic(300), 60), nullptr);
  EXPECT_EQ(f.source->sample_for_note(Tone::dynamic(301), 60), nullptr);
}

TEST(SampleSourceLookup, FretCandidatesInNameOrderAndRoundRobin) {
  Fixture f;
  // This note-table sample must not appear in the results below: while a string supplies
  // candidates, the note table is not consulted.
  f.table(kGuitar).layers[1][40] = named("table");
  auto records = strings({{1, {}}});
  const auto own = named("b/own"), rr = named("a/rr"), loud = named("loud");
  // Only layer 0 holds note 60, yet that is enough for 60 to be the note chosen on the string.
  records[0].layers[0][60] = loud;
  records[0].layers[1][59] = own;
  records[0].round_robins[{59, 1}].push_back(rr);
  f.lib->fret_layer_maps[kGuitar] = records;
  // The chosen note 60 has no sample in the searched layers 1 and 2; the note below has two.
  EXPECT_EQ(f.source->sample_full(kGuitar, 60, 80, false, false), rr);
  EXPECT_EQ(f.source->sample_full(kGuitar, 60, 80, false, false), own);
  EXPECT_EQ(f.source->sample_full(kGuitar, 60, 80, false, false), rr);
  EXPECT_EQ(f.source->sample_full(kGuitar, 60, 110, false, false), loud);  // layer 0 searches [0]
  // The fret-aware lookup advances no counter and takes the string's own rows.
  EXPECT_EQ(f.source->fretted_sample(kGuitar, 60, 110, false, false), loud);

  // Own, below, above, in this order, cycling 0, 1, 2, 0, 1 (fresh counters on another tone).
  const Tone other = Tone::dynamic(310);
  f.lib->load_states[other] = ld::LoadState::complete();
  // The helper puts the sample of each listed note in layer 1, the layer that velocity 80 asks
  // for.
  auto three = strings({{1, {59, 60, 61}}});
  f.lib->fret_layer_maps[other] = three;
  const auto s60 = three[0].layers[1][60], s59 = three[0].layers[1][59], s61 = three[0].layers[1][61];
  std::vector<ld::SampleHandle> got;
  for (int i = 0; i < 5; ++i) got.push_back(f.source->sample_for_velocity(other, 62, 80));  // counter of note 62
  // The counter belongs to the requested note 62, while the pool belongs to the chosen note 61.
  // Note 62 has no sample, so the pool is {s61, s60} and alternates.
  EXPECT_EQ(got, (std::vector<ld::SampleHandle>{s61, s60, s61, s60, s61}));  // chosen note 61: own, below
  got.clear();
  // Note 60 has a counter of its own, so the five calls for note 62 do not shift where this cycle
  // starts.
  for (int i = 0; i < 5; ++i) got.push_back(f.source->sample_for_velocity(other, 60, 80));
  EXPECT_EQ(got, (std::vector<ld::SampleHandle>{s60, s59, s61, s60, s59}));

  // Layer 2 pools layers 1 and 2; layer 0 only its own.
  auto pooled = strings({{1, {}}});
  const auto l1 = named("1"), l2 = named("2"), l0 = named("0");
  pooled[0].layers[0][60] = l0;
  pooled[0].layers[1][60] = l1;
  pooled[0].layers[2][60] = l2;
  f.lib->fret_layer_maps[kGuitar] = pooled;
  EXPECT_EQ(collect_fret_candidates(pooled, 0, 60, 2), (std::vector<ld::SampleHandle>{l1, l2}));
  EXPECT_EQ(collect_fret_candidates(pooled, 0, 60, 0), (std::vector<ld::SampleHandle>{l0}));
  // There is one record, so position 1 is already past the end and gives an empty list.
  EXPECT_TRUE(collect_fret_candidates(pooled, 1, 60, 0).empty());
}

TEST(SampleSourceLookup, GapFillAskedOnceForANearerPlannedNote) {
  Fixture f;
  const auto real = named("real");
  f.table(kGuitar).layers[1][67] = real;
  ld::GapFillPlan plan;
  // The planned note 62 is 2 semitones from 60, whereas the real sample at 67 is 7 away, so making
  // the planned note is worth a request.
  plan.layers[1][62] = ld::GapNote{1, 62, 67, -5};
  f.lib->gap_plans[kGuitar] = plan;
  // The lookup does not wait for the gap to be filled: it returns the nearest sample present now.
  EXPECT_EQ(f.source->sample_for_velocity(kGuitar, 60, 80), real);
  const auto first = f.gaps.second.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->layer, 1u);
  EXPECT_EQ(first->tone, kGuitar);
  EXPECT_EQ(first->target, 62);
  EXPECT_EQ(f.source->sample_for_velocity(kGuitar, 60, 80), real);
  // The first lookup recorded layer 1, note 62 in the plan's requested set, which keeps a repeated
  // note from sending the same request again.
  EXPECT_FALSE(f.gaps.second.try_recv());
  EXPECT_EQ(f.lib->gap_plans[kGuitar].requested.count({1, 62}), 1u);
}

TEST(SampleSourcePools, NotePoolRules) {
  Fixture f;
  f.lib->load_states[kGuitar] = ld::LoadState::complete();
  auto& lists = f.lib->round_robin_lists[kGuitar];
  const auto x = named("x"), x2 = named("x2"), y = named("y"), a = named("a"), b = named("b");
  lists[{61, 1}] = {x, x2};
  lists[{62, 1}] = {y};
  // Own key missing: the nearest key's list, not the neighbour pool.
  EXPECT_EQ(f.source->note_pool(kGuitar, 60, 1, false), (std::optional<SampleList>{{x, x2}}));
  EXPECT_EQ(f.source->note_pool(kGuitar, 61, 1, false), (std::optional<SampleList>{{x, x2, y}}));
  // A single take beside a key of round robins borrows them.
  EXPECT_EQ(f.source->note_pool(kGuitar, 62, 1, false), (std::optional<SampleList>{{y, x, x2}}));
  lists[{60, 1}] = {a};
  lists[{60, 2}] = {b};
  // Key 61 has two takes, so it joins the single take of key 60. Merging then adds layer 2 at the
  // end, giving a, x, x2, b.
  EXPECT_EQ(f.source->note_pool(kGuitar, 60, 1, true), (std::optional<SampleList>{{a, x, x2, b}}));
  // Velocity 80 falls in layer 1 and this operation never merges the middle layers, so b is left
  // out.
  EXPECT_EQ(f.source->pool_for_velocity(kGuitar, 60, 80), (std::optional<SampleList>{{a, x, x2}}));
  // One take per key all round: every key keeps to its own recording, in each middle layer.
  lists[{61, 1}] = {x};
  EXPECT_EQ(f.source->note_pool(kGuitar, 61, 1, false), (std::optional<SampleList>{{x}}));
  EXPECT_EQ(f.source->note_pool(kGuitar, 60, 1, true), (std::optional<SampleList>{{a, b}}));
  EXPECT_FALSE(f.source->note_pool(kGuitar, 60, 3, false));
  // Note 59 has no list, but its neighbour 60 has. Note 58 looks only at 57 and 59 and finds
  // nothing.
  EXPECT_TRUE(f.source->has_pool_near(kGuitar, 59, 1));
  EXPECT_FALSE(f.source->has_pool_near(kGuitar, 58, 1));
  EXPECT_EQ(f.source->pool_layers(kGuitar), (std::array<bool, 4>{false, true, true, false}));
  f.lib->fret_layer_maps[kGuitar] = strings({{1, {60}}});
  EXPECT_FALSE(f.source->note_pool(kGuitar, 60, 1, false));  // fretted tones use no note pools
}

TEST(SampleSourceLayers, VelocityPositionAndSingleLayer) {
  Fixture f;
  auto& t = f.table(kGuitar);
  const auto s0 = named("0"), s1 = named("1"), s2 = named("2"), s3 = named("3");
  t.layers = {{{{60, s0}}, {{60, s1}}, {{60, s2}}, {{60, s3}}}};
  // Layer 0 has a sample of its own, so the span is 96..127 and the position is (110 - 96) / (127
  // - 96) = 14/31.
  EXPECT_FLOAT_EQ(f.source->velocity_position(kGuitar, 60, 110), 14.0f / 31.0f);
  EXPECT_EQ(f.source->velocity_position(kGuitar, 60, 127), 1.0f);
  EXPECT_EQ(f.source->velocity_position(kGuitar, 60, 96), 0.0f);
  EXPECT_FALSE(f.source->is_single_layer_at(kGuitar, 60));
  // Layers 1 and 2 now share a sample, so their spans join to 50..95 and velocity 60 lies at (60 -
  // 50) / 45.
  t.layers[2][60] = s1;
  EXPECT_FLOAT_EQ(f.source->velocity_position(kGuitar, 60, 60), 10.0f / 45.0f);
  // One sample in all four layers joins the whole range 0..127, so velocity 64 gives 64/127.
  t.layers = {{{{60, s0}}, {{60, s0}}, {{60, s0}}, {{60, s0}}}};
  EXPECT_FLOAT_EQ(f.source->velocity_position(kGuitar, 60, 64), 64.0f / 127.0f);
  EXPECT_TRUE(f.source->is_single_layer_at(kGuitar, 60));
  f.lib->load_states[Tone::dynamic(303)] = ld::LoadState::complete();
  EXPECT_EQ(f.source->velocity_position(Tone::dynamic(303), 60, 64), 1.0f);
  // Four layers that all find nothing do not count as sharing a sample.
  EXPECT_FALSE(f.source->is_single_layer_at(Tone::dynamic(303), 60));
  // The sample is 20 semitones away: once nothing lies within 4, the search has no distance limit.
  EXPECT_EQ(f.source->first_layer_sample(kGuitar, 40), s0);
}

TEST(SampleSourceReleases, LayerKeyOrder) {
  Fixture f;
  f.lib->load_states[kGuitar] = ld::LoadState::complete();
  auto& rel = f.lib->release_samples[kGuitar];
  const auto l1 = named("l1"), l2 = named("l2"), plain = named("plain"), l3 = named("l3");
  // Keys are (note, layer). The layer is settled first and the nearest note is sought only inside
  // it, so an exact note in a later layer loses.
  rel[{50, 1}] = l1;
  rel[{60, 2}] = l2;
  EXPECT_EQ(f.source->release_sample(kGuitar, 50, 60), l2);   // 50..70: its own layer 2, any note
  EXPECT_EQ(f.source->release_sample(kGuitar, 60, 84), l1);   // layer 1 before the exact layer-2 note
  EXPECT_EQ(f.source->release_sample(kGuitar, 60, 30), l1);   // layer 3, none, then 1
  rel[{70, std::nullopt}] = plain;
  rel.erase({60, 2});
  // Without layer-2 releases 50..70 looks on as 71..95 does: layer 1 before an untagged one.
  EXPECT_EQ(f.source->release_sample(kGuitar, 70, 60), l1);
  // Velocity 30 asks for layer 3, which is absent. The untagged release comes next, ahead of layer
  // 1.
  EXPECT_EQ(f.source->release_sample(kGuitar, 70, 30), plain);
  rel.erase({70, std::nullopt});
  rel.erase({50, 1});
  rel[{60, 2}] = l2;
  EXPECT_EQ(f.source->release_sample(kGuitar, 40, 100), l2);  // only layer 2: the last resort
  rel[{70, std::nullopt}] = plain;
  // Layer 0 is absent and the untagged release is tried before layer 2, so the one at 70 beats the
  // exact note 60.
  EXPECT_EQ(f.source->release_sample(kGuitar, 60, 100), plain);
  rel[{40, 3}] = l3;
  // The velocity's own layer 3 comes first, although its note is 30 semitones away and the
  // untagged release sits on the exact note.
  EXPECT_EQ(f.source->release_sample(kGuitar, 70, 20), l3);
  EXPECT_EQ(f.source->release_sample(Tone::dynamic(309), 70, 20), nullptr);

  const auto stab = named("stab");
  f.lib->numbered_release_samples[kGuitar][72] = stab;
  EXPECT_EQ(f.source->release_stab_sample(kGuitar, 10), stab);
  f.lib->stab_samples[kGuitar][30] = stab;
  EXPECT_EQ(f.source->stab_sample(kGuitar, 90), stab);
}

TEST(SampleSourceReleases, PedalDownCycles) {
  Fixture f;
  const auto a = named("a"), b = named("b"), c = named("c");
  f.lib->pedal_samples[kGuitar] = {a, b, c};
  std::vector<ld::SampleHandle> got;
  // The caller supplies the index and it wraps at the list length: with three samples, 3 gives a
  // and 4 gives b.
  for (std::uint64_t i = 0; i < 5; ++i) got.push_back(f.source->pedal_down_sample(kGuitar, i));
  EXPECT_EQ(got, (std::vector<ld::SampleHandle>{a, b, c, a, b}));
  EXPECT_TRUE(f.source->has_pedal_down(kGuitar));
  EXPECT_EQ(f.source->pedal_down_sample(Tone::dynamic(304), 0), nullptr);
}

TEST(SampleSourceSolfege, VariantsAndSelectors) {
  Fixture f;
  const auto natural = named("natural"), raised = named("raised"), ah = named("ah");
  // Syllables are stored at first * 2 + second, so selectors 1 and 1 mean entry 3. The keys below
  // are (note, variant), with 0 natural and 1 raised.
  auto& map = f.lib->solfege.syllables[1 * 2 + 1].layers[velocity_layer(100)];
  map[{60, 0}] = natural;
  map[{60, 1}] = raised;
  // No lowered variant exists, so the natural one stands in, not the raised one. Note 61 takes the
  // nearest recorded note, 60.
  EXPECT_EQ(f.source->solfege_sample(1, 1, 61, 100, -1), natural);
  EXPECT_EQ(f.source->solfege_sample(1, 1, 61, 100, 1), raised);
  EXPECT_EQ(f.source->solfege_sample(1, 1, 61, 40, 0), nullptr);  // other layer empty
  const auto sent = f.sent_loads();
  ASSERT_EQ(sent.size(), 1u);  // requested once
  EXPECT_EQ(sent[0].kind, ld::LoadRequest::Kind::LoadSolfege);
  EXPECT_EQ(f.source->solfege_sample(3, 0, 60, 100, 0), nullptr);
  f.lib->solfege.ah[1].layers[0][70] = ah;
  EXPECT_EQ(f.source->solfege_ah_sample(1, 20, 127), ah);
  EXPECT_EQ(f.source->solfege_ah_sample(2, 70, 127), nullptr);
  // The syllables and the "ah" samples share one request, already sent above.
  EXPECT_TRUE(f.sent_loads().empty());

  // A new Fixture is needed because the first source has already made its single request.
  Fixture g;
  EXPECT_EQ(g.source->solfege_sample(3, 0, 60, 100, 0), nullptr);  // out of range still requests
  EXPECT_EQ(g.sent_loads().size(), 1u);
}

TEST(SampleSourceArticulations, SelectorsAndLayers) {
  Fixture f;
  const auto a = named("a"), b = named("b"), c = named("c"), h = named("h");
  f.lib->palm_mute_samples[kGuitar][60] = {a, b, c};
  f.lib->harmonic_samples[kGuitar] = {{50, {h}}, {53, {a}}, {40, {b}}};
  std::vector<ld::SampleHandle> got;
  // The counter is kept under the chosen note, selector 2000 + 60, and wraps from c back to a on
  // the fourth call.
  for (int i = 0; i < 4; ++i) got.push_back(f.source->palm_mute_sample(kGuitar, 58));
  EXPECT_EQ(got, (std::vector<ld::SampleHandle>{a, b, c, a}));
  // The target is 40 + 12 = 52: key 53 is 1 away and key 50 is 2 away. Key 40, the unshifted note,
  // must not win.
  EXPECT_EQ(f.source->harmonic_sample(kGuitar, 40), a);  // keyed nearest 52: 53
  f.lib->harmonic_samples[kGuitar].erase(53);
  EXPECT_EQ(f.source->harmonic_sample(kGuitar, 40), h);

  ld::SlapTable slap;
  slap[0] = {a};
  slap[2] = {b, c};
  f.lib->slap_samples[kGuitar] = slap;
  EXPECT_EQ(f.source->slap_mute_sample(kGuitar, 60), b);
  EXPECT_EQ(f.source->slap_mute_sample(kGuitar, 60), c);
  EXPECT_EQ(f.source->slap_mute_sample(kGuitar, 80), nullptr);  // layer 1 empty: no fallback

  ld::LayeredNoteSamples ghost;
  ghost[60][0] = {a};
  ghost[64][0] = {c};
  ghost[60][1] = {b};
  f.lib->ghost_samples[kGuitar] = ghost;
  EXPECT_EQ(f.source->ghost_sample(kGuitar, 62, 100), a);  // tie: lower note
  f.lib->ghost_samples[kGuitar][60][0].clear();
  // Note 60 is still in the table through its layer 1, so the tie still picks it. Its empty
  // layer-0 list then gives nothing: neither layer 1 nor note 64 is tried.
  EXPECT_EQ(f.source->ghost_sample(kGuitar, 62, 100), nullptr);
  ld::LayeredNoteSamples stac;
  stac[60][0] = {a, b};
  f.lib->staccato_samples[kGuitar] = stac;
  f.lib->ghost_samples[kGuitar][60][0] = {c, a};
  // The lookup that met the empty list did not advance the counter. It therefore still picks index
  // 1 of {c, a}; a value of 2 would have given c.
  EXPECT_EQ(f.source->ghost_sample(kGuitar, 60, 100), a);  // ghost counter of 60 already at 1
  EXPECT_EQ(f.source->staccato_sample(kGuitar, 60, 100), a);  // its own counter starts at 0
  EXPECT_EQ(f.source->staccato_sample(kGuitar, 60, 100), b);
  EXPECT_EQ(f.source->staccato_sample(kGuitar, 60, 100), a);
}

TEST(SampleSourceArticulations, MutedStringPosition) {
  Fixture f;
  const auto p0 = named("p0"), p5 = named("p5"), p9 = named("p9"), p2 = named("p2");
  // Without position folders: position 3 is absent, string 4 comes from position 0.
  f.lib->muted_string_samples[kGuitar] = {{0, {{4, {p0}}}}};
  EXPECT_EQ(f.source->muted_string_sample(kGuitar, 4), nullptr);  // never prepared
  // Indexing creates an empty entry, which is what marks the tone as prepared. Whether the entry
  // exists matters here, not whether it holds layers.
  f.lib->fret_layer_maps[kGuitar];
  EXPECT_EQ(f.source->muted_string_sample(kGuitar, 4), p0);
  EXPECT_EQ(f.source->muted_string_sample(kGuitar, 5), nullptr);

  f.lib->fret_layer_maps[kGuitar] = strings({{0, {40}}, {5, {45}}, {9, {50}}});
  f.lib->muted_string_samples[kGuitar] = {{0, {{4, {p0}}}}, {5, {{4, {p5}}}}, {9, {{4, {p9}}}}};
  // With no chord context the hand is taken to be at position 3: position 5 is 2 away, 0 is 3 away
  // and 9 is 6 away.
  EXPECT_EQ(f.source->muted_string_sample(kGuitar, 4), p5);  // closest to 3
  // Each entry maps a chord note to (record index, recorded note). Indexes 1 and 2 are the records
  // at positions 5 and 9; index 7 is past the three records and is ignored.
  f.lib->fret_chord_contexts[kGuitar] = {{45, {1, 45}}, {50, {2, 50}}, {99, {7, 50}}};
  EXPECT_EQ(f.source->muted_string_sample(kGuitar, 4), p9);  // highest position the chord uses
  // The context must go first, or its record indexes would still choose the position instead of
  // the default of 3.
  f.lib->fret_chord_contexts.erase(kGuitar);
  f.lib->fret_layer_maps[kGuitar] = strings({{2, {40}}, {4, {45}}});
  f.lib->muted_string_samples[kGuitar] = {{2, {{1, {p2}}}}, {4, {{1, {p5}}}}};
  EXPECT_EQ(f.source->muted_string_sample(kGuitar, 1), p2);  // tie at distance 1: the lower

  f.lib->muted_strings[kGuitar] = {5, 1, 3};
  // The list comes back in ascending order, whatever order it was written in.
  EXPECT_EQ(f.source->muted_string_list(kGuitar), (std::vector<std::uint8_t>{1, 3, 5}));
  EXPECT_TRUE(f.source->muted_string_list(Tone::dynamic(305)).empty());
}

TEST(SampleSourceChordContext, StoresReplacesAndRemoves) {
  Fixture f;
  f.lib->load_states[kGuitar] = ld::LoadState::complete();
  f.lib->fret_layer_maps[kGuitar] = strings({{1, {40, 45}}, {2, {45, 50}}, {3, {50, 55}}});
  (void)f.source->sample_full(kGuitar, 50, 80, false, true);
  EXPECT_FALSE(f.source->string_memory_of(kGuitar).empty());
  f.source->set_chord_context(kGuitar, 40, {40, 50, 55}, 0);
  EXPECT_TRUE(f.source->string_memory_of(kGuitar).empty());
  ASSERT_TRUE(f.lib->fret_chord_contexts.count(kGuitar));
  // The chord has three different notes, and each gets its own entry.
  EXPECT_EQ(f.lib->fret_chord_contexts[kGuitar].size(), 3u);

  // With a context, the deterministic lookup follows it; a note outside it takes the nearest
  // note of the layers the chord uses.
  const auto& records = f.lib->fret_layer_maps[kGuitar];
  const auto entry = f.lib->fret_chord_contexts[kGuitar].at(55);
  // An entry holds the record index and the recorded note, so the expected sample can be read
  // straight from that record. Velocity 80 selects layer 1.
  EXPECT_EQ(f.source->fretted_sample_by_context(kGuitar, 55, 80), records[entry.first].layers[1].at(entry.second));

  // A tone without fret layers loses its stale context.
  f.lib->fret_layer_maps[kGuitar].clear();
  f.source->set_chord_context(kGuitar, 40, {40}, 0);
  EXPECT_FALSE(f.lib->fret_chord_contexts.count(kGuitar));

  f.lib->fret_layer_maps[kGuitar] = strings({{1, {40, 45}}, {2, {45, 50}}});
  (void)f.source->sample_full(kGuitar, 50, 80, false, true);
  EXPECT_FALSE(f.source->string_memory_of(kGuitar).empty());
  f.source->clear_hand_cache();
  EXPECT_TRUE(f.source->string_memory_of(kGuitar).empty());
}

TEST(SampleSourceChordContext, ByContextWithoutMapUsesFirstLayerNear) {
  Fixture f;
  f.lib->load_states[kGuitar] = ld::LoadState::complete();
  auto records = strings({{1, {40}}, {2, {58}}, {3, {60}}});
  f.lib->fret_layer_maps[kGuitar] = records;
  // The exact note 60 is on the third record, yet the second one wins: records are tried in order
  // and the first with a note near enough is taken. Note 58, 2 away, qualifies; note 40, 20 away,
  // does not.
  EXPECT_EQ(f.source->fretted_sample_by_context(kGuitar, 60, 80), records[1].layers[1].at(58));
  EXPECT_EQ(f.source->fretted_sample_by_context(kGuitar, 60, 80), records[1].layers[1].at(58));  // no counter
  EXPECT_EQ(play_slot_from_name("melody"), PlaySlot::Melody);
  EXPECT_FALSE(play_slot_from_name("Main"));
  f.source->set_slot_tone(PlaySlot::Melody, kGuitar);
  // The array is indexed by the enum value, so Melody is element 2.
  EXPECT_EQ(f.source->slot_tones()[2], kGuitar);
}

}  // namespace
}  // namespace velmora::voice_manager
