#include "tools/cyclescout/keep_points.hpp"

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

std::vector<float> sustained(int note) { return tone(kRate, 1.5, testing::midi_hz(note), 0.5, [](double) { return 1.0; }, {1.0, 0.3}); }

TEST(CyclescoutKeepPoints, MeasuresExistingLoops) {
  TempFolder dir;
  write_mono(dir / "069_a.wav", tone(kRate, 2.0, 440.0, 0.5, [](double t) { return std::pow(10.0, -6.0 * t / 20.0); },
                                     {1.0, 0.5, 0.3, 0.2}),
             kRate);
  write_mono(dir / "070_a.wav", sustained(70), kRate);
  write_mono(dir / "071_a.wav", sustained(71), kRate);
  write_mono(dir / "60_C4.wav", sustained(60), kRate);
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
  EXPECT_FALSE(doc["069_a"].contains("loop_dips"));
  EXPECT_FALSE(doc["069_a"].contains("loop_lpf_end_hz"));
  EXPECT_EQ(doc["070_a"].dump(), R"({"loop_end":500,"loop_start":500})");
  EXPECT_EQ(doc["071_a"]["loop_lpf_floor_hz"], 2);  // without usable points: left alone
}

}  // namespace
}  // namespace velmora::tools::cyclescout
