#include "core/log_file.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace velmora::core {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";      // …

// Length of the UTF-8 sequence that starts with the lead byte `b` of well-formed text.
std::size_t sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The code point of the well-formed sequence of `len` bytes at `p`.
char32_t code_point(const char* p, std::size_t len) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(p[0]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  return cp;
}

bool dropped(char32_t cp) { return (cp < 32 && cp != '\t' && cp != '\n') || (cp >= 127 && cp <= 159); }

}  // namespace

std::string sanitize_log_line(std::string_view line) {
  const std::string text = is_valid_utf8(line) ? std::string(line) : utf8_lossy(line);
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  bool cut = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const char32_t cp = code_point(text.data() + i, len);
    std::string_view piece(text.data() + i, len);
    i += len;
    if (dropped(cp)) continue;
    if (chars == kSanitizeMaxLineChars) {
      cut = true;
      break;
    }
    out.append(piece);
    ++chars;
  }
  if (cut) out.append(kEllipsis);
  return out;
}

Result<void> sanitize_log_lines(const std::filesystem::path& path, std::span<const std::string> lines) {
  namespace fs = std::filesystem;
  std::string text;
  const std::size_t n = std::min(lines.size(), kSanitizeMaxLines);
  for (std::size_t i = 0; i < n; ++i) {
    text += sanitize_log_line(lines[i]);
    text += '\n';
  }

  std::error_code ec;
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return err(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  }

  // Several programs of one user may append to the same log: the size check, the move aside and
  // the append happen under the folder's lock, so that one never moves aside the file another has
  // just started. A folder that cannot be locked is still written, and so is one whose lock another
  // program keeps past a short wait: a log line is worth more than the rare rotation race, and no
  // writer (the page's log commands among them) waits on another program.
  auto lock = FolderLock::acquire_within(parent.empty() ? fs::path(".") : parent, kMainLoopLockWait);
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > 0 && size + text.size() > kLogRotateBytes) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);
    // Gone meanwhile (moved aside by a writer that does not take the lock): the batch starts the
    // new file.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return err(fmt::format("cannot move {} aside: {}", path.string(), ec.message()));
  }

  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return err(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    return err(fmt::format("cannot write {}: {}", path.string(), os_error_text(wrote ? errno : write_errno)));
  }
  return {};
}

}  // namespace velmora::core
