/*
 * Exercises the store's request functions, sample filing, unloading, time formatting and 16-bit
 * conversion against in-memory samples, without touching disk. Request tests go through a Handle
 * whose receiver stands in for the loader thread, so a test sees exactly which requests were sent.
 * Filing and unloading tests change a SampleLibrary directly and then read its maps. Log lines are
 * checked through a shared capture, which a test empties just before the step it measures so that
 * earlier lines don't count.
 */
#include "sample_loader/loading/sample_store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

// Builds a constant 0.25 signal whose byte size is easy to work out: 1000000 stereo 16-bit frames
// take 1000000 × 2 × 2 = 4000000 bytes. The name matters as well, because the lists of pedal and
// round-robin samples treat an equal name as the same file.
SampleHandle sample(std::size_t frames, bool stereo, bool i16, std::string name = "x/s.wav") {
  auto s = std::make_shared<DecodedSample>();
  s->name = std::move(name);
  std::vector<float> f(frames, 0.25f);
  s->left = i16 ? to_i16_samples(f) : SampleData::from_f32(f);
  if (stereo) s->right = i16 ? to_i16_samples(f) : SampleData::from_f32(f);
  return s;
}

// Member order matters: `h` is initialised from `lib` and `channel`, so both must be declared
// before it.
struct Handle {
  std::shared_ptr<SampleLibrary> lib = std::make_shared<SampleLibrary>();
  std::pair<core::Sender<LoadRequest>, core::Receiver<LoadRequest>> channel = core::unbounded<LoadRequest>();
  SampleSourceHandle h{lib, "/nowhere", channel.first, std::make_shared<LoaderShared>()};
  // Counting drains the channel, so each call reports only the requests sent since the previous
  // one and a request counted here can't be inspected afterwards.
  std::size_t pending() {
    std::size_t n = 0;
    while (channel.second.try_recv()) ++n;
    return n;
  }
};

// Whichever thread comes first must create the Partial(0) entry; the other has to find it and send
// nothing. Both threads are joined before counting, so the single request and the single log line
// cover both calls.
TEST(SampleStoreRequests, EnsureLoadedSendsOnceUnderRace) {
  Handle h;
  const Tone a = Tone::dynamic(500);
  capture().take();
  std::thread t1([&] { ensure_loaded(h.h, a); });
  std::thread t2([&] { ensure_loaded(h.h, a); });
  t1.join();
  t2.join();
  EXPECT_EQ(h.pending(), 1u);
  EXPECT_EQ(h.lib->load_states.at(a), LoadState::partial(0));
  EXPECT_EQ(lines_with(capture().take(), "ensure_loaded(Dynamic(500)): requesting background load").size(), 1u);
  ensure_loaded(h.h, a);  // Partial already: nothing more
  EXPECT_EQ(h.pending(), 0u);
}

TEST(SampleStoreRequests, SolfegeProgressiveAndCommands) {
  Handle h;
  request_solfege_load(h.h);
  // The repeated call finds the request flag already set and must not queue a second load.
  request_solfege_load(h.h);
  EXPECT_EQ(h.pending(), 1u);
  EXPECT_TRUE(h.lib->solfege_requested);

  const Tone a = Tone::dynamic(7);
  h.lib->load_states[a] = LoadState::complete();
  // Layer index 1 is the "dyn2" row, so this single note is what the log line below reports as "1
  // notes in dyn2".
  h.lib->tone_tables[a].layers[1][60] = sample(10, false, false);
  capture().take();
  // Even a fully loaded tone raises the cancel flag and sends a Full request; the Complete state
  // only changes what is logged.
  load_progressive(h.h, a);
  EXPECT_TRUE(h.h.shared->cancel_flag.load());
  auto req = h.channel.second.try_recv();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->depth, LoadDepth::Full);
  EXPECT_EQ(lines_with(capture().take(), "already in memory = fully loaded (1 notes in dyn2)").size(), 1u);

  preload_instrument(&h.h, 900, 7);
  req = h.channel.second.try_recv();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->depth, LoadDepth::COnly);
  EXPECT_EQ(req->tone, Tone::dynamic(900));
  preload_instrument(nullptr, 900, 0);  // no handle: nothing happens
  // load_progressive left the flag set, so without this reset the check after cancel_preloads
  // would pass whatever that call did.
  h.h.shared->cancel_flag = false;
  cancel_preloads(&h.h, a);
  EXPECT_TRUE(h.h.shared->cancel_flag.load());
  req = h.channel.second.try_recv();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->kind, LoadRequest::Kind::CancelPreloads);
  EXPECT_EQ(req->tone, a);
}

