#include "sample_loader/loading/loader_thread.hpp"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

class RecordingSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard g(mutex);
    events.emplace_back(std::string(name), payload);
    return {};
  }
  core::Result<void> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard g(mutex);
      ordered.push_back(payload.dump());
    }
    return emit(name, nlohmann::json(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> ordered;  ///< payloads sent with their key order, as JSON text
};

/// A temporary library, its tone table and a loader thread run over it.
struct LoaderRig {
  TempDir dir;
  fs::path root = dir.path() / "audio";
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  std::shared_ptr<SampleLibrary> lib = std::make_shared<SampleLibrary>();
  std::shared_ptr<LoaderShared> shared = std::make_shared<LoaderShared>();
  std::pair<core::Sender<LoadRequest>, core::Receiver<LoadRequest>> channel = core::unbounded<LoadRequest>();
  std::pair<core::Sender<int>, core::Receiver<int>> done = core::unbounded<int>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  DecodePoolOptions pool;
  std::optional<fs::path> second_location;
  core::Thread thread;

  LoaderRig() { lib->tones = &table; }
  ~LoaderRig() { stop(); }

  /// An instrument of `notes` layer-2 samples (one every 3 semitones from 36) and files that fail.
  void instrument(Tone t, const std::string& folder, int notes, std::optional<Tone> partner = std::nullopt,
                  int broken = 0) {
    tone::ToneInfo info;
    info.folder = folder;
    info.layer_split_partner = partner;
    recs[t] = info;
    for (int i = 0; i < notes; ++i) write_wav(root / folder / fmt::format("{:03}_x_dyn2.wav", 36 + 3 * i), 480);
    for (int i = 0; i < broken; ++i) write_text(root / folder / fmt::format("{:03}_y_dyn2.wav", 37 + 3 * i), "junk");
  }
  void send(LoadRequest r) { (void)channel.first.send(r); }
  std::function<void()> on_memory_query;  ///< runs inside the memory gate of each load
  void start() {
    table.replace_all(recs);
    RamEnvironment ram;
    ram.events = sink;
    ram.second_location = [where = second_location] { return where; };
    ram.memory = [hook = on_memory_query] {
      if (hook) hook();
      return platform::MemoryStatus{16ull << 30, 12ull << 30};
    };
    LoaderThreadContext ctx{std::move(channel.second), channel.first, root, lib, shared, ram, pool, {}};
    auto tx = done.first;
    ctx.after_request = [tx]() mutable { (void)tx.send(1); };
    auto boxed = std::make_shared<LoaderThreadContext>(std::move(ctx));
    thread = std::move(*core::spawn_thread({"sample-loader", 0}, [boxed] { sample_loader_thread(std::move(*boxed)); }));
  }
  /// Waits until `n` more requests have been served.
  void wait(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(done.second.recv().has_value());
  }
  void stop() {
    if (!thread.joinable()) return;
    send(LoadRequest::shutdown());
    thread.join();
  }
  std::optional<LoadState> state(Tone t) {
    std::shared_lock g(lib->lock);
    auto it = lib->load_states.find(t);
    return it == lib->load_states.end() ? std::nullopt : std::optional(it->second);
  }
  std::size_t notes(Tone t, std::size_t layer = 1) {
    std::shared_lock g(lib->lock);
    auto it = lib->tone_tables.find(t);
    return it == lib->tone_tables.end() ? 0 : it->second.layers[layer].size();
  }
};

const Tone A = Tone::dynamic(2001), B = Tone::dynamic(2002), C = Tone::dynamic(2003), P = Tone::dynamic(2004);

TEST(LoaderThread, CoalescesWaitingDuplicatesAndKeepsOrder) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 30);
  rig.instrument(B, "keys/B", 2);
  for (auto d : {LoadDepth::COnly, LoadDepth::COnly, LoadDepth::CAndGs, LoadDepth::Full}) rig.send(LoadRequest::load(A, d));
  rig.send(LoadRequest::load(B, LoadDepth::Full));
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  capture().take();
  rig.start();
  rig.wait(2);  // A (with its duplicates), then B; the second A lands in A's coalescing too
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[loader] Coalescing duplicate Load for Dynamic(2001)").size(), 4u);
  EXPECT_EQ(lines_with(lines, "Starting progressive load of Dynamic(2001) (depth=Full)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[loader] Dynamic(2001): 30 files to load (interleave_releases=true)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[LOAD] Dynamic(2001) bulk-parallel done: 10/10 samples in").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[LOAD] Dynamic(2001) fast-start group done: dyn2 notes (20 samples, 20 total so far)").size(),
            1u);
  EXPECT_EQ(lines_with(lines, "[loader] Dynamic(2001) fully loaded (30 samples)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "bulk-parallel done").size(), 1u);  // B (2 files) never reaches the pool
  EXPECT_EQ(lines_with(lines, "[loader] Memory cleanup: unloaded Dynamic(2001)").size(), 1u);
  EXPECT_EQ(rig.state(B), LoadState::complete());
  EXPECT_FALSE(rig.state(A).has_value());  // unloaded after B
}

TEST(LoaderThread, SecondLocationPianoTakesTheMainLibrarysNoises) {
  // A piano of the second location whose own library has no noise folder: the loader and the
  // memory estimate both take the main library's pedal-down sample.
  LoaderRig rig;
  const fs::path second = rig.dir.path() / "second";
  const fs::path piano = second / "chords/pianos/Far";
  for (int n : {48, 60}) write_wav(piano / fmt::format("{:03}_x_dyn2.wav", n), 480);
  write_wav(rig.root / "chords/pianos/_acoustic-piano-noises/pedalDown.wav", 480);
  tone::ToneInfo info;
  info.folder = piano;
  info.category = "pianos";
  rig.recs[P] = info;
  rig.second_location = second;
  rig.start();
  rig.send(LoadRequest::load(P, LoadDepth::Full));
  rig.wait(1);
  {
    std::shared_lock g(rig.lib->lock);
    ASSERT_TRUE(rig.lib->pedal_samples.count(P));
    EXPECT_EQ(rig.lib->pedal_samples.at(P).size(), 1u);
  }
  EXPECT_EQ(rig.notes(P), 2u);
  RamEnvironment env;
  env.second_location = [second] { return std::optional(second); };
  SampleLibrary fresh;
  fresh.tones = &rig.table;
  fresh.gap_fill_enabled = false;
  EXPECT_EQ(estimate_tone_ram(fresh, rig.root, P, env).file_count, 3u);
  // Without the second location known, the noise is not found (and not counted).
  SampleLibrary without;
  without.tones = &rig.table;
  without.gap_fill_enabled = false;
  EXPECT_EQ(estimate_tone_ram(without, rig.root, P, RamEnvironment{}).file_count, 2u);
}

TEST(LoaderThread, SkipsCompleteAndReloadsLowerDepthAsPartial) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 30);
  rig.start();
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.wait(1);
  EXPECT_EQ(rig.state(A), LoadState::complete());
  EXPECT_EQ(rig.notes(A), 30u);
  capture().take();
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.wait(1);
  EXPECT_EQ(lines_with(capture().take(), "[loader] Dynamic(2001) already fully loaded, skipping").size(), 1u);
  rig.send(LoadRequest::load(A, LoadDepth::COnly));
  rig.wait(1);
  EXPECT_EQ(rig.state(A), LoadState::partial(11));
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[LOAD] Load command for Dynamic(2001) (depth=COnly): fully preloaded").size(), 1u);
  EXPECT_EQ(lines_with(lines, "partially loaded (11/11, depth=COnly)").size(), 1u);
  // A complete tone has a gap plan; the plan is dropped with the tone.
  std::shared_lock g(rig.lib->lock);
  EXPECT_TRUE(rig.lib->gap_plans.count(A));
}

