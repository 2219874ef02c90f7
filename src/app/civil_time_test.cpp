/*
 * Checks the conversion from file times to UTC text and from Unix nanoseconds to file times. A
 * table drives the first, with rows at points where an off-by-one would show: the 1970 floor,
 * millisecond truncation, leap days and the last instant of year 9999. The last two checks of the
 * second chain both functions.
 */
#include "app/civil_time.hpp"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

constexpr std::uint64_t kMs = 10'000;  // file-time units per millisecond
constexpr std::uint64_t kDay = 86400ull * 1000 * kMs;

TEST(CivilTime, FormatsFileTimes) {
  struct Case {
    std::uint64_t filetime;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},                                    // 1601 is before the floor
      {kFileTimeUnixEpoch - 1, "1970-01-01T00:00:00.000Z"},
      {kFileTimeUnixEpoch, "1970-01-01T00:00:00.000Z"},
      {kFileTimeUnixEpoch + kMs, "1970-01-01T00:00:00.001Z"},
      {kFileTimeUnixEpoch + kMs - 1, "1970-01-01T00:00:00.000Z"},         // truncated, not rounded
      {kFileTimeUnixEpoch + 1772694489010ull * kMs, "2026-03-05T07:08:09.010Z"},
      {kFileTimeUnixEpoch + 951782400000ull * kMs, "2000-02-29T00:00:00.000Z"},   // leap day of a 400-year
      {kFileTimeUnixEpoch + 4107542399999ull * kMs, "2100-02-28T23:59:59.999Z"},  // 2100 is no leap year
      {kFileTimeUnixEpoch + 4107542400000ull * kMs, "2100-03-01T00:00:00.000Z"},
      {kFileTimeUnixEpoch + 253402300799999ull * kMs, "9999-12-31T23:59:59.999Z"},
      {kFileTimeUnixEpoch + 365 * kDay, "1971-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filetime_to_civil(c.filetime), c.want) << c.filetime;
  }
}

TEST(CivilTime, ConvertsUnixNanosecondsToFileTime) {
  EXPECT_EQ(unix_nanos_to_filetime(0), kFileTimeUnixEpoch);
  EXPECT_EQ(unix_nanos_to_filetime(1'000'000), kFileTimeUnixEpoch + kMs);
  EXPECT_EQ(unix_nanos_to_filetime(199), kFileTimeUnixEpoch + 1);
  // Integer division truncates toward zero, so a negative remainder costs one unit more: -1 / 100
  // is 0 and becomes -1, and -101 / 100 is -1 and becomes -2.
  EXPECT_EQ(unix_nanos_to_filetime(-1), kFileTimeUnixEpoch - 1);
  EXPECT_EQ(unix_nanos_to_filetime(-101), kFileTimeUnixEpoch - 2);
  // The earliest time that 64-bit nanoseconds can hold lies before 1970, so its text is the floor.
  EXPECT_EQ(filetime_to_civil(unix_nanos_to_filetime(INT64_MIN)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(filetime_to_civil(unix_nanos_to_filetime(1772694489010ll * 1'000'000 + 999'999)),
            "2026-03-05T07:08:09.010Z");
}

}  // namespace
}  // namespace velmora::app
