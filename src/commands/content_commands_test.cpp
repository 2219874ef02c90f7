/*
 * Drives the content commands by name through a test harness and compares their replies as literal
 * JSON or error text, so key order and spacing count too. Each test builds its own harness and
 * installs the commands before the first call. The first covers the answers given with no matching
 * content. The second covers a report on samples kept elsewhere, and how a factory folder silences
 * it.
 */
#include "commands/content_commands.hpp"

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "tone/tone_info.hpp"

namespace velmora::commands {
namespace {

using testing::Harness;
using testing::J;

TEST(CommandsContent, StatusReportRelinkAndInstallAnswers) {
  Harness h;
  install_content_commands(*h.table);
  auto status = h.call("get_audio_root_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.text, R"({"fallback":false,"seenUserLibraryBefore":false,"path":")" + h.audio().string() + R"("})");
  // 65000 fits an unsigned 16-bit tone code but names no instrument, which answers null. 70000
  // exceeds the 65535 limit, so that call has to fail instead.
  EXPECT_EQ(h.call("get_sample_report", J{{"tone", 65000}}).text, "null");
  EXPECT_FALSE(h.call("get_sample_report", J{{"tone", 70000}}).ok);
  EXPECT_EQ(h.call("relink_external_samples", J{{"tone", 65000}, {"searchRoot", "/"}, {"updateOthers", false}}).text,
            R"({"relinked":0,"healedOthers":0,"error":"instrument not found","report":null})");
  fs::create_directories(h.audio() / "chords");
  EXPECT_EQ(h.call("install_velmora_pack", J{{"path", (h.dir.path() / "x.velmora").string()}}).text, "audio library not ready");
}

TEST(CommandsContent, SampleReportOfAnExternalMapAndOfFactoryContent) {
  Harness h;
  install_content_commands(*h.table);
  testing::write_text(h.dir.path() / "elsewhere" / "060_C4.wav", "RIFF");
  // The target is written first and the map has this single entry, giving the expected 1 and
  // resolved 1 below.
  const J map = {{"060_C4", (h.dir.path() / "elsewhere" / "060_C4.wav").string()}};
  testing::write_text(h.audio() / "chords/keys/Ext/filemap.json", map.dump());
  testing::write_text(h.audio() / "chords/keys/Ext/instrument.json", R"({"name": "Far Keys"})");
  tone::ToneInfoMap tones;
  // This folder must match the path of the two JSON files above.
  tones[tone::tone_from_code(910)].folder = "chords/keys/Ext";
  tone::TONE_INFO_TABLE.replace_all(std::move(tones));
  // A complete external map is reported, not answered with null.
  EXPECT_EQ(h.call("get_sample_report", J{{"tone", 910}}).text,
            R"({"name":"Far Keys","expected":1,"resolved":1,"external":true})");
  // The same folder in the factory library beside the program makes it factory content; the
  // writable data root's "audio" does not.
  std::filesystem::create_directories(h.data() / "audio/chords/keys/Ext");
  EXPECT_NE(h.call("get_sample_report", J{{"tone", 910}}).text, "null");
  std::filesystem::create_directories(h.resources() / "audio/chords/keys/Ext");
  EXPECT_EQ(h.call("get_sample_report", J{{"tone", 910}}).text, "null");
}

}  // namespace
}  // namespace velmora::commands