TEST(LoaderThread, PartnerProtectedTonesAndCleanup) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 3, P);
  rig.instrument(P, "keys/P", 3, A);
  rig.instrument(B, "keys/B", 3);
  rig.instrument(C, "keys/C", 3);
  set_protected_tones(*rig.shared, {B, C});
  rig.start();
  rig.send(LoadRequest::load(B, LoadDepth::Full));
  rig.send(LoadRequest::load(C, LoadDepth::Full));
  rig.wait(1);
  rig.wait(1);
  set_protected_tones(*rig.shared, {B});
  capture().take();
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.wait(1);
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[loader] Also loading paired Dynamic(2004) (3 files)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "Memory cleanup: unloaded").size(), 1u);
  EXPECT_EQ(lines_with(lines, "Memory cleanup: unloaded Dynamic(2003) — 0.0 MB freed").size(), 1u);
  EXPECT_EQ(rig.state(P), LoadState::complete());
  EXPECT_EQ(rig.notes(B), 3u);
  EXPECT_EQ(rig.notes(C), 0u);

  // Cancelling preloads keeps the current tone and its partner, protected tones too.
  set_protected_tones(*rig.shared, {});
  rig.send(LoadRequest::cancel_preloads(A));
  rig.wait(1);
  EXPECT_EQ(lines_with(capture().take(), "[loader] Unloaded preloaded Dynamic(2002)").size(), 1u);
  EXPECT_EQ(rig.notes(A), 3u);
  EXPECT_EQ(rig.notes(P), 3u);
  EXPECT_FALSE(rig.shared->cancel_flag.load());
}

