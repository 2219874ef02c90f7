#pragma once
// Text log appends (app.log, frontend.log) and the log sections of bug reports.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/log_file.hpp"
#include "core/result.hpp"

namespace velmora::commands {

inline constexpr std::size_t kLogBatchLines = core::kSanitizeMaxLines;
inline constexpr std::size_t kLogLineChars = core::kSanitizeMaxLineChars;
inline constexpr std::uintmax_t kLogRotateBytes = core::kLogRotateBytes;
inline constexpr std::uintmax_t kLogTailBytes = 262'144;

/// One line as written: U+0000..U+0008, U+000B..U+001F and U+007F..U+009F dropped (tab and line
/// feed stay), ill-formed UTF-8 decoded lossily, more than 4000 characters cut to 4000 and "…".
/// No line end is added.
std::string clean_log_line(std::string_view line);

/// Appends the first 200 of `lines`, each cleaned and followed by a line feed, to `path` in one
/// write. Creates missing parent folders; rotates a non-empty file that would pass 1 MiB to
/// "<path>.1" first. No lines: nothing is touched. Any thread; waits for the logs folder's lock at
/// most `core::kMainLoopLockWait`.
core::Result<void> append_log_lines(const std::filesystem::path& path, std::span<const std::string> lines);

/// The last 256 KiB of a log (cut at its first line feed, after the marker
/// "[… earlier lines cut …]\n" when the file is longer); none when the file cannot be read.
std::optional<std::string> tail_log_text(const std::filesystem::path& path);

/// Appends one titled section of a bug report.
void session_log_section(std::string& report, std::string_view title, const std::optional<std::string>& log);

}  // namespace velmora::commands
