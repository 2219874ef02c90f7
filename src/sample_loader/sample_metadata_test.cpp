/*
 * Runs the metadata functions against real temporary folders: a test writes sidecar text, calls a
 * reader or the cached loader, then checks the returned edits, the bytes left on disk and the log
 * lines caught by CapturedLog. That capture is shared, so a test clears it just before the call
 * whose messages it counts. The tests move from parsing and the comma repair, through the folder
 * lock and the position shift by file kind, to the cache with its fallback files and the block
 * RMS.
 */
#include "sample_loader/sample_metadata.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::sample_metadata {
namespace {

using namespace testing_support;

TEST(SampleMetadata, NoSidecarGivesDefaults) {
  TempFolder t;
  CapturedLog::get().clear();
  const auto meta = load_folder_sample_meta(t.path());
  EXPECT_TRUE(meta->entries.empty());
  EXPECT_EQ(meta->calc_delay, kMp3Delay);
  EXPECT_FALSE(meta->skip_folder);
  EXPECT_FALSE(meta->fade);
  // Without samples.json the loader falls back to both older sidecars, and each reports its own
  // absence exactly once.
  EXPECT_EQ(CapturedLog::get().matching("[loops] no sidecar at").size(), 1u);
  EXPECT_EQ(CapturedLog::get().matching("[releases] no sidecar at").size(), 1u);
}

TEST(SampleMetadata, EntryValuesAndFolderKeys) {
  TempFolder t;
  write_file(t / "samples.json", R"({
    "calc": "x", "Fade": true, "skip_folder": "has_rel_samples", "junk": 5,
    "A_1": {"loop_start": 5.5, "end_trim": 9},
    "a_1": {"loop_start": 10, "loop_end": -1, "start_trim": 4294967296, "release_point": 4294967295,
            "tune_cents": 2.0, "note_gain_correction": 3, "loop_crossfade_shape": "equal_power",
            "calc": "m", "loop_dips": [[100, 3], [0, 1], [5], "x", [200, 1.5, 9]]},
    "b": {}
  })");
  const auto meta = read_folder_samples_json(t.path());
  ASSERT_TRUE(meta);
  // The folder key "x" gives a delay of 0, while the entry's own "m" below gives kMp3Delay, so an
  // entry carries its delay separately from the folder.
  EXPECT_EQ(meta->calc_delay, 0u);
  EXPECT_TRUE(meta->fade);
  // The key held a string, not true, and still marks the folder as skipped.
  EXPECT_TRUE(meta->skip_folder);
  // A_1 and a_1 share one lower-cased key, b counts although it is empty, and the number under
  // junk makes no entry: two in all.
  EXPECT_EQ(meta->entries.size(), 2u);
  const SampleEdit* a = find_sample_meta(*meta, "A_1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->loop_start, 10u);  // the later spelling by bytes wins whole
  EXPECT_FALSE(a->end_trim);
  EXPECT_FALSE(a->loop_end);
  EXPECT_FALSE(a->start_trim);  // beyond 32 bits: absent, not wrapped to 0
  EXPECT_EQ(a->release_point, 4294967295u);
  // An integer field rejects the float 2.0, whereas the float field below accepts the integer 3.
  EXPECT_FALSE(a->tune_cents);
  EXPECT_EQ(a->note_gain_correction, 3.0f);
  EXPECT_EQ(a->loop_crossfade_shape, CrossfadeShape::EqualPower);
  EXPECT_EQ(a->calc_delay, kMp3Delay);
  // [0, 1] falls out because 0 is not positive, [5] is too short and "x" is no array; the third
  // number of the last item is ignored.
  EXPECT_EQ(a->loop_dips, (std::vector<std::pair<float, float>>{{100.0f, 3.0f}, {200.0f, 1.5f}}));
  ASSERT_NE(find_sample_meta(*meta, "B"), nullptr);

  nlohmann::json eight = nlohmann::json::array();
  for (int i = 1; i <= 8; ++i) eight.push_back({i, i});
  EXPECT_EQ(json_number_pairs(eight).size(), 6u);
}

TEST(SampleMetadata, TrailingCommaRepair) {
  EXPECT_EQ(strip_trailing_commas("{\"a\": [1, 2, ] , \"s\": \",]\",\n}"), "{\"a\": [1, 2 ] , \"s\": \",]\"\n}");
  EXPECT_EQ(strip_trailing_commas("[1,,]"), "[1,,]");

  TempFolder t;
  write_file(t / "samples.json", "{\"060_C4\": {\"loop_start\": 7,},\n}");
  CapturedLog::get().clear();
  auto meta = read_folder_samples_json(t.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(find_sample_meta(*meta, "060_c4")->loop_start, 7u);
  // The rewrite keeps the key's spelling on disk; only the in-memory key is lower-cased.
  EXPECT_EQ(read_file(t / "samples.json"), "{\n  \"060_C4\": {\n    \"loop_start\": 7\n  }\n}\n");
  EXPECT_EQ(CapturedLog::get().matching("[samples] recovered + rewrote malformed", core::log::Level::Warn).size(), 1u);

  // Invalid UTF-8 had to be replaced: the data is used but the file is not rewritten.
  const std::string damaged = "{\"06\xff\": {\"loop_start\": 7,},}";
  write_file(t / "samples.json", damaged);
  meta = read_folder_samples_json(t.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->entries.size(), 1u);
  EXPECT_EQ(read_file(t / "samples.json"), damaged);

  // A packed folder is never written to.
  TempFolder p;
  write_file(p / "samples.json", "{\"a\": {},}");
  // A pack file inside the folder, named after the folder itself, is what makes the folder count
  // as packed here.
  write_file(p / (p.path().filename().native() + ".velmora"), build_pack({{"060_C4.wav", "RIFF"}}));
  meta = read_folder_samples_json(p.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(read_file(p / "samples.json"), "{\"a\": {},}");

  // Text beyond repair still gives an engaged but empty result, unlike a file that cannot be read,
  // which gives none.
  write_file(t / "samples.json", "{nope");
  CapturedLog::get().clear();
  meta = read_folder_samples_json(t.path());
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->entries.empty());
  EXPECT_EQ(CapturedLog::get().matching("[samples] parse failed for").size(), 1u);
}

TEST(SampleMetadata, SamplesJsonLockExcludesOtherWriters) {
  TempFolder t;
  auto free_now = [&] {
    // An flock belongs to the open file description, so a second open conflicts with the lock even
    // within one process. LOCK_NB turns the attempt into a probe, and the close drops whatever it
    // took.
    const int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  {
    SamplesJsonLock lock(t.path());
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(free_now());
  }
  EXPECT_TRUE(free_now());
  EXPECT_FALSE(SamplesJsonLock(t / "none").held());

  // A repair rewrite waits for the lock and then writes the repaired file.
  write_file(t / "samples.json", "{\"a\": {},}");
  // The optional lets the lock go before the join; joining first would never return if the reader
  // were waiting for it.
  std::optional<SamplesJsonLock> held(std::in_place, t.path());
  std::thread reader([&] { (void)read_folder_samples_json(t.path()); });
  held.reset();
  reader.join();
  EXPECT_EQ(read_file(t / "samples.json"), "{\n  \"a\": {}\n}\n");
  EXPECT_TRUE(free_now());
}

TEST(SampleMetadata, PositionsFollowTheFileKind) {
  struct Case {
    const char* folder_calc;  // null: no folder key
    const char* file;
    std::uint32_t loop_start;
  };
  const Case cases[] = {{"\"m\"", "x.wav", 0},  // 1000 - 1105, never below 0
                        {"\"q\"", "x.MP3", 2105},
                        {nullptr, "x.mp3", 1000},
                        {nullptr, "x.wav", 0},
                        {"\"q\"", "x.flac", 1000}};
  for (const auto& c : cases) {
    TempFolder t;
    // loop_crossfade is a length, not a position, so it must stay 50 in every case while
    // loop_start moves by 1105 or not at all.
    std::string text = "{\"s\": {\"loop_start\": 1000, \"loop_crossfade\": 50}";
    if (c.folder_calc) text += std::string(", \"calc\": ") + c.folder_calc;
    write_file(t / "samples.json", text + "}");
    const auto meta = load_folder_sample_meta(t.path());
    const auto edit = sample_meta_for_file(*meta, "S", t / c.file);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->loop_start, c.loop_start) << c.file;
    EXPECT_EQ(edit->loop_crossfade, 50u);
  }
}

TEST(SampleMetadata, CacheFollowsTheStampAndFallsBack) {
  TempFolder t;
  write_file(t / "samples.json", R"({"a": {"loop_start": 1}})");
  const auto first = load_folder_sample_meta(t.path());
  // Appending an empty component adds a trailing separator; both spellings of the folder must
  // share one cache entry, hence the pointer comparison.
  EXPECT_EQ(load_folder_sample_meta(t.path() / "").get(), first.get());
  // The new text is one byte longer, so the versions differ in size even if both writes fall
  // within one clock tick.
  write_file(t / "samples.json", R"({"a": {"loop_start": 22}})");
  EXPECT_EQ(find_sample_meta(*load_folder_sample_meta(t.path()), "a")->loop_start, 22u);

  fs::remove(t / "samples.json");
  // Loop points come as a start/end object or as a two-number array, and the keys A and a of the
  // two files merge into one record.
  write_file(t / "didod.json", R"({"A": {"start": 3, "end": 9}, "b": [4, 5]})");
  write_file(t / "releases.json", R"({"fade": true, "a": {"release_point": 7, "end_trim": -1}})");
  const auto fallback = load_folder_sample_meta(t.path());
  EXPECT_TRUE(fallback->fade);
  EXPECT_EQ(find_sample_meta(*fallback, "a")->loop_end, 9u);
  EXPECT_EQ(find_sample_meta(*fallback, "a")->release_point, 7u);
  EXPECT_FALSE(find_sample_meta(*fallback, "a")->end_trim);
  EXPECT_EQ(find_sample_meta(*fallback, "B")->loop_start, 4u);

  write_file(t / "didod.json", R"({"a": [1]})");
  CapturedLog::get().clear();
  const auto bad = read_point_sidecars(t.path());
  // releases.json still names a, so the record exists; only its loop points are missing.
  EXPECT_FALSE(find_sample_meta(bad, "a")->loop_start);
  EXPECT_EQ(CapturedLog::get().matching("[loops] parse failed for", core::log::Level::Warn).size(), 1u);
}

TEST(SampleMetadata, RmsEnvelopeBlocks) {
  std::vector<float> left(5000, 0.5f), right(5000, -0.5f);
  const auto mono = rms_envelope(left, {}, 48000);
  // A block is 48000 * 0.05 = 2400 frames, so 5000 frames make 2400 + 2400 + 200. The short last
  // block is averaged over its own 200 frames, or its level would fall below 0.5.
  ASSERT_EQ(mono.blocks.size(), 3u);
  EXPECT_FLOAT_EQ(mono.blocks[2], 0.5f);
  EXPECT_FLOAT_EQ(mono.first, 0.5f);
  const auto mixed = rms_envelope(left, right, 48000);
  // The channels are mixed before the squares are taken, so opposite signals cancel to 0;
  // averaging two RMS values would give 0.5.
  EXPECT_FLOAT_EQ(mixed.blocks[0], 0.0f);
  EXPECT_TRUE(rms_envelope({}, {}, 48000).blocks.empty());
}

}  // namespace
}  // namespace velmora::sample_loader::sample_metadata