TEST(LoaderThread, CancelledBulkLoadStaysPartialWithoutCleanup) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 30);
  rig.instrument(B, "keys/B", 2);
  // The cancel arrives as the pool starts its first worker, which happens once the fast start has
  // inserted its first sample: the fast start stops before its next file and the pool's samples
  // are never inserted.
  auto shared = rig.shared;
  rig.pool.processors = 4;
  rig.pool.spawn = [shared](core::ThreadOptions o, std::function<void()> body) {
    shared->cancel_flag.store(true);
    return core::spawn_thread(std::move(o), std::move(body));
  };
  rig.start();
  rig.send(LoadRequest::load(B, LoadDepth::Full));
  rig.wait(1);
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.wait(1);
  EXPECT_EQ(rig.state(A), LoadState::partial(2));
  EXPECT_EQ(rig.state(B), LoadState::complete());  // no cleanup after a cancelled load
}

// With more than one processor the pool starts once the fast start has inserted its first sample;
// on a single processor, where its worker could only take turns with the fast start, it starts
// after the fast start's 20 files. Either way the whole tone loads.
TEST(LoaderThread, PoolStartsBesideTheFastStartOnlyWithSeveralProcessors) {
  for (std::size_t processors : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(processors);
    LoaderRig rig;
    rig.instrument(A, "keys/A", 26);
    // Muted-string samples: their strings are stored with the loaded tone.
    write_wav(rig.root / "keys/A" / "S3X.wav", 480);
    write_wav(rig.root / "keys/A" / "s5x_rr2.wav", 480);
    rig.pool.processors = processors;
    auto lib = rig.lib;
    auto seen = std::make_shared<std::vector<std::size_t>>();
    rig.pool.spawn = [lib, seen](core::ThreadOptions o, std::function<void()> body) {
      std::shared_lock g(lib->lock);
      const auto it = lib->tone_tables.find(A);
      seen->push_back(it == lib->tone_tables.end() ? 0 : it->second.layers[1].size());
      g.unlock();
      return core::spawn_thread(std::move(o), std::move(body));
    };
    rig.start();
    rig.send(LoadRequest::load(A, LoadDepth::Full));
    rig.wait(1);
    ASSERT_EQ(seen->size(), processors);
    EXPECT_EQ(seen->front(), processors == 1 ? 20u : 1u);
    EXPECT_EQ(rig.notes(A), 26u);
    EXPECT_EQ(rig.state(A), LoadState::complete());
    std::shared_lock g(rig.lib->lock);
    EXPECT_EQ(rig.lib->muted_strings[A], (std::set<std::uint8_t>{3, 5}));
  }
}

TEST(LoaderThread, CancelDuringFastStartStopsBeforeTheNextFile) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 5, P);
  rig.instrument(P, "keys/P", 5, A);
  rig.instrument(B, "keys/B", 2);
  rig.start();
  rig.send(LoadRequest::load(B, LoadDepth::Full));
  rig.wait(1);
  rig.stop();
  // The cancel arrives while the load of A passes its memory gate, before its first file.
  LoaderRig second;
  second.lib = rig.lib;
  second.recs = rig.recs;
  second.root = rig.root;
  auto shared = second.shared;
  second.on_memory_query = [shared] { shared->cancel_flag.store(true); };
  capture().take();
  second.start();
  second.send(LoadRequest::load(A, LoadDepth::Full));
  second.wait(1);
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[loader] Dynamic(2001) loading cancelled after 0 samples").size(), 1u);
  EXPECT_TRUE(lines_with(lines, "fast-start group done").empty());
  EXPECT_TRUE(lines_with(lines, "Also loading paired").empty());
  EXPECT_TRUE(lines_with(lines, "Memory cleanup").empty());
  EXPECT_FALSE(second.state(A).has_value());
  EXPECT_EQ(second.state(B), LoadState::complete());
}

TEST(LoaderThread, FailedLoadNotifiesWithPlannedCount) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 0, std::nullopt, 3);
  std::vector<std::pair<Tone, std::uint64_t>> failures;
  rig.lib->load_failure_notifier =
      std::make_shared<LoadFailureNotifier>([&](Tone t, std::uint64_t n) { failures.emplace_back(t, n); });
  capture().take();
  rig.start();
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.wait(1);
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[loader] Failed to decode").size(), 3u);
  EXPECT_EQ(lines_with(lines, "[loader] Dynamic(2001) LOAD FAILED: 0 playable samples from 3 files in").size(), 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::make_pair(A, std::uint64_t{3}));
  EXPECT_FALSE(rig.state(A).has_value());
}

