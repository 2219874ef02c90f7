#pragma once
// UTC time stamps of log lines and banners: "2026-03-05T07:08:09.010Z".
#include <cstdint>
#include <string>

namespace velmora::app {

/// 100 ns units from 1601-01-01 to 1970-01-01 (UTC).
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

/// The 24-character UTC time stamp of a file time (100 ns units since 1601-01-01 UTC), with
/// milliseconds truncated. Times before 1970-01-01 give "1970-01-01T00:00:00.000Z". Pure.
std::string filetime_to_civil(std::uint64_t filetime);

/// A file time from nanoseconds since 1970-01-01 UTC (rounded down to whole 100 ns units).
std::uint64_t unix_nanos_to_filetime(std::int64_t unix_nanos);

/// The real-time clock now, as a file time.
std::uint64_t now_filetime();

/// The time stamp of now.
std::string now_timestamp();

}  // namespace velmora::app
