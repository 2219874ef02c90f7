#include "app/civil_time.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"

namespace velmora::app {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian calendar from days since 1970-01-01, in eras of 400 years (146097 days).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;  // shift the origin to 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);          // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                                    // [0, 11], March first
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string filetime_to_civil(std::uint64_t filetime) {
  const std::uint64_t since_1970 = filetime > kFileTimeUnixEpoch ? filetime - kFileTimeUnixEpoch : 0;
  const std::uint64_t seconds = since_1970 / 10'000'000;
  const std::uint64_t millis = (since_1970 % 10'000'000) / 10'000;
  const std::uint64_t secs_of_day = seconds % 86400;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     secs_of_day / 3600, (secs_of_day / 60) % 60, secs_of_day % 60, millis);
}

std::uint64_t unix_nanos_to_filetime(std::int64_t unix_nanos) {
  // Floor division, so a time just before 1970 does not round up across the epoch.
  std::int64_t units = unix_nanos / 100;
  if (unix_nanos % 100 < 0) --units;
  // Nanoseconds in 64 bits reach back to 1677 at most, well after 1601, so the sum stays positive.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kFileTimeUnixEpoch) + units);
}

std::uint64_t now_filetime() { return unix_nanos_to_filetime(core::realtime_now_ns()); }

std::string now_timestamp() { return filetime_to_civil(now_filetime()); }

}  // namespace velmora::app