TEST(LoaderThread, MissingFolderAndMappingWarn) {
  LoaderRig rig;
  tone::ToneInfo gone;
  gone.folder = "keys/Gone";
  rig.recs[A] = gone;
  capture().take();
  rig.start();
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.send(LoadRequest::load(B, LoadDepth::Full));
  rig.wait(2);
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[loader] Directory not found: ").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[loader] No directory mapping for Dynamic(2002)").size(), 1u);
}

TEST(LoaderThread, MemoryGateHoldsTheLoadUntilApproved) {
  LoaderRig rig;
  rig.instrument(A, "keys/A", 3);
  rig.lib->decode_plans[A] = DecodeOptions{48000u, true, 3ull << 30, true};
  rig.start();
  capture().take();
  for (int i = 0; i < 2; ++i) {
    rig.send(LoadRequest::load(A, LoadDepth::Full));
    rig.wait(1);
  }
  EXPECT_EQ(lines_with(capture().take(), "load needs confirmation (3.0 GB after conversion, 12.0 GB available) — waiting for approval").size(), 2u);
  EXPECT_EQ(rig.notes(A), 0u);
  {
    std::lock_guard g(rig.sink->mutex);
    ASSERT_EQ(rig.sink->events.size(), 1u);
    const auto& [name, payload] = rig.sink->events[0];
    EXPECT_EQ(name, "instrument-ram-confirm");
    EXPECT_EQ(payload["tone"], 2001);
    EXPECT_EQ(payload["bytesAfter"], 3ull << 30);
    EXPECT_EQ(payload["downsampleTo"], 48000);
    EXPECT_EQ(payload["needsConfirm"], true);
    EXPECT_EQ(payload["fileCount"], 3);
    EXPECT_EQ(payload["mode"], "auto");
    EXPECT_EQ(payload["deviceRate"], 48000);
    EXPECT_EQ(payload["totalRamBytes"], 16ull << 30);
    ASSERT_EQ(rig.sink->ordered.size(), 1u);
    EXPECT_EQ(rig.sink->ordered[0].rfind(R"({"tone":2001,"bytesNativeF32":)", 0), 0u) << rig.sink->ordered[0];
  }
  // Approval loads nothing by itself (the request of an unmapped tone sent after it is the next
  // one the loader finishes); the next request of the tone passes the gate.
  approve_instrument_ram(SampleSourceHandle{rig.lib, rig.root, rig.channel.first, rig.shared}, A);
  rig.send(LoadRequest::load(B, LoadDepth::Full));
  rig.wait(1);
  EXPECT_EQ(rig.notes(A), 0u);
  rig.send(LoadRequest::load(A, LoadDepth::Full));
  rig.wait(1);
  EXPECT_EQ(rig.notes(A), 3u);
  EXPECT_EQ(rig.state(A), LoadState::complete());
}

TEST(LoaderThread, DecodePoolWorkersAndFallback) {
  EXPECT_EQ(decode_worker_count(16, 3), 3u);
  EXPECT_EQ(decode_worker_count(16, 40), 8u);
  EXPECT_EQ(decode_worker_count(0, 40), 4u);
  TempDir dir;
  std::vector<SampleFileEntry> jobs;
  for (int i = 0; i < 5; ++i) {
    SampleFileEntry e;
    e.note = static_cast<std::uint8_t>(60 + i);
    e.layer = 1;
    e.path = write_wav(dir.path() / fmt::format("{}.wav", i), 100);
    jobs.push_back(e);
  }
  SampleLibrary lib;
  std::atomic<bool> cancel{false};
  // No worker can start: the calling thread decodes the jobs itself.
  DecodePoolOptions failing;
  failing.processors = 4;
  failing.spawn = [](core::ThreadOptions, std::function<void()>) -> core::Result<core::Thread> { return core::err("no"); };
  capture().take();
  EXPECT_EQ(spawn_decode_pool(lib, cancel, A, jobs, {}, failing), 5u);
  EXPECT_EQ(lines_with(capture().take(), "[loader] Failed to spawn sample decode worker: no").size(), 4u);
  EXPECT_EQ(lib.tone_tables[A].layers[1].size(), 5u);
  // Every file failing: 0 and one warning each.
  std::vector<SampleFileEntry> bad = jobs;
  for (auto& e : bad) e.path += ".missing";
  EXPECT_EQ(spawn_decode_pool(lib, cancel, B, bad, {}), 0u);
  EXPECT_EQ(lines_with(capture().take(), "[loader] Failed to decode \"").size(), 5u);
  cancel = true;
  EXPECT_EQ(spawn_decode_pool(lib, cancel, C, jobs, {}), 0u);
  EXPECT_EQ(spawn_decode_pool(lib, cancel, C, {}, {}), 0u);
}

