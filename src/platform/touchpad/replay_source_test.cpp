/*
 * Feeds recorded report text to the replay parser and compares the reports and error messages that
 * come back. Whole texts go through ReplaySource::from_text and are then read with next() until
 * End, while the limits on line length and contacts are tested on parse_replay_line directly. The
 * last test covers the error paths of opening a device and searching a folder, so no real touchpad
 * is needed.
 */
#include "platform/touchpad/replay_source.hpp"

#include <gtest/gtest.h>

#include "platform/touchpad/evdev_touchpad.hpp"

namespace velmora::platform::touchpad {
namespace {

TEST(ReplaySource, ParsesLinesWithDefaults) {
  auto src = ReplaySource::from_text(
      "# a tap\n"
      "{\"t\": 0.5, \"count\": 2, \"contacts\": [{\"id\": 3, \"x\": 0.25, \"y\": 0.75}]}\n"
      "\n"
      "{\"t\": 0.6, \"button\": true, \"contacts\": [{\"id\": 3, \"x\": 0.3, \"y\": 0.7, "
      "\"size\": 0.9, \"tip\": false}]}\r\n");
  ASSERT_TRUE(src) << src.error();
  // Both reads fill this one report, so the later checks also show that nothing from the first
  // line lingers.
  RawReport r;
  ASSERT_EQ((*src)->next(r, std::chrono::milliseconds(0)), ReadStatus::Report);
  EXPECT_DOUBLE_EQ(r.time, 0.5);
  EXPECT_EQ(r.contact_count, 2u);
  ASSERT_EQ(r.contacts.size(), 1u);
  EXPECT_EQ(r.contacts[0].id, 3u);
  // The first contact leaves out `size` and `tip`, so 0.45 and true are the defaults.
  EXPECT_FLOAT_EQ(r.contacts[0].size, 0.45f);
  EXPECT_TRUE(r.contacts[0].tip);
  ASSERT_EQ((*src)->next(r, std::chrono::milliseconds(0)), ReadStatus::Report);
  EXPECT_TRUE(r.button);
  // Tests for an empty optional, not for a zero: the second line has no `count`.
  EXPECT_FALSE(r.contact_count);
  EXPECT_FALSE(r.contacts[0].tip);
  EXPECT_EQ((*src)->next(r, std::chrono::milliseconds(0)), ReadStatus::End);
}

TEST(ReplaySource, RefusesBadLinesWithTheirNumber) {
  struct Case { const char* text; const char* error; };
  // The last `count`, 5000000000, is above 4294967295, the largest 32-bit value.
  const Case cases[] = {
      {"{\"t\": 1}\nnot json\n", "line 2: not a JSON object"},
      {"{\"contacts\": []}", "line 1: `t` must be a non-negative number"},
      {"{\"t\": 1}\n{\"t\": 0.5}", "line 2: `t` goes backwards"},
      {"{\"t\": 0, \"contacts\": [{\"id\": -1, \"x\": 0, \"y\": 0}]}",
       "line 1: contact `id` is not a 32-bit unsigned integer"},
      {"{\"t\": 0, \"contacts\": [{\"id\": 1, \"y\": 0}]}", "line 1: missing field `x`"},
      {"{\"t\": 0, \"count\": 5000000000}", "line 1: `count` is not a 32-bit unsigned integer"},
  };
  for (const auto& c : cases) {
    auto src = ReplaySource::from_text(c.text);
    ASSERT_FALSE(src) << c.text;
    EXPECT_EQ(src.error(), c.error);
  }
  // A single line is parsed here, so the message has no line number.
  EXPECT_EQ(parse_replay_line(std::string(kMaxReplayLine + 1, ' ')).error(), "line too long");
}

TEST(ReplaySource, ContactsPerReportAreBounded) {
  std::string line = "{\"t\": 0, \"contacts\": [";
  for (int i = 0; i < 40; ++i) line += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"x\": 0.5, \"y\": 0.5}";
  line += "]}";
  auto r = parse_replay_line(line);
  ASSERT_TRUE(r);
  // Of the 40 contacts 16 remain; the surplus is no error.
  EXPECT_EQ(r->contacts.size(), kMaxReportContacts);
}

TEST(EvdevTouchpad, MissingDeviceAndEmptyFolderAreClearErrors) {
  auto pad = EvdevTouchpad::open("/nonexistent/event0");
  ASSERT_FALSE(pad);
  EXPECT_NE(pad.error().find("cannot open /nonexistent/event0"), std::string::npos);
  const std::string dir = ::testing::TempDir();
  auto found = find_touchpad(dir);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "no touchpad found in " + dir);
}

}  // namespace
}  // namespace velmora::platform::touchpad
