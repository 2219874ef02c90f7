#pragma once
// Appending log lines to a log file that stays small and free of control characters.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::core {

inline constexpr std::size_t kSanitizeMaxLines = 200;
inline constexpr std::size_t kSanitizeMaxLineChars = 4000;
/// A log file that would grow past this many bytes is moved aside to "<name>.1" first.
inline constexpr std::uintmax_t kLogRotateBytes = 1'048'576;

/// One line as it is written: characters below 32 other than tab and line feed and characters
/// 127 to 159 dropped, ill-formed UTF-8 replaced by U+FFFD, and a line still longer than
/// 4000 characters cut to its first 4000 followed by "…". No line end is added.
std::string sanitize_log_line(std::string_view line);

/// Appends the first 200 of `lines`, each sanitised and ended with a line feed, to `path` in one
/// write. Creates the file's folder (with parents) and the file when missing. When the file is not
/// empty and would grow past 1,048,576 bytes, it is first moved to "<path>.1" (replacing an older
/// one); if that move fails nothing is written (a file already moved away meanwhile is no failure:
/// the lines start the new file). The check, the move and the append hold the folder's
/// cross-process lock (`FolderLock`), so programs sharing the file lose no batch; the lock is
/// waited for at most `kMainLoopLockWait`, after which the batch is written without it. The error
/// text names what failed.
Result<void> sanitize_log_lines(const std::filesystem::path& path, std::span<const std::string> lines);

}  // namespace velmora::core