// Results set aside while the caller is busy let a worker decode past the result channel's
// capacity; none reaches the store before `collect`, which inserts them all. A pool abandoned
// with results set aside inserts nothing.
TEST(LoaderThread, DecodePoolResultsSetAsideKeepTheWorkersGoing) {
  TempDir dir;
  std::vector<SampleFileEntry> jobs;
  const std::size_t n = kResultCapacity * 2 + 3;
  for (std::size_t i = 0; i < n; ++i) {
    SampleFileEntry e;
    e.note = static_cast<std::uint8_t>(i);
    e.layer = 1;
    e.path = write_wav(dir.path() / fmt::format("{}.wav", i), 64);
    jobs.push_back(e);
  }
  SampleLibrary lib;
  std::atomic<bool> cancel{false};
  DecodePoolOptions one;
  one.processors = 1;
  {
    DecodePool pool(cancel, jobs, {}, one);
    // With one worker and a channel of 32, this ends only if setting aside frees the channel.
    while (pool.take_waiting() < n) std::this_thread::yield();
    EXPECT_TRUE(lib.tone_tables.empty());
    EXPECT_EQ(pool.collect(lib, A), n);
    EXPECT_EQ(lib.tone_tables[A].layers[1].size(), n);
  }
  {
    DecodePool pool(cancel, jobs, {}, one);
    while (pool.take_waiting() < kResultCapacity) std::this_thread::yield();
    pool.abandon();
    EXPECT_EQ(lib.tone_tables.count(B), 0u);
    EXPECT_EQ(pool.collect(lib, B), 0u);
  }
}

TEST(LoaderThread, GroupLabels) {
  SampleFileEntry e;
  EXPECT_EQ(load_group_label(e), "base notes");
  e.layer = 1;
  EXPECT_EQ(load_group_label(e), "dyn2 notes");
  e.round_robin = true;
  EXPECT_EQ(load_group_label(e), "round-robins (dyn2)");
  e.round_robin = false, e.letter_variant = true, e.layer = 7;
  EXPECT_EQ(load_group_label(e), "letter-variants (dyn?)");
  e.stab = true;
  EXPECT_EQ(load_group_label(e), "stabs");
}

TEST(SolfegeLoad, TablesByCentreRegisterAndAlteration) {
  TempDir dir;
  const fs::path root = dir.path();
  for (const char* n : {"060_Do.wav", "060_Di.wav", "062_Li.wav", "60_Do.wav"}) write_wav(root / "solfege/C/hi" / n, 480);
  write_wav(root / "solfege/AH/lo/+48_ah.wav", 480);
  SampleLibrary lib;
  lib.solfege_requested = true;
  capture().take();
  load_solfege_samples(lib, root);
  const auto& chi = lib.solfege.syllables[0];
  for (const auto& row : chi.layers) {
    EXPECT_EQ(row.size(), 3u);
    EXPECT_TRUE(row.count({60, 0}) && row.count({60, 1}) && row.count({62, 0}));
  }
  EXPECT_EQ(chi.layers[0].at({60, 0})->left.kind, SampleData::Kind::I16);
  EXPECT_EQ(lib.solfege.ah[1].layers[2].count(48), 1u);
  EXPECT_TRUE(lib.load_states.at(Tone(tone::ToneVariant::Solfege)).is_complete());
  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "[solfege] loaded 12 syllable + 4 AH layer entries (16-bit, 0.0 MB) in").size(), 1u);
  EXPECT_EQ(lines_with(lines, "Failed to load solfege/C/lo: ").size(), 1u);
  EXPECT_EQ(solfege_alteration("060_Se"), 2);
  EXPECT_EQ(solfege_alteration("060_Ri"), 1);
  EXPECT_EQ(solfege_alteration("060"), 0);
  // Not requested (switched off): nothing loads.
  SampleLibrary off;
  load_solfege_samples(off, root);
  EXPECT_TRUE(off.solfege.syllables[0].layers[0].empty());
}

}  // namespace
}  // namespace velmora::sample_loader::loading
