/*
 * Runs measure_kept_points on temporary folders with synthetic samples and checks both the printed
 * lines and the resulting samples.json. The first test covers which entries are measured, cleared
 * or left alone. The second uses the hook to write the file in the middle of a run and checks that
 * the merge respects that write.
 */
#include "tools/cyclescout/keep_points.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools::cyclescout {
namespace {

using testing::capture;
using testing::read_json;
using testing::TempFolder;
using testing::tone;
using testing::write_mono;
using testing::write_text;
constexpr int kRate = 22050;

// A steady tone with no decay, for the samples whose loops are not meant to be measured.
std::vector<float> sustained(int note) { return tone(kRate, 1.5, testing::midi_hz(note), 0.5, [](double) { return 1.0; }, {1.0, 0.3}); }

TEST(CyclescoutKeepPoints, MeasuresExistingLoops) {
  TempFolder dir;
  // The tone loses 6 dB per second and its loop spans 37485 - 15435 = 22050 samples, exactly one
  // second, so the decay expected below is -6 dB per pass.
  write_mono(dir / "069_a.wav", tone(kRate, 2.0, 440.0, 0.5, [](double t) { return std::pow(10.0, -6.0 * t / 20.0); },
                                     {1.0, 0.5, 0.3, 0.2}),
             kRate);
  write_mono(dir / "070_a.wav", sustained(70), kRate);
  write_mono(dir / "071_a.wav", sustained(71), kRate);
  write_mono(dir / "60_C4.wav", sustained(60), kRate);
  // One entry per case: a measurable loop with stale results, a loop of zero length, and a start
  // written as 1000.0, which is not accepted as an integer and counts as without points. 60_C4 has
  // no entry and must not raise that count to 2.
  write_text(dir / "samples.json", R"({
  "069_a": {"loop_start": 15435, "loop_end": 37485, "loop_lpf_hz": 1.0, "loop_dips": [], "loop_lpf_end_hz": 3},
  "070_a": {"loop_start": 500, "loop_end": 500, "loop_decay_db": -3.0},
  "071_a": {"loop_start": 1000.0, "loop_end": 3000, "loop_lpf_floor_hz": 2}
})");
  const auto c = capture([&] { measure_kept_points(dir.path(), "lbl", false); });
  EXPECT_NE(c.out.find("    069_a: loop (15435, 37485) kept -> decay "), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("    070_a: loop (500, 500) kept -> NOT measurable (plays as a plain loop)\n"), std::string::npos);
  EXPECT_NE(c.out.find(fmt::format("  lbl (keep-points): 1 measured, 1 not measurable (plain loop), 1 without points "
                                   "(untouched), dips off -> {}\n",
                                   (dir / "samples.json").string())),
            std::string::npos)
      << c.out;
  const auto doc = read_json(dir / "samples.json");
  EXPECT_EQ(doc["069_a"]["loop_start"], 15435);
  EXPECT_NEAR(doc["069_a"]["loop_decay_db"].get<double>(), -6.0, 0.4);
  // The key was present before the run, so this checks removal while dips are off, not merely that
  // nothing was added.
  EXPECT_FALSE(doc["069_a"].contains("loop_dips"));
  EXPECT_FALSE(doc["069_a"].contains("loop_lpf_end_hz"));
  // The old decay must be gone while the loop points stay. The dump lists keys alphabetically,
  // whatever their order in the file.
  EXPECT_EQ(doc["070_a"].dump(), R"({"loop_end":500,"loop_start":500})");
  EXPECT_EQ(doc["071_a"]["loop_lpf_floor_hz"], 2);  // without usable points: left alone
}


// The folder's lock is free while the samples are measured: the program (here the hook, standing
// in for it) can take it and write samples.json meanwhile. Its write is kept, and a sample whose
// loop points it moved gets no results measured at the old points.
TEST(CyclescoutKeepPoints, LockIsFreeWhileMeasuringAndAWriteMeanwhileIsKept) {
  TempFolder dir;
  const auto decaying = [](double t) { return std::pow(10.0, -6.0 * t / 20.0); };
  write_mono(dir / "069_a.wav", tone(kRate, 2.0, 440.0, 0.5, decaying, {1.0, 0.5, 0.3, 0.2}), kRate);
  write_mono(dir / "072_a.wav", tone(kRate, 2.0, testing::midi_hz(72), 0.5, decaying, {1.0, 0.5, 0.3}), kRate);
  write_text(dir / "samples.json", R"({
  "069_a": {"loop_start": 15435, "loop_end": 37485},
  "072_a": {"loop_start": 15000, "loop_end": 37000, "loop_decay_db": -1.5}
})");
  std::vector<std::string> measured;
  const auto hook = [&](std::string_view stem) {
    measured.emplace_back(stem);
    // A descriptor opened here has its own flock state, so a lock held through another descriptor
    // would conflict even within this process. Closing it releases the lock again, which the later
    // merge needs.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a held lock fail at once instead of hanging the test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the folder is locked while " << stem << " is measured";
    // The write comes after the first sample and before 072_a is measured, yet 072_a is still
    // measured at its old start of 15000, since the points were read before the loop.
    if (stem == "069_a")
      write_text(dir / "samples.json", R"({
  "069_a": {"loop_start": 15435, "loop_end": 37485, "tune_cents": 5},
  "072_a": {"loop_start": 16000, "loop_end": 37000, "loop_decay_db": -1.5}
})");
    ::close(fd);
  };
  const auto c = capture([&] { measure_kept_points(dir.path(), "lbl", false, hook); });
  EXPECT_EQ(measured, (std::vector<std::string>{"069_a", "072_a"}));
  EXPECT_NE(c.out.find("    072_a: loop (15000, 37000) changed during the measurement -> left as it is now\n"),
            std::string::npos)
      << c.out;
  const auto doc = read_json(dir / "samples.json");
  // tune_cents exists only in the hook's version, so finding it beside the new decay proves that
  // the results were merged into the file as reread.
  EXPECT_EQ(doc["069_a"]["tune_cents"], 5);
  EXPECT_NEAR(doc["069_a"]["loop_decay_db"].get<double>(), -6.0, 0.4);
  // The moved start and the old decay both survive: a skipped entry is neither updated nor
  // cleared.
  EXPECT_EQ(doc["072_a"].dump(), R"({"loop_decay_db":-1.5,"loop_end":37000,"loop_start":16000})");
}

}  // namespace
}  // namespace velmora::tools::cyclescout
