/*
 * Runs the start-up library phase and the scan of a second library location on small folder trees
 * built in temporary folders. The scenarios run the real passes on disk and judge them by the
 * files left behind, the global tone table, the analysis queue and the captured log. Analysis
 * workers do not start here: the inputs swap the spawning step for one that stores the queue, so
 * queued jobs stay put and can be inspected. The tone table outlives a single test, so the tests
 * look up tone codes of their own (26 and 900 to 905) instead of counting entries.
 */
#include "app/library_phase.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/test_log_capture.hpp"
#include "sample_loader/library_test_support.hpp"
#include "tone/tone_info.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
namespace loading = sample_loader::loading;
using sample_loader::testing_support::build_pack;
using sample_loader::testing_support::sample;
using sample_loader::testing_support::Snapshot;
using vfs::testing_support::TempFolder;
using vfs::testing_support::write_file;

// Collects the queue of each call to the replaced spawn step, so its size tells how often workers
// would have been started.
struct Captured {
  std::vector<std::shared_ptr<loading::AnalysisQueue>> spawned;
};

// Builds the least input the phase needs: a user folder, a tools folder and the capturing spawn
// step. The lambda holds `captured` by reference, so that object must outlive the returned inputs.
// Program root, factory library and order pass stay unset; a test that needs one sets it
// afterwards.
LibraryPhaseInputs inputs_for(const fs::path& user_audio, Captured& captured, const fs::path& tools) {
  LibraryPhaseInputs in;
  in.candidates.user_audio_dir = user_audio;
  in.candidates.working_dir = tools;  // no "../public/audio" there
  in.tools_dir = tools;
  in.spawn_analysis = [&captured](std::shared_ptr<loading::AnalysisQueue> q) { captured.spawned.push_back(std::move(q)); };
  return in;
}

