/*
 * Cleans and appends log lines through core, and reads the end of a log back as text for a report.
 * tail_log_text gives valid UTF-8 or nothing, and session_log_section turns either result into a
 * titled section that ends in a blank line.
 */
#include "commands/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/log_file.hpp"
#include "core/text.hpp"

namespace velmora::commands {

std::string clean_log_line(std::string_view line) { return core::sanitize_log_line(line); }

core::Result<void> append_log_lines(const std::filesystem::path& path, std::span<const std::string> lines) {
  if (lines.empty()) return {};
  return core::sanitize_log_lines(path, lines);
}

std::optional<std::string> tail_log_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  // Asks for one byte more than the window: getting it shows that the log is longer and needs the
  // marker. A file of exactly 262,144 bytes is returned whole.
  std::uintmax_t want = std::min<std::uintmax_t>(size, kLogTailBytes + 1);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(size - want));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(want), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(want));
  // Drops the unread part if the file shrank after its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  if (bytes.size() <= kLogTailBytes) return core::utf8_lossy(bytes);
  std::string_view last(bytes);
  last.remove_prefix(bytes.size() - kLogTailBytes);
  auto nl = last.find('\n');
  // No cut is made at a line feed that ends the window, as nothing would be left.
  if (nl != std::string_view::npos && nl + 1 < last.size()) last.remove_prefix(nl + 1);
  return "[… earlier lines cut …]\n" + core::utf8_lossy(last);
}

void session_log_section(std::string& report, std::string_view title, const std::optional<std::string>& log) {
  if (!log) {
    report += fmt::format("=== {} === (not found)\n", title);
    report += "\n";
    return;
  }
  report += fmt::format("=== {} ===\n{}", title, *log);
  if (log->empty() || log->back() != '\n') report += "\n";
  report += "\n";
}

}  // namespace velmora::commands
