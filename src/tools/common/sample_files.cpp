/*
 * Classifies the files of a sample folder by name alone, without opening them. A path is reduced
 * to its last component, split at the last dot, and the extension is looked up in one table that
 * gives both the preference rank and the type letter. The listing uses that rank to keep one
 * format per stem, and the note number is read from the start of a stem.
 */
#include "tools/common/sample_files.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "core/text.hpp"

namespace velmora::tools {
namespace {

struct AudioType {
  std::string_view ext;
  char letter;
};
// The position in this table is the rank, so reordering it changes which format wins, and
// audio_extensions must loop over exactly as many rows as it has.
constexpr AudioType kAudioTypes[] = {{"wav", 'w'}, {"aiff", 'a'}, {"aif", 'a'}, {"flac", 'f'}, {"mp3", 'm'}, {"ogg", 'o'}};

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> path_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension, so ".wav" stays whole and is no
  // audio file.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
  if (!name_extension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

std::optional<int> audio_extensions(const std::filesystem::path& path) {
  auto name = path_name(path);
  if (!name) return std::nullopt;
  auto ext = name_extension(*name);
  if (!ext || !core::is_valid_utf8(*ext)) return std::nullopt;
  for (int i = 0; i < 6; ++i)
    if (iequals_ascii(*ext, kAudioTypes[i].ext)) return i;
  return std::nullopt;
}

std::optional<char> file_type_code(const std::filesystem::path& path) {
  auto rank = audio_extensions(path);
  if (!rank) return std::nullopt;
  return kAudioTypes[*rank].letter;
}

bool is_audio_extension_lower(std::string_view ext) {
  for (const auto& t : kAudioTypes)
    if (ext == t.ext) return true;
  return false;
}

std::vector<std::filesystem::path> list_sample_files(const std::vector<std::filesystem::path>& entries) {
  std::map<std::string, std::pair<std::filesystem::path, int>> by_stem;
  std::vector<std::filesystem::path> result;
  for (const auto& entry : entries) {
    auto name = path_name(entry);
    std::optional<int> rank = name ? audio_extensions(entry) : std::nullopt;
    std::string_view stem = name ? name_stem(*name) : std::string_view{};
    // Entries that are not audio, folders among them, bypass the map and so are never merged, even
    // when they share a stem with a sample.
    if (!rank || !core::is_valid_utf8(stem)) {
      result.push_back(entry);
      continue;
    }
    auto [it, inserted] = by_stem.try_emplace(std::string(stem), entry, *rank);
    // The strict comparison keeps the first of equal ranks. With C4.mp3 (4), C4.aiff (1) and
    // C4.aif (2) in turn, aiff replaces mp3 and aif then fails 2 < 1.
    if (!inserted && *rank < it->second.second) it->second = {entry, *rank};
  }
  for (auto& [stem, kept] : by_stem) result.push_back(kept.first);
  // Pass-through entries were added first and kept samples after them, so only this sort gives an
  // order independent of the directory's.
  std::sort(result.begin(), result.end());
  return result;
}

std::optional<std::uint8_t> note_from_stem(std::string_view stem) {
  if (stem.size() < 3) return std::nullopt;
  // A fourth byte of the form 10xxxxxx continues a UTF-8 character, so the first three bytes would
  // end inside it.
  if (stem.size() > 3 && (static_cast<unsigned char>(stem[3]) & 0xC0) == 0x80) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int value;
  if (stem[0] == '+') {
    if (!digit(stem[1]) || !digit(stem[2])) return std::nullopt;
    // The plus sign takes the place of the hundreds digit: "+72_x" gives 7 * 10 + 2 = 72.
    value = (stem[1] - '0') * 10 + (stem[2] - '0');
  } else {
    if (!digit(stem[0]) || !digit(stem[1]) || !digit(stem[2])) return std::nullopt;
    value = (stem[0] - '0') * 100 + (stem[1] - '0') * 10 + (stem[2] - '0');
  }
  // Three digits reach 999, so this check must come before the cast, which would turn 256 into 0.
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

bool read_folder_entries(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                         std::string& error) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  for (std::filesystem::directory_iterator end; it != end;) {
    out.push_back(it->path());
    it.increment(ec);
    if (ec) break;  // an entry that cannot be read ends the listing
  }
  return true;
}

std::string text_stem(const std::filesystem::path& path) {
  auto name = path_name(path);
  if (!name) return {};
  std::string_view stem = name_stem(*name);
  // The whole name is checked, so a bad byte in the extension empties the result too.
  if (!core::is_valid_utf8(*name)) return {};
  return std::string(stem);
}

std::string lower_extension(const std::filesystem::path& path) {
  auto name = path_name(path);
  if (!name) return {};
  auto ext = name_extension(*name);
  if (!ext) return {};
  std::string out(*ext);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace velmora::tools