std::vector<std::string> messages(const std::vector<testing_support::CapturedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

TEST(LibraryPhase, PassesRegistryAnalysisAndStoreInOrder) {
  auto& log = testing_support::capture_logger();
  TempFolder t;
  const fs::path root = t.path() / "audio";
  sample(root / "chords/pianos/Grand", "060_C4.wav");
  // Flute brings its own sidecar, with code 900, while Grand has only a sample. One run thus
  // covers both reading an existing sidecar and generating a missing one.
  write_file(root / "melody/wind/Flute/instrument.json", R"({"rustTone": 900, "id": "flute", "type": "wind"})");
  sample(root / "melody/wind/Flute", "072_C5.wav");
  // The copy of an install killed part way two minutes ago goes, with the folder made for it.
  const fs::path stale = root / "chords/pianos/Gone/.Gone.velmora.0123456789ab.part";
  write_file(stale, "partial");
  // The time is set after the write, because writing the file would stamp it with the current time
  // again.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  Captured captured;
  const LibraryPhase phase = run_library_phase(inputs_for(root, captured, t.path() / "tools"));
  EXPECT_FALSE(fs::exists(root / "chords/pianos/Gone"));

  ASSERT_EQ(phase.root, root);
  EXPECT_FALSE(phase.read_only);
  ASSERT_TRUE(phase.source);
  EXPECT_EQ(phase.source->audio_root, root);
  EXPECT_TRUE(fs::exists(root / "chords/pianos/Grand/instrument.json"));
  EXPECT_TRUE(tone::TONE_INFO_TABLE.clone(tone::tone_from_code(900)).has_value());
  ASSERT_EQ(captured.spawned.size(), 1u);
  // The same queue object must reach both the workers and the caller, so the pointers are
  // compared, not the contents.
  EXPECT_EQ(captured.spawned[0], phase.queue);
  EXPECT_GT(phase.queue->size(), 0u);

  // Sub-checkpoints follow the start line in the fixed order, the store's line comes last.
  std::vector<std::string> steps;
  // `i` is raised before the comparisons, so positions count from 1 and 0 means that the line was
  // not logged.
  std::size_t creating = 0, loaded = 0, i = 0;
  for (const auto& m : messages(log.take())) {
    ++i;
    if (m == "Creating sample library with progressive loader") creating = i;
    if (m == "Loaded 0 samples (lazy mode)") loaded = i;
    // The label is what follows the first ") " of a checkpoint line. Labels may hold brackets
    // themselves, as in "(recursive walk + autogen)", which is why the search runs from the front.
    if (m.rfind("[boot]   library: ", 0) == 0) steps.push_back(m.substr(m.find(") ") + 2));
  }
  ASSERT_GT(creating, 0u);
  EXPECT_GT(loaded, creating);
  // Thirteen labels (indexes 0 to 12) arrive through the scan's on_step callback and end with the
  // registry. The phase itself adds the last two, analysis and solfege. A pass added to or removed
  // from the scan shifts this count and the indexes below.
  ASSERT_EQ(steps.size(), 15u);
  EXPECT_EQ(steps.front(), "ensure_instrument_sidecars (recursive walk + autogen)");
  EXPECT_EQ(steps[12], "build_registry_from_disk (read all instrument.json)");
  EXPECT_EQ(steps[13], "analysis pool: walk + enqueue + workers spawned");
  EXPECT_EQ(steps[14], "solfege: lazy (loads on first use)");
}

TEST(LibraryPhase, StartUpOrderPassWritesTheCreditDescriptionOfANewInstrument) {
  (void)testing_support::capture_logger();
  TempFolder t;
  const fs::path root = t.path() / "audio";
  sample(root / "chords/pianos/Grand", "060_C4.wav");
  sample(root / "chords/pianos/Felt", "060_C4.wav");
  // The description is padded with spaces and followed by another line. The expected order file
  // shows that the padding is trimmed and "second line" is left out.
  write_file(root / "chords/pianos/Felt/_credit.txt", "NAME: Felt\nDESCRIPTION:  a soft felt upright  \nsecond line\n");
  // An existing order file that does not list Felt yet: the pass appends it with its description.
  write_file(root / "chords/pianos/_order.txt", "# my pianos\n\nGrand\n");
  Captured captured;
  LibraryPhaseInputs in = inputs_for(root, captured, t.path() / "tools");
  // Without this the pass is an empty function, since inputs_for does not set one.
  in.order_files_pass = library_order_files_pass();
  (void)run_library_phase(in);
  // The user's comment, blank line and existing entry must survive unchanged, with the new entry
  // and its description placed after them.
  EXPECT_EQ(vfs::testing_support::read_file(root / "chords/pianos/_order.txt"),
            "# my pianos\n\nGrand\nFelt\n# a soft felt upright\n");
}

TEST(LibraryPhase, ANewUserGetsTheFactoryLibrarySeededIntoAFreshFolder) {
  (void)testing_support::capture_logger();
  TempFolder t;
  const fs::path factory = t.path() / "program/audio";
  write_file(factory / "chords/pianos/Upright/instrument.json", R"({"rustTone": 26, "id": "upright2", "type": "piano"})");
  sample(factory / "chords/pianos/Upright", "060_C4.wav");
  // Neither this folder nor its parents exist yet. Seeding creates the whole chain before the root
  // search runs, so the search can then find it.
  const fs::path user = t.path() / "home/Music/Velmora/audio";
  Captured captured;
  auto in = inputs_for(user, captured, t.path() / "tools");
  in.factory_library = factory;
  const LibraryPhase phase = run_library_phase(in);
  ASSERT_EQ(phase.root, user);
  EXPECT_TRUE(fs::exists(user / "chords/pianos/Upright/060_C4.wav"));
  EXPECT_TRUE(tone::TONE_INFO_TABLE.clone(tone::tone_from_code(26)).has_value());
  EXPECT_EQ(sample_loader::audio_library::audio_root_kind(), 0);
}

TEST(LibraryPhase, NoRootSkipsThePhaseWithAWarning) {
  auto& log = testing_support::capture_logger();
  TempFolder t;
  Captured captured;
  const LibraryPhase phase = run_library_phase(inputs_for(t.path() / "none", captured, t.path() / "tools"));
  EXPECT_FALSE(phase.root);
  EXPECT_FALSE(phase.source);
  EXPECT_TRUE(captured.spawned.empty());
  const auto records = log.take();
  // With no factory library nothing is seeded, and the phase returns before its "Creating sample
  // library" line, so the warning is the sole record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::log::Level::Warn);
  // Only the start is compared (rfind at position 0 is a prefix test), because the list of tried
  // folders holds temporary paths.
  EXPECT_EQ(records[0].message.rfind("Could not find audio directory: Could not find audio directory. Tried: ", 0), 0u)
      << records[0].message;
}

TEST(LibraryPhase, FactoryLibraryInsideTheProgramFolderIsOnlyRead) {
  testing_support::capture_logger();
  TempFolder t;
  const fs::path program = t.path() / "program";
  const fs::path root = program / "audio";
  sample(root / "chords/pianos/Grand", "060_C4.wav");
  write_file(root / "melody/wind/Flute/instrument.json", R"({"rustTone": 901, "id": "flute2", "type": "wind"})");
  // Grand has no instrument.json, so a generation pass that ran by mistake would add one and make
  // the later snapshot differ.
  const Snapshot before = sample_loader::testing_support::snapshot(root);
  Captured captured;
  LibraryPhaseInputs in = inputs_for(root, captured, t.path() / "tools");
  in.program_root = program;
  const LibraryPhase phase = run_library_phase(in);
  EXPECT_TRUE(phase.read_only);
  EXPECT_EQ(sample_loader::testing_support::snapshot(root), before);
  EXPECT_TRUE(tone::TONE_INFO_TABLE.clone(tone::tone_from_code(901)).has_value());
  EXPECT_TRUE(captured.spawned.empty());
  // The read-only branch still creates a queue, but neither fills it nor hands it to the workers.
  EXPECT_EQ(phase.queue->size(), 0u);
}

TEST(LibraryPhase, SecondLocationOverridesHealsEveryFolderAndQueuesEveryTrigger) {
  auto& log = testing_support::capture_logger();
  TempFolder t;
  const fs::path main = t.path() / "main";
  write_file(main / "melody/wind/Flute/instrument.json", R"({"rustTone": 902, "id": "flute3", "type": "wind"})");
  sample(main / "melody/wind/Flute", "072_C5.wav");
  Captured captured;
  LibraryPhaseInputs in = inputs_for(main, captured, t.path() / "tools");
  const LibraryPhase phase = run_library_phase(in);
  ASSERT_TRUE(phase.queue);

  const fs::path second = t.path() / "second";
  // Code 902 is already in the table from the main library's run, so this copy counts as
  // overriding. Codes 903 and 904 are not, which gives the 2 added.
  write_file(second / "melody/wind/Flute/instrument.json", R"({"rustTone": 902, "id": "flute3", "type": "wind"})");
  sample(second / "melody/wind/Flute", "072_C5.wav");
  write_file(second / "chords/pianos/Loose/instrument.json", R"({"rustTone": 903, "id": "loose", "type": "piano"})");
  sample(second / "chords/pianos/Loose", "060_C4.wav");
  write_file(second / "chords/pianos/Loose/extend.json", "");
  write_file(second / "chords/pianos/Packed/instrument.json", R"({"rustTone": 904, "id": "packed", "type": "piano"})");
  write_file(second / "chords/pianos/Packed/Packed.velmora", build_pack({{"060_C4.wav", "RIFF"}}));
  write_file(second / "chords/pianos/Packed/extend.json", "");
  // Outside the role folders: healed by the passes (its kind is stamped), never registered.
  write_file(second / "extras/misc/Harmonica/instrument.json", R"({"rustTone": 905, "id": "thing", "name": "Old"})");
  sample(second / "extras/misc/Harmonica", "060_C4.wav");
  // Taken after the main library's own run, which may write sidecars there. Any later difference
  // would come from the second scan.
  const Snapshot main_before = sample_loader::testing_support::snapshot(main);
  std::vector<sample_loader::discovery::RootScope> order_scopes;
  // Replaces the order pass with a recorder, so the test sees how often the scan calls it and with
  // which scope.
  in.order_files_pass = [&](const fs::path&, sample_loader::discovery::RootScope scope) {
    order_scopes.push_back(scope);
    return sample_loader::sidecar::PassReport{};
  };
  {
    std::lock_guard g(phase.queue->mutex);
    // Removes the main library's start-up jobs, so the jobs checked below come from the second
    // scan alone. The inner block releases the mutex before the scan pushes to the same queue.
    phase.queue->items.clear();
  }
  log.take();
  const SecondLocationScan scan = scan_second_location(phase.queue, second, main, in);
  EXPECT_EQ(scan.overriding, 1u);
  EXPECT_EQ(scan.added, 2u);
  EXPECT_EQ(order_scopes, std::vector{sample_loader::discovery::RootScope::AllFolders});
  // Library paths are relative to the second root; the main library is not touched.
  EXPECT_EQ(nlohmann::json::parse(vfs::testing_support::read_file(second / "chords/pianos/Loose/instrument.json"))
                .at("libraryPath"),
            "chords/pianos/Loose");
  EXPECT_EQ(nlohmann::json::parse(vfs::testing_support::read_file(second / "extras/misc/Harmonica/instrument.json"))
                .at("type"),
            "harmonica");
  EXPECT_EQ(sample_loader::testing_support::snapshot(main), main_before);
  EXPECT_FALSE(tone::TONE_INFO_TABLE.clone(tone::tone_from_code(905)));
  const auto flute = tone::TONE_INFO_TABLE.clone(tone::tone_from_code(902));
  ASSERT_TRUE(flute);
  EXPECT_TRUE(flute->folder.is_absolute());

  std::vector<fs::path> release_jobs;
  {
    std::lock_guard g(phase.queue->mutex);
    for (const auto& item : phase.queue->items) {
      EXPECT_NE(item.kind, loading::AnalysisKind::Timbre);
      if (item.kind == loading::AnalysisKind::ReleaseAndDidod) release_jobs.push_back(item.folder);
    }
  }
  EXPECT_NE(std::find(release_jobs.begin(), release_jobs.end(), second / "chords/pianos/Loose"), release_jobs.end());
  // The packed folder's trigger gets its job too (served, it tells that the folder must be unpacked).
  EXPECT_NE(std::find(release_jobs.begin(), release_jobs.end(), second / "chords/pianos/Packed"), release_jobs.end());
  EXPECT_EQ(messages(log.take()).back(), "[audio-2nd] 2nd location: 2 new + 1 overriding an App Support copy");
}

// Release jobs queued by the start-up fill, by folder.
std::vector<fs::path> release_jobs(loading::AnalysisQueue& queue) {
  std::lock_guard g(queue.mutex);
  std::vector<fs::path> out;
  for (const auto& item : queue.items) {
    if (item.kind == loading::AnalysisKind::ReleaseAndDidod) out.push_back(item.folder);
  }
  return out;
}

bool has(const std::vector<fs::path>& list, const fs::path& p) { return std::find(list.begin(), list.end(), p) != list.end(); }

TEST(LibraryPhase, StringFoldersWithTheirOwnReleaseResultsGetNoReleaseJob) {
  (void)testing_support::capture_logger();
  TempFolder t;
  const fs::path root = t.path() / "audio";
  // Guitars keep their samples in string folders; the release finder writes each string
  // folder's samples.json, and the instrument's own one stays "{}".
  const std::string analysed = R"({"040_E2": {"calc": "f", "start_trim": 115, "end_trim": 95950}})";
  const std::string marked = R"({"skip_folder": "has_rel_samples"})";
  // One instrument folder with its string folders. The job may be dropped only when all of them
  // have results: in HalfDone the second holds "{}", in Missing it has no file, and either is
  // enough to keep the job.
  struct Case {
    const char* folder;
    std::vector<std::pair<const char*, std::string>> strings;  // sub-folder, its samples.json ("" none)
    bool expect_job;
  } cases[] = {
      {"chords/guitars/Done", {{"1", analysed}, {"2", marked}}, false},
      {"chords/guitars/HalfDone", {{"1", analysed}, {"2", "{}"}}, true},
      {"chords/guitars/Missing", {{"1", analysed}, {"2", ""}}, true},
      {"chords/guitars/Fresh", {{"1", ""}, {"2", ""}}, true},
  };
  for (const auto& c : cases) {
    write_file(root / c.folder / "samples.json", "{}");
    for (const auto& [sub, json] : c.strings) {
      // The sample is written even when there is no JSON, so the string folder exists and counts
      // as not analysed.
      sample(root / c.folder / sub, "040_E2.wav");
      if (!json.empty()) write_file(root / c.folder / sub / "samples.json", json);
    }
  }
  // Analysed string folders, but a loop trigger asks for the job anyway.
  write_file(root / "chords/guitars/Triggered/samples.json", "{}");
  sample(root / "chords/guitars/Triggered/1", "040_E2.wav");
  write_file(root / "chords/guitars/Triggered/1/samples.json", analysed);
  write_file(root / "chords/guitars/Triggered/addloops.json", "{}");
  // A folder with samples of its own is judged by its own samples.json alone.
  sample(root / "chords/pianos/Own", "060_C4.wav");
  write_file(root / "chords/pianos/Own/samples.json", "{}");
  // The analysed sub-folder is a decoy: its results must not stand in for the empty ones of the
  // parent, which has a sample of its own.
  sample(root / "chords/pianos/Own/1", "060_C4.wav");
  write_file(root / "chords/pianos/Own/1/samples.json", analysed);

  // The second round starts from whatever files the first one left in the same library, and must
  // queue the same jobs.
  for (int start = 1; start <= 2; ++start) {
    Captured captured;
    const LibraryPhase phase = run_library_phase(inputs_for(root, captured, t.path() / "tools"));
    ASSERT_TRUE(phase.queue);
    const auto jobs = release_jobs(*phase.queue);
    for (const auto& c : cases) EXPECT_EQ(has(jobs, root / c.folder), c.expect_job) << c.folder << ", start " << start;
    EXPECT_TRUE(has(jobs, root / "chords/guitars/Triggered")) << "start " << start;
    EXPECT_TRUE(has(jobs, root / "chords/pianos/Own")) << "start " << start;
  }
}

TEST(LibraryPhase, IsInsideComparesWholeComponents) {
  EXPECT_TRUE(is_inside("/a/b/c", "/a/b"));
  // The trailing slash gives the parent an empty last component, which the comparison skips.
  EXPECT_TRUE(is_inside("/a/b", "/a/b/"));
  EXPECT_TRUE(is_inside("/a/b/../b/c", "/a/b"));
  // A plain text prefix test would accept this pair; by component, "bc" differs from "b".
  EXPECT_FALSE(is_inside("/a/bc", "/a/b"));
  // The folder runs out of components before the parent does, so a parent is not inside its own
  // child.
  EXPECT_FALSE(is_inside("/a", "/a/b"));
}

}  // namespace
}  // namespace velmora::app
