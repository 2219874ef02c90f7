#include "commands/content_commands.hpp"

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"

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
  EXPECT_EQ(h.call("get_sample_report", J{{"tone", 65000}}).text, "null");
  EXPECT_FALSE(h.call("get_sample_report", J{{"tone", 70000}}).ok);
  EXPECT_EQ(h.call("relink_external_samples", J{{"tone", 65000}, {"searchRoot", "/"}, {"updateOthers", false}}).text,
            R"({"relinked":0,"healedOthers":0,"error":"instrument not found","report":null})");
  fs::create_directories(h.audio() / "chords");
  EXPECT_EQ(h.call("install_velmora_pack", J{{"path", (h.dir.path() / "x.velmora").string()}}).text, "audio library not ready");
}

}  // namespace
}  // namespace velmora::commands
