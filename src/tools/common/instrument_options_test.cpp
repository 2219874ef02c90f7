/*
 * Checks the reading of one instrument.json and then the fallback from a folder to its parent,
 * both in one temporary folder whose file is rewritten from step to step, so the order of the
 * steps matters.
 */
#include "tools/common/instrument_options.hpp"

#include <gtest/gtest.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools {
namespace {

using testing::TempFolder;
using testing::write_text;

TEST(ToolsInstrumentOptions, ExtendDips) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {R"({"behavior": {"extendDips": true}})", true},
      {R"({"behavior": {"extendDips": false}})", false},
      {R"({"behavior": {"extendDips": "true"}})", std::nullopt},
      {R"({"behavior": true})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"behavior": {"extendDips": true})", std::nullopt},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    write_text(dir / "instrument.json", c.text);
    EXPECT_EQ(read_extend_dips(dir / "instrument.json"), c.expected) << c.text;
  }
  EXPECT_EQ(read_extend_dips(dir / "missing.json"), std::nullopt);

  // Missing in the folder: the parent's instrument.json decides.
  std::filesystem::create_directories(dir / "layer");
  // The loop left its last, unclosed text in this file, so a valid true is written again for the
  // subfolder to inherit.
  write_text(dir / "instrument.json", R"({"behavior": {"extendDips": true}})");
  EXPECT_TRUE(extend_dips_for_folder(dir / "layer"));
  EXPECT_TRUE(extend_dips_for_folder((dir / "layer").string() + "/"));  // as a user folder may be passed
  // The parent still says true here, so a false result proves that the folder's own value wins.
  write_text(dir / "layer/instrument.json", R"({"behavior": {"extendDips": false}})");
  EXPECT_FALSE(extend_dips_for_folder(dir / "layer"));
}

}  // namespace
}  // namespace velmora::tools
