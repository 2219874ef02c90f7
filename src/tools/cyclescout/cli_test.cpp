/*
 * Runs the built program as a child process in temporary folders and checks its exit status, both
 * output streams and the files it leaves. The working folder matters, because the library root is
 * found relative to it: a test either builds public/audio there or passes --user-folder. Synthetic
 * tones give predictable results, as a steady one gets a loop and a dying one does not in the
 * normal search. Where several workers may print, the checks look for single lines instead of
 * comparing a whole stream.
 */
#include "tools/cyclescout/cli.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools::cyclescout {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::TempFolder;
using testing::tone;
using testing::write_mono;

// The build must define this macro. The path has to be absolute, since the child changes its
// folder before execve, which does not search PATH.
const std::string kExe = CYCLESCOUT_EXE;

TEST(CyclescoutCli, HelpPrintsUsage) {
  TempFolder cwd;
  // Pins the length of the text: the comparison below uses the same constant as the program and
  // would follow any edit to it.
  EXPECT_EQ(std::string(kUsage).size(), 530u);
  // The last row shows that parsing stops at the help option, before the unknown argument is seen.
  const std::vector<std::vector<std::string>> helps = {{"-h"}, {"--help"}, {"--help", "--bogus"}};
  for (const auto& args : helps) {
    auto r = run_program(kExe, args, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CyclescoutCli, ArgumentErrorsExitTwo) {
  TempFolder cwd;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first row mirrors the help test: the unknown argument comes first, so --help is not
  // reached.
  const Case cases[] = {
      {{"--bogus", "--help"}, "unknown arg: --bogus\n"},
      {{"--keep-points"}, "--keep-points only applies to an --extend run\n"},
      {{"--force", "--keep-points"}, "--keep-points only applies to an --extend run\n"},
      {{"--user-folder"}, "--user-folder requires a path\n"},
      {{"--instrument"}, "--instrument requires a value\n"},
  };
  for (const auto& c : cases) {
    auto r = run_program(kExe, c.args, cwd.path());
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The value of an option is the next argument, whatever it looks like.
  auto parsed = parse_arguments({"--instrument", "--force", "--keep-points", "--extend"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& o = std::get<Options>(parsed);
  // The option took "--force" as its value, so force stays off. "--keep-points" before "--extend"
  // passes because the pair is checked after all arguments are read.
  EXPECT_EQ(o.instrument, std::optional<std::string>("--force"));
  EXPECT_FALSE(o.force);
  EXPECT_TRUE(o.keep_points && o.extend);
}

TEST(CyclescoutCli, MissingFoldersExitOne) {
  TempFolder cwd;
  // A regular file in place of a folder must give the same message as a missing path.
  testing::write_text(cwd / "afile", "x");
  auto missing = run_program(kExe, {"--user-folder", "nowhere"}, cwd.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "user folder does not exist: nowhere\n");
  auto file = run_program(kExe, {"--user-folder", "afile"}, cwd.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "user folder does not exist: afile\n");
  // "../public/audio" is tried as well, so this also needs the parent of the temporary folder to
  // hold no such path.
  auto no_root = run_program(kExe, {}, cwd.path());
  EXPECT_EQ(no_root.status, 1);
  // A search backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(no_root.err.rfind("ERROR: could not find public/audio (", 0), 0u) << no_root.err;

  // The root now exists but is empty, leaving only the three fixed targets, and none has the leaf
  // "zzz".
  fs::create_directories(cwd / "public/audio");
  auto no_match = run_program(kExe, {"--instrument", "zzz"}, cwd.path());
  EXPECT_EQ(no_match.status, 1);
  EXPECT_EQ(no_match.err,
            "no folders match zzz (auto-discovered from [\"chords/organs\", \"chords/synth_sustain\", "
            "\"chords/synth_pad\"] + [\"chords/orch/cellos\", \"chords/orch/string-quartet/lo\", "
            "\"chords/orch/string-quartet/hi\"])\n");
}

TEST(CyclescoutCli, BuiltInTargetsUnderTheLibraryRoot) {
  TempFolder cwd;
  const fs::path organs = cwd / "public/audio/chords/organs";
  // Only "b3" counts as a target: the other two are excluded by their first character, and the
  // link made below because links are not followed. With the three fixed targets this gives the 4
  // folders expected in the output.
  for (const char* d : {"b3", "_old", ".git"}) fs::create_directories(organs / d);
  fs::create_directory_symlink(organs / "b3", organs / "linked");
  write_mono(organs / "b3/060_a.wav", tone(22050, 1.5, 261.63, 0.5), 22050);

  auto all = run_program(kExe, {"--dry-run"}, cwd.path());
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out.rfind("cyclescout: 4 folder(s) under public/audio\n", 0), 0u) << all.out;
  EXPECT_NE(all.out.find("  chords/organs/b3 (dry-run): 1/1 samples got loops\n"), std::string::npos) << all.out;
  for (const char* t : {"chords/orch/cellos", "chords/orch/string-quartet/lo", "chords/orch/string-quartet/hi"})
    EXPECT_NE(all.err.find(fmt::format("  [skip missing] {}\n", t)), std::string::npos) << all.err;
  EXPECT_FALSE(fs::exists(organs / "b3/samples.json"));

  // This run may write, but its only target is absent. A missing built-in folder is reported and
  // does not fail the run. With one target there is one line of errors, so the stream can be
  // compared whole.
  auto one = run_program(kExe, {"--instrument", "lo"}, cwd.path());
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "cyclescout: 1 folder(s) under public/audio\n");
  EXPECT_EQ(one.err, "  [skip missing] chords/orch/string-quartet/lo\n");
}

TEST(CyclescoutCli, UserFolderRunsWriteSamplesJson) {
  TempFolder dir;
  write_mono(dir / "060_a.wav", tone(22050, 1.5, 261.63, 0.5), 22050);
  const std::string folder = dir.path().string();
  auto first = run_program(kExe, {"--user-folder", folder}, dir.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, fmt::format("  {}: 1/1 samples got loops -> {}/samples.json\n", folder, folder));
  // The first run stored its decision in samples.json, so this one skips the sample; only --force
  // below searches again and repeats the first output.
  auto again = run_program(kExe, {"--user-folder", folder}, dir.path());
  EXPECT_EQ(again.out, fmt::format("  {}: 0/1 samples got loops (1 already decided) -> {}/samples.json\n", folder, folder));
  auto forced = run_program(kExe, {"--user-folder", folder, "--force"}, dir.path());
  EXPECT_EQ(forced.out, first.out);
  auto debug = run_program(kExe, {"--user-folder", folder, "--force", "--dry-run"}, dir.path(), {"DIDOD_DEBUG="});
  EXPECT_EQ(debug.err.rfind("    [loop] 060_a.wav midi=Some(60) status=primary len=1.50s loop=", 0), 0u) << debug.err;
  // One loop line per loop; the seam stage reports on a line of its own.
  EXPECT_EQ(debug.err.find("    [loop] ", 1), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("\n    [seam] 060_a.wav midi=Some(60) kept ("), std::string::npos) << debug.err;
  auto fit_debug = run_program(kExe, {"--user-folder", folder, "--extend", "--dry-run"}, dir.path(), {"EXTEND_FIT_DEBUG=1"});
  EXPECT_EQ(fit_debug.err.rfind("  FIT ref=264 Hz  peaks=1  channels=1  window=0.40-1.40s  L=0.50s  fc1=Some(4000.0)\n", 0), 0u) << fit_debug.err;
  EXPECT_NE(fit_debug.err.find("  SEAMS scored="), std::string::npos) << fit_debug.err;
  // The points to keep are those the forced run wrote, as the dry runs in between left the file
  // alone.
  auto kept = run_program(kExe, {"--keep-points", "--user-folder", folder, "--extend", "--dry-run"}, dir.path());
  EXPECT_EQ(kept.status, 0);
  EXPECT_NE(kept.out.find(fmt::format("  {} (dry-run, keep-points): ", folder)), std::string::npos) << kept.out;
}

// The tone falls as exp(-4t), about 52 dB over its 1.5 seconds, which the normal search treats as
// natural decay.
TEST(CyclescoutCli, UserFolderWriteLayoutAndExtendKeys) {
  TempFolder dir;
  // A note that dies away: no loop, so both loop points are written as null.
  write_mono(dir / "060_a.wav", tone(22050, 1.5, 261.63, 0.5, [](double t) { return std::exp(-4.0 * t); }), 22050);
  // Seeds an old shaping key, an unrelated entry key and a folder-level key, to show which of them
  // each mode keeps.
  testing::write_text(dir / "samples.json", R"({"060_a": {"loop_lpf_floor_hz": 90.0, "tune_cents": 2}, "fade": 12})");
  const std::string folder = dir.path().string();
  auto r = run_program(kExe, {"--user-folder", folder}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("  {}: 0/1 samples got loops (1 natural-decay skipped) -> {}/samples.json\n", folder,
                               folder));
  // The normal search leaves older keys alone.
  EXPECT_EQ(testing::read_text(dir / "samples.json"),
            "{\n  \"060_a\": {\n    \"calc\": \"w\",\n    \"loop_end\": null,\n    \"loop_lpf_floor_hz\": 90.0,\n"
            "    \"loop_start\": null,\n    \"tune_cents\": 2\n  },\n  \"calc\": \"w\",\n  \"fade\": 12\n}\n");

  // Extend mode rewrites the shaping keys and drops the legacy low-pass key.
  auto ext = run_program(kExe, {"--user-folder", folder, "--extend"}, dir.path());
  EXPECT_EQ(ext.status, 0) << ext.err;
  const auto doc = testing::read_json(dir / "samples.json");
  const auto& e = doc["060_a"];
  EXPECT_FALSE(e.contains("loop_lpf_floor_hz")) << e.dump();
  // Keys that are not about loops survive extend mode too.
  EXPECT_EQ(e["tune_cents"], 2);
  // Either outcome of the search is accepted, but the keys must agree with it: without a loop
  // there is no decay value, and with one the points are in order and the decay is a fall, so
  // below 0 dB.
  if (e["loop_start"].is_null()) {
    EXPECT_FALSE(e.contains("loop_decay_db")) << e.dump();
  } else {
    EXPECT_LT(e["loop_start"].get<std::uint64_t>(), e["loop_end"].get<std::uint64_t>());
    EXPECT_LT(e["loop_decay_db"].get<double>(), 0.0);
  }
}

// Under a file-size limit, a samples.json that would pass it is reported as "File too large" for
// its folder, no temporary file is left, the run goes on with the next folder, and the exit status
// tells that a folder's results were not written.
TEST(CyclescoutCli, FileSizeLimitFailsOneFolderAndTheRunGoesOn) {
  TempFolder cwd;
  const fs::path organs = cwd / "public/audio/chords/organs";
  for (const char* d : {"a_big", "b_small"}) {
    fs::create_directories(organs / d);
    write_mono(organs / d / "060_a.wav", tone(22050, 1.5, 261.63, 0.5), 22050);
  }
  // This makes 20013 bytes. The writer has to carry the "notes" text over, so every rewrite passes
  // the limit of 16384 bytes, while the file of the other folder stays far below it.
  const std::string big = fmt::format(R"({{"notes": "{}"}})", std::string(20000, 'n'));
  testing::write_text(organs / "a_big/samples.json", big);

  // The limit is set in the child only, so the test itself can still write the large file.
  auto r = run_program(kExe, {"--instrument", "a_big"}, cwd.path(), {}, 16384);
  auto both = run_program(kExe, {}, cwd.path(), {}, 16384);
  for (const auto* run : {&r, &both}) {
    // The child starts with SIGXFSZ at its default action, which would kill it at the limit. A
    // signal of 0 shows that the program lived on and saw the failure as an ordinary write error.
    EXPECT_EQ(run->signal, 0) << run->err;
    EXPECT_EQ(run->status, 1) << run->err;
    // The printed path is relative, as it is built from the root found under the working folder.
    EXPECT_NE(run->err.find(fmt::format("  ERROR writing {}", (fs::path("public/audio/chords/organs/a_big") / "samples.json").string())),
              std::string::npos)
        << run->err;
    EXPECT_NE(run->err.find("File too large"), std::string::npos) << run->err;
  }
  // The old content is intact because a failed write does not touch the existing file.
  EXPECT_EQ(testing::read_text(organs / "a_big/samples.json"), big);
  EXPECT_TRUE(fs::exists(organs / "b_small/samples.json")) << both.out << both.err;
  // One folder as the program runs the tool, in each mode: a failed write fails the run; a folder
  // written in full, beside a file that does not decode, does not.
  testing::write_text(organs / "b_small/070_broken.wav", "not audio");
  struct Case {
    const char* folder;
    std::vector<std::string> mode;
    int status;
  };
  // The small folder has a decision from the run above, so --force makes it search again. The
  // large one has to fail in all three modes, which shows that each of them records its failed
  // write.
  const Case cases[] = {{"a_big", {"--force"}, 1},
                        {"a_big", {"--force", "--extend"}, 1},
                        {"a_big", {"--force", "--extend", "--keep-points"}, 1},
                        {"b_small", {"--force"}, 0}};
  for (const Case& c : cases) {
    std::vector<std::string> args{"--user-folder", (organs / c.folder).string()};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    auto one = run_program(kExe, args, cwd.path(), {}, 16384);
    EXPECT_EQ(one.signal, 0) << c.folder;
    EXPECT_EQ(one.status, c.status) << c.folder << " " << c.mode.back() << ": " << one.err;
    // A file that does not decode is reported on the error stream but is no failed write, so the
    // status stays 0.
    if (std::string(c.folder) == "b_small") EXPECT_NE(one.err.find("    [decode fail] "), std::string::npos) << one.err;
  }
  // Walks the whole tree after all the runs, so a temporary file left by any failed write would
  // show up here.
  for (const auto& e : fs::recursive_directory_iterator(cwd.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace velmora::tools::cyclescout
