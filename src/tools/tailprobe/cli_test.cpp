/*
 * Checks the tailprobe program mostly from outside: a test builds a temporary folder, runs the
 * built executable with it as working directory, and compares exit status, printed text and the
 * files left behind. Discovery is the exception and is called directly. Later tests run the tool
 * against a concurrent writer of the same files, once an in-process gain writer and once the
 * cyclescout program, and then feed it rendered instrument notes and a file-size limit. Message
 * texts and JSON layouts are compared exactly in many places, so a change of wording or
 * indentation in the tool shows up here.
 */
#include "tools/tailprobe/cli.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <thread>

#include <algorithm>

#include <fmt/format.h>

#include "core/deferred_writes.hpp"
#include "sample_loader/sidecar.hpp"
#include "tools/common/fluid_fixtures.hpp"
#include "tools/common/test_support.hpp"

namespace velmora::tools::tailprobe {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::TempFolder;
using testing::tone;
using testing::write_mono;
using testing::write_text;

const std::string kExe = TAILPROBE_EXE;

// Pins the exit statuses: 0 for help, 2 for a command line that does not parse, 1 for a folder
// that is not there. The working folder starts empty, so runs that need a library root fail until
// one is created further down.
TEST(TailprobeCli, HelpAndArgumentErrors) {
  TempFolder cwd;
  for (const char* h : {"-h", "--help"}) {
    auto r = run_program(kExe, {h}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The second case shows that a missing value is noticed after a valid option too, and the third
  // that option names are case-sensitive.
  const Case cases[] = {
      {{"--only"}, 2, "--only requires a value (e.g. synths/alien-radio)\n"},
      {{"--force", "--user-folder"}, 2, "--user-folder requires a path\n"},
      {{"--Force"}, 2, "unknown arg: --Force\n"},
      {{"--user-folder", "missing"}, 1, "user folder does not exist: missing\n"},
      {{"--only", "x"}, 1, ""},  // no library root here
  };
  for (const auto& c : cases) {
    auto r = run_program(kExe, c.args, cwd.path());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // An empty expected text means that just the status is compared for that case.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  auto no_root = run_program(kExe, {}, cwd.path());
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the message free.
  EXPECT_EQ(no_root.err.rfind("ERROR: could not find public/audio (", 0), 0u);

  // The root now exists and holds a real sample, but in a folder whose name begins with an
  // underscore, so discovery comes back empty.
  fs::create_directories(cwd / "public/audio/_hidden");
  write_mono(cwd / "public/audio/_hidden/060.wav", tone(48000, 0.3, 440, 0.5), 48000);
  auto none = run_program(kExe, {}, cwd.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no instrument folders found under public/audio\n");
  // The later --only replaces the earlier one, so the message names b and not a.
  auto only = run_program(kExe, {"--only", "a", "--only", "b"}, cwd.path());
  EXPECT_EQ(only.status, 1);
  EXPECT_EQ(only.err, "--only path not found: public/audio/b\n");
}

// Empty files are enough here because discovery looks at names and file types and does not open
// the samples.
TEST(TailprobeCli, DiscoveryIsPreOrderAndDoesNotFollowLinks) {
  TempFolder root, outside;
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "a/_skip");
  fs::create_directories(root / "a/.git");
  fs::create_directories(root / "c");
  // The upper-case extension must still count as a sample.
  write_text(root / "a/x.WAV", "");
  write_text(root / "a/b/y.flac", "");
  write_text(root / "a/_skip/z.wav", "");
  write_text(root / "a/.git/z.wav", "");
  // A file named just .wav is not taken as a sample, so c must not be listed.
  write_text(root / "c/.wav", "");
  write_text(outside / "w.wav", "");
  // Following this link would add a folder outside the root, and following the next one would walk
  // the root again from inside itself.
  fs::create_directory_symlink(outside.path(), root / "c/link");
  fs::create_directory_symlink(root.path(), root / "a/b/loop");
  std::vector<fs::path> found;
  discover_instrument_folders(root.path(), found);
  // Comparing whole vectors checks the order too: a comes before a/b. The root is absent because
  // it holds no sample directly.
  EXPECT_EQ(found, (std::vector<fs::path>{root / "a", root / "a/b"}));
}

// The runs build on each other and must keep their order: the dry run leaves no samples.json, the
// --only run creates it, the user-folder run is then skipped because it exists, and the trim merge
// works on that same file.
TEST(TailprobeCli, RunsOverTheLibraryAndUserFolders) {
  TempFolder cwd;
  const fs::path lib = cwd / "public/audio";
  fs::create_directories(lib / "keys/piano");
  write_mono(lib / "keys/piano/060_a.wav", tone(48000, 0.5, 440.0, 0.5), 48000);
  auto dry = run_program(kExe, {"--dry-run"}, cwd.path());
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The tone is still loud at its last frame, so the note is a hard end without a release. Its end
  // trim is the file length: 0.5 s at 48000 frames per second gives 24000.
  EXPECT_EQ(dry.out, "tailprobe: 1 folder(s) under public/audio\n"
                     "  public/audio/keys/piano (dry-run): 0/1 detected (0 fallback), 1 skipped (hard-end)\n"
                     "    060_a -> skip=hard_end end_trim=24000\n");
  EXPECT_FALSE(fs::exists(lib / "keys/piano/samples.json"));

  auto only = run_program(kExe, {"--only", "keys/piano"}, cwd.path());
  EXPECT_EQ(only.status, 0);
  EXPECT_EQ(only.out, "tailprobe: 1 folder(s) under public/audio\n"
                      "  public/audio/keys/piano: 0/1 detected (0 fallback), 1 skipped (hard-end)\n");
  EXPECT_TRUE(fs::exists(lib / "keys/piano/samples.json"));

  // With a user folder, --only and --trims-only have no effect.
  const std::string user = (lib / "keys/piano").string();
  // The --only value names no folder and would be an error if it were read. The skip message also
  // shows that the release pass ran and not the trim merge.
  auto skip = run_program(kExe, {"--user-folder", user, "--only", "nothing", "--trims-only"}, cwd.path());
  EXPECT_EQ(skip.status, 0);
  EXPECT_EQ(skip.out, fmt::format("  [skip exists] {} (use --force to overwrite)\n", user));

  // The merge goes ahead without --force although samples.json already exists.
  auto trims = run_program(kExe, {"--trims-only"}, cwd.path());
  EXPECT_EQ(trims.status, 0);
  EXPECT_EQ(trims.out, "tailprobe: 1 folder(s) under public/audio\n"
                       "  public/audio/keys/piano: merged 1 start/end trim(s)\n");
  // The last character being the brace means that no newline follows it after a merge.
  EXPECT_EQ(testing::read_text(lib / "keys/piano/samples.json").back(), '}');
}

TEST(TailprobeCli, UserFolderRunWritesTheExactLayout) {
  TempFolder dir;
  // 480 silent frames, then a steady tone cut while loud: start trim 480, end trim at the cut.
  std::vector<float> x(480, 0.0f);
  // 0.5 s is 24000 frames, so with the 480 silent ones in front the end trim expected below is 480
  // + 24000 = 24480.
  const auto body = tone(48000, 0.5, 440.0, 0.5);
  x.insert(x.end(), body.begin(), body.end());
  write_mono(dir / "060_a.wav", x, 48000);
  // The old release_point must disappear, since the note is now found to be a hard end. The
  // tune_cents value, the top-level fade and the entry 070_b, which has no audio file here, must
  // survive the rewrite.
  write_text(dir / "samples.json",
             R"({"fade": 0.5, "060_a": {"release_point": 9, "tune_cents": -3.0}, "070_b": {"loop_dips": [[1.5, 2.25]]}})");
  write_text(dir / "instrument.json", "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n");
  const std::string folder = dir.path().string();

  // Without --force the existing samples.json is enough for the folder to be skipped.
  auto skipped = run_program(kExe, {"--user-folder", folder}, dir.path());
  EXPECT_EQ(skipped.out, fmt::format("  [skip exists] {} (use --force to overwrite)\n", folder));

  auto r = run_program(kExe, {"--user-folder", folder, "--force"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("  {}: 0/1 detected (0 fallback), 1 skipped (hard-end)\n", folder));
  // The expected text has its keys in sorted order at each level, which is why calc stands between
  // 070_b and fade.
  EXPECT_EQ(testing::read_text(dir / "samples.json"),
            "{\n"
            "  \"060_a\": {\n    \"calc\": \"w\",\n    \"end_trim\": 24480,\n    \"start_trim\": 480,\n"
            "    \"tune_cents\": -3.0\n  },\n"
            "  \"070_b\": {\n    \"loop_dips\": [\n      [\n        1.5,\n        2.25\n      ]\n    ]\n  },\n"
            "  \"calc\": \"w\",\n"
            "  \"fade\": 0.5\n"
            "}\n");
  // Peak 0.5: the folder gain is 6 dB, inserted after the behavior line.
  EXPECT_EQ(testing::read_text(dir / "instrument.json"),
            "{\n  \"behavior\": {\n    \"maxGain\": 6,\n    \"a\": 1\n  }\n}\n");
}

// The program persists gains into instrument.json while the tool writes maxGain into the same
// file: every round keeps both the tool's maxGain and the program's last gain. A gain write that
// meets the tool's lock for longer than the program waits (a loaded machine) is answered busy and
// kept; it is written once the tool is done.
TEST(TailprobeCli, ToolAndProgramGainEditsKeepEachOthersKeys) {
  TempFolder cwd;
  const fs::path folder = cwd / "inst";
  fs::create_directories(folder);
  write_mono(folder / "060_a.wav", tone(22050, 0.3, 261.6, 0.5), 22050);
  const fs::path sidecar = folder / "instrument.json";
  for (int round = 0; round < 20; ++round) {
    // Resetting the file each round removes maxGain, so the tool has to insert it again while the
    // gain writes are going on.
    write_text(sidecar, "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n");
    // The flag is atomic because the tool thread sets it while the loop below polls it. The plain
    // result r is read only after the join.
    std::atomic<bool> done{false};
    testing::RunResult r;
    std::thread tool([&] {
      r = run_program(kExe, {"--force", "--user-folder", folder.string()}, cwd.path());
      done = true;
    });
    float last = 0.0f;
    std::string refused;
    // At least three writes are made even if the tool finishes at once, and 5000 is the ceiling if
    // it does not finish.
    for (int i = 1; i <= 5000 && (i <= 3 || !done); ++i) {
      // The value cycles through 0.0 to 9.9 in steps of a tenth: i = 157 gives 57 / 10 = 5.7.
      last = static_cast<float>(i % 100) / 10.0f;
      auto w = sample_loader::sidecar::write_sidecar_behavior_value(sidecar, "gain", last);
      // A busy answer says that the change is kept and is no failure. Any other error is stored
      // and asserted after the join, because returning from the test with the thread still
      // joinable would terminate the process.
      if (!w && w.error().find("the change is kept") == std::string::npos) {
        refused = w.error();
        break;
      }
    }
    tool.join();
    ASSERT_TRUE(refused.empty()) << refused;
    ASSERT_EQ(r.status, 0) << r.err;
    // Retries the kept writes until none is left, with at most 100 pauses of 10 ms, so about one
    // second of waiting.
    for (int tries = 0; core::deferred_writes().retry() != 0 && tries < 100; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(core::deferred_writes().kept(), 0u);
    const auto doc = testing::read_json(sidecar);
    ASSERT_TRUE(doc["behavior"].is_object()) << doc.dump();
    // The null default turns a missing key into a failed comparison that prints the document,
    // instead of an exception.
    EXPECT_EQ(doc["behavior"].value("maxGain", nlohmann::json()), 6) << "round " << round << ": " << doc.dump();
    // The float is brought back to the nearest tenth as a double: 5.7f widens to about 5.6999998,
    // times ten rounds to 57, and 57 / 10 equals the 5.7 read from the file.
    EXPECT_EQ(doc["behavior"].value("gain", nlohmann::json()), std::round(last * 10.0) / 10.0) << "round " << round;
  }
}

TEST(TailprobeCli, BothToolsAtOnceKeepEachOthersResults) {
  TempFolder cwd;
  const fs::path folder = cwd / "notes";
  fs::create_directories(folder);
  const std::vector<std::string> stems = {"060_a", "064_a", "067_a"};
  for (std::size_t i = 0; i < stems.size(); ++i)
    write_mono(folder / (stems[i] + ".wav"), tone(22050, 0.6, testing::midi_hz(60 + 4 * static_cast<int>(i)), 0.4), 22050);
  for (int round = 0; round < 15; ++round) {
    // Both tools start without a samples.json, so neither can rely on entries from the round
    // before. Removing a file that is not there is no error.
    fs::remove(folder / "samples.json");
    testing::RunResult a, b;
    std::thread one([&] { a = run_program(CYCLESCOUT_EXE, {"--force", "--user-folder", folder.string()}, cwd.path()); });
    std::thread two([&] { b = run_program(kExe, {"--force", "--user-folder", folder.string()}, cwd.path()); });
    // Both threads are joined before the first assertion, since a failing ASSERT returns from the
    // test.
    one.join();
    two.join();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const auto doc = testing::read_json(folder / "samples.json");
    for (const auto& stem : stems) {
      ASSERT_TRUE(doc.contains(stem)) << "round " << round << ": " << doc.dump();
      // loop_start comes from cyclescout and end_trim from tailprobe, so a missing key means one
      // tool overwrote the other's result. Only presence is checked; a null loop_start passes.
      EXPECT_TRUE(doc[stem].contains("loop_start")) << "round " << round << ": " << doc.dump();
      EXPECT_TRUE(doc[stem].contains("end_trim")) << "round " << round << ": " << doc.dump();
    }
  }
}

TEST(TailprobeCli, RenderedNotesGetReleasesAtTheNoteOffAndLoopsBeforeThem) {
  if (!testing::fluidsynth_available()) GTEST_SKIP() << "fluidsynth or the General MIDI SoundFont is missing";
  struct Case {
    const char* name;
    int program;
  };
  // Held 3.5 s, then the release and 2.5 s of digital silence after it.
  const Case cases[] = {{"organ", 19}, {"strings", 48}, {"flute", 73}, {"square lead", 80}};
  int looped = 0;
  for (const auto& c : cases) {
    TempFolder cwd;
    const auto wav = testing::rendered_note(TOOLS_FIXTURE_CACHE, c.program, 60, 3.5, 5.0);
    ASSERT_TRUE(wav) << c.name;
    const fs::path folder = cwd / std::to_string(c.program);
    fs::create_directories(folder);
    SF_INFO info{};
    SNDFILE* in = sf_open(wav->c_str(), SFM_READ, &info);
    ASSERT_TRUE(in) << c.name;
    // The buffer is interleaved, so it needs frames times channels, while sf_readf_float below
    // takes its count in frames.
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(in, frames.data(), info.frames);
    sf_close(in);
    frames.resize(frames.size() + static_cast<std::size_t>(2.5 * info.samplerate * info.channels), 0.0f);
    ASSERT_TRUE(testing::write_audio(folder / "060_a.wav", frames, info.channels, info.samplerate));
    // tailprobe runs first so that the release point and end trim are already in samples.json when
    // cyclescout picks its loop.
    auto tp = run_program(kExe, {"--force", "--user-folder", folder.string()}, cwd.path());
    ASSERT_EQ(tp.status, 0) << tp.err;
    auto cs = run_program(CYCLESCOUT_EXE, {"--force", "--user-folder", folder.string()}, cwd.path());
    ASSERT_EQ(cs.status, 0) << cs.err;
    const auto doc = testing::read_json(folder / "samples.json");
    const auto& e = doc["060_a"];
    ASSERT_TRUE(e["release_point"].is_number_unsigned()) << c.name << ": " << doc.dump() << tp.out;
    // Frames become seconds at 44100 per second: a note-off at 3.5 s is frame 154350, and the
    // tolerance of 0.15 s is 6615 frames either way.
    const double rp = e["release_point"].get<double>() / 44100.0;
    EXPECT_NEAR(rp, 3.5, 0.15) << c.name;
    // A note whose held part holds no seamless stretch plays unlooped (null loop points); every
    // loop there is ends before the release point and the end trim.
    if (e["loop_end"].is_null()) {
      std::printf("%s: no seamless loop\n", c.name);
      continue;
    }
    ++looped;
    ASSERT_TRUE(e["loop_end"].is_number_unsigned()) << c.name << ": " << doc.dump() << cs.out;
    EXPECT_LT(e["loop_end"].get<std::uint64_t>(), e["release_point"].get<std::uint64_t>()) << c.name;
    if (e.contains("end_trim")) EXPECT_LT(e["loop_end"].get<std::uint64_t>(), e["end_trim"].get<std::uint64_t>());
  }
  // Without at least one looped note the ordering checks above would pass without having tested
  // anything.
  EXPECT_GE(looped, 1) << "the loop finder looped none of the rendered notes";
}

// Under a file-size limit, a samples.json or instrument.json that would pass it is reported as
// "File too large" for its folder, no temporary file is left, the run goes on with the next folder,
// and the exit status tells that a folder's results were not written.
TEST(TailprobeCli, FileSizeLimitFailsOneFolderAndTheRunGoesOn) {
  TempFolder cwd;
  const fs::path lib = cwd / "public/audio";
  for (const char* d : {"keys/a_big", "keys/b_small", "keys/c_sidecar"}) {
    fs::create_directories(lib / d);
    write_mono(lib / d / "060_a.wav", tone(48000, 0.5, 440.0, 0.5), 48000);
  }
  // The 40000 filler characters alone exceed the limit of 32768 bytes used below, so any rewrite
  // that keeps this entry fails.
  const std::string big = fmt::format(R"({{"notes": "{}"}})", std::string(40000, 'n'));
  write_text(lib / "keys/a_big/samples.json", big);
  // Its samples.json is small; its instrument.json's maxGain edit passes the limit.
  const std::string sidecar = fmt::format("{{\n  \"maxGain\": 1,\n  \"notes\": \"{}\"\n}}\n", std::string(40000, 'n'));
  write_text(lib / "keys/c_sidecar/instrument.json", sidecar);

  // The last argument is the file-size limit for the child process. The fixtures were written by
  // the test itself, outside that limit.
  auto r = run_program(kExe, {"--force"}, cwd.path(), {}, 32768);
  // A signal of 0 shows that the oversized write came back as an error and did not kill the
  // process.
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("  ERROR writing public/audio/keys/a_big/samples.json"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  ERROR writing maxGain to public/audio/keys/c_sidecar/instrument.json"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  // After a failed write the old file must be intact byte for byte, not cut off at the limit.
  EXPECT_EQ(testing::read_text(lib / "keys/a_big/samples.json"), big);
  EXPECT_EQ(testing::read_text(lib / "keys/c_sidecar/instrument.json"), sidecar);
  EXPECT_TRUE(fs::exists(lib / "keys/b_small/samples.json")) << r.out << r.err;
  // The two files of a folder succeed or fail separately: samples.json is written here although
  // the instrument.json edit failed.
  EXPECT_TRUE(fs::exists(lib / "keys/c_sidecar/samples.json")) << r.out << r.err;
  for (const auto& e : fs::recursive_directory_iterator(cwd.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // One folder as the program runs the tool: a failed write is a failed run, a decode failure of
  // one file is not.
  struct Case {
    const char* folder;
    int status;
  };
  // Added after the library run, so the unreadable file affects just the single-folder runs below.
  write_text(lib / "keys/b_small/070_broken.wav", "not audio");
  for (const Case& c : {Case{"keys/a_big", 1}, Case{"keys/c_sidecar", 1}, Case{"keys/b_small", 0}}) {
    auto one = run_program(kExe, {"--force", "--user-folder", (lib / c.folder).string()}, cwd.path(), {}, 32768);
    EXPECT_EQ(one.signal, 0) << c.folder;
    EXPECT_EQ(one.status, c.status) << c.folder << ": " << one.err;
  }
  auto decode = run_program(kExe, {"--force", "--user-folder", (lib / "keys/b_small").string()}, cwd.path());
  EXPECT_NE(decode.err.find("    [decode fail] "), std::string::npos) << decode.err;
}

}  // namespace
}  // namespace velmora::tools::tailprobe