TEST(SampleStoreInsert, FilesSamplesByClassAndFillsLayers) {
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  tone::ToneInfo flagged;
  flagged.dyn1_staccato = true;
  const Tone plain = Tone::dynamic(1), apart = Tone::dynamic(2);
  recs[plain] = {};
  recs[apart] = flagged;
  table.replace_all(recs);
  SampleLibrary lib;
  lib.tones = &table;
  // The expected result comes from the same lookup that loading uses, so the check on layer 0
  // below follows the table's rule instead of hard-coding it.
  const bool flag = tone::tone_flag_for_loading(apart, table);

  SampleFileEntry e;
  e.note = 60;
  // A layer 1 sample is lent to layer 2 for both tones and to layer 0 only where the flag is
  // clear; layer 3 never borrows. It also starts the round-robin list of its own note and layer.
  e.layer = 1;
  for (Tone t : {plain, apart}) insert_decoded_sample(lib, t, e, sample(4, false, false));
  EXPECT_EQ(lib.tone_tables[plain].layers[0].count(60), 1u);
  EXPECT_EQ(lib.tone_tables[apart].layers[0].count(60), flag ? 0u : 1u);
  for (Tone t : {plain, apart}) {
    EXPECT_EQ(lib.tone_tables[t].layers[2].count(60), 1u);
    EXPECT_EQ(lib.tone_tables[t].layers[3].count(60), 0u);
    EXPECT_EQ((lib.round_robin_lists[t][{60, 1}].size()), 1u);
  }
  // A real layer 0 recording replaces the borrowed handle there, while layer 1 keeps its own
  // sample.
  auto loud = sample(4, false, false);
  e.layer = 0;
  insert_decoded_sample(lib, plain, e, loud);
  EXPECT_EQ(lib.tone_tables[plain].layers[0][60], loud);
  EXPECT_NE(lib.tone_tables[plain].layers[1][60], loud);

  // An entry without a layer fills all four rows, including layer 3, and leaves the round-robin
  // lists alone. With `round_robin` set, the same note is listed under layer 1.
  SampleFileEntry bare;
  bare.note = 62;
  insert_decoded_sample(lib, plain, bare, sample(4, false, false));
  for (const auto& row : lib.tone_tables[plain].layers) EXPECT_EQ(row.count(62), 1u);
  EXPECT_EQ((lib.round_robin_lists[plain].count({62, 1})), 0u);
  SampleFileEntry rr = bare;
  rr.round_robin = true;
  insert_decoded_sample(lib, plain, rr, sample(4, false, false));
  EXPECT_EQ((lib.round_robin_lists[plain][{62, 1}].size()), 1u);
  SampleFileEntry rel = bare, ped = bare, stab = bare, num = bare;
  rel.release = true, ped.pedal = true, stab.stab = true, num.numbered_release = true;
  for (const auto* x : {&rel, &ped, &ped, &stab, &num}) insert_decoded_sample(lib, plain, *x, sample(4, false, false));
  EXPECT_EQ(lib.release_samples[plain].size(), 1u);
  // The same file decoded again (a reload at another depth) replaces its entry.
  EXPECT_EQ(lib.pedal_samples[plain].size(), 1u);
  // A different file name is appended instead of replacing the entry, so the pedal list grows to
  // two.
  insert_decoded_sample(lib, plain, ped, sample(4, false, false, "x/pedal2.wav"));
  EXPECT_EQ(lib.pedal_samples[plain].size(), 2u);
  insert_decoded_sample(lib, plain, rr, sample(4, false, false));
  EXPECT_EQ((lib.round_robin_lists[plain][{62, 1}].size()), 1u);
  EXPECT_EQ(lib.stab_samples[plain].size(), 1u);
  EXPECT_EQ(lib.numbered_release_samples[plain].size(), 1u);
}

TEST(SampleStoreUnload, FreedBytesCountSharedSamplesOnce) {
  Handle h;
  SampleLibrary& lib = *h.lib;
  const Tone a = Tone::dynamic(10), b = Tone::dynamic(11), c = Tone::dynamic(12);
  const Tone solfege(tone::ToneVariant::Solfege);
  // One sample sits in two maps of the tone. Its 4000000 bytes must be counted once, yet
  // `released` receives both handles, since each map entry held its own.
  auto big = sample(1000000, true, true);
  lib.tone_tables[a].layers[1][60] = big;
  lib.round_robin_lists[a][{60, 1}].push_back(big);
  lib.load_states[a] = LoadState::complete();
  lib.decode_plans[a] = {};
  lib.approved_tones.insert(a);
  lib.stab_samples[b][60] = sample(10, false, false);
  lib.harmonic_samples[c][64].push_back(sample(10, false, false));
  lib.tone_tables[solfege];
  lib.load_states[Tone::dynamic(13)] = LoadState::partial(0);  // requested only: not a candidate

  // Tone c qualifies through an articulation table alone. The keep list removes b, and Solfege is
  // left out although it has a table entry. The result is compared in ascending order although the
  // maps are unordered.
  EXPECT_EQ(collect_unload_candidates(lib, {b}), (std::vector<Tone>{a, c}));
  std::vector<SampleHandle> released;
  EXPECT_EQ(unload_tone(lib, a, released), 4000000u);
  EXPECT_FALSE(lib.tone_tables.count(a) || lib.round_robin_lists.count(a) || lib.load_states.count(a) ||
               lib.decode_plans.count(a));
  // Approval outlives the samples: unloading a tone doesn't withdraw the user's consent to load
  // it.
  EXPECT_TRUE(lib.approved_tones.count(a));
  EXPECT_EQ(released.size(), 2u);

  set_protected_tones(*h.h.shared, {b});
  capture().take();
  // Tone a is already gone and b is protected, so c is the only tone left to drop. Its ten mono
  // frames round to 0.0 MB.
  unload_preloaded_tones(lib, *h.h.shared, Tone::dynamic(99));
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[loader] Unloaded preloaded Dynamic(12) — 0.0 MB freed").size(), 1u);
  EXPECT_EQ(lines_with(lines, "Unloaded preloaded").size(), 1u);
  EXPECT_TRUE(lib.stab_samples.count(b));
  EXPECT_TRUE(lib.tone_tables.count(solfege));
}

TEST(SampleStoreUnload, SolfegeSwitchOff) {
  SampleLibrary lib;
  capture().take();
  // With solfege never requested, the call must return without logging anything.
  unload_solfege(lib);
  EXPECT_TRUE(capture().take().empty());
  lib.solfege_requested = true;
  lib.load_states[Tone(tone::ToneVariant::Solfege)] = LoadState::complete();
  auto s = sample(1000000, true, true);
  // All four rows share one handle, so the freed figure is 4000000 / 1048576 = 3.8 MB, not four
  // times that.
  for (auto& row : lib.solfege.syllables[0].layers) row[{60, 0}] = s;
  unload_solfege(lib);
  EXPECT_FALSE(lib.solfege_requested);
  EXPECT_TRUE(lib.solfege.syllables[0].layers[0].empty());
  EXPECT_EQ(lines_with(capture().take(), "[solfege] switched off — unloaded (3.8 MB freed)").size(), 1u);
}

TEST(SampleStoreFormat, ElapsedTimes) {
  using namespace std::chrono;
  // The largest unit that gives at least 1 is chosen, and trailing zeros are dropped: 1500 ms
  // prints as "1.5s", while 1000001 ns keeps all its digits as "1.000001ms".
  const std::pair<nanoseconds, const char*> cases[] = {
      {milliseconds(1500), "1.5s"}, {microseconds(12345), "12.345ms"}, {seconds(2), "2s"},
      {nanoseconds(250000), "250µs"}, {nanoseconds(17), "17ns"},     {nanoseconds(1000001), "1.000001ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_elapsed(d), text);
}

TEST(SampleStoreData, ToI16Conversion) {
  // The peak is 1.0, so the scale is 1/32767 and 0.25 becomes 8191.75, stored as 8192.
  auto a = to_i16_samples({0.5f, -1.0f, 0.25f});
  EXPECT_EQ(a.i16, (FrameBuffer16{16384, -32767, 8192}));
  EXPECT_FLOAT_EQ(a.scale, 1.0f / 32767);
  // A peak above 1 widens the scale instead of clipping: 2.0 maps to 32767 and -1.0 to -16384,
  // which `at` turns back into about -1.0.
  auto b = to_i16_samples({2.0f, -1.0f});
  EXPECT_EQ(b.i16, (FrameBuffer16{32767, -16384}));
  EXPECT_FLOAT_EQ(b.scale, 2.0f / 32767);
  // Non-finite frames become 0. Here -0.5 still maps to -16384, as at scale 1/32767, so 3.0
  // saturates at 32767 instead of widening the scale.
  auto c = to_i16_samples({INFINITY, 3.0f, NAN, -0.5f});
  EXPECT_EQ(c.i16, (FrameBuffer16{0, 32767, 0, -16384}));
  EXPECT_EQ(c.bytes(), 8u);
  EXPECT_NEAR(b.at(1), -1.0f, 1e-4);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
