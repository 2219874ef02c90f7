/*
 * Reads, classifies, edits and writes a folder's map of sample names to audio paths. Text passes
 * through one parser that reports why it was refused, and the resulting object is the form the
 * other functions share. Classification looks at the disk on each call, so its result holds only
 * for that moment. Healing changes the object in memory alone; a separate write puts it on disk.
 */
#include "vfs/filemap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/json_text.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;
namespace names = sample_names;

bool is_existing_regular_file(std::string_view path) {
  // The C string handed to stat ends at the first NUL, so without this test a longer text could
  // match the shorter path in front of it.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FilemapFile parse_filemap_text(std::string_view text) {
  FilemapFile out;
  auto doc = parse_json_text(text, kMaxFilemapBytes);
  if (!doc) {
    out.status = FilemapFile::Status::NotJson;
    out.error = std::move(doc.error());
    return out;
  }
  if (!doc->is_object()) {
    out.status = FilemapFile::Status::NotObject;
    return out;
  }
  out.status = FilemapFile::Status::Ok;
  out.object = std::move(*doc);
  return out;
}

FilemapFile read_filemap_file(const fs::path& folder) {
  FilemapFile out;
  std::optional<std::string> text;
  try {
    auto read = core::read_file_capped(folder / kFilemapFileName, kMaxFilemapBytes);
    if (read) text = std::move(*read);
  } catch (const std::bad_alloc&) {
  }
  // `out` still has its initial Unreadable status here, which covers a failed read and running out
  // of memory alike.
  if (!text) return out;
  return parse_filemap_text(*text);
}

std::optional<nlohmann::json> read_filemap_text(const fs::path& folder) {
  auto file = read_filemap_file(folder);
  if (file.status != FilemapFile::Status::Ok) return std::nullopt;
  return std::move(file.object);
}

FilemapParse parse_filemap(const nlohmann::json& object) {
  FilemapParse out;
  if (!object.is_object()) return out;
  for (const auto& [name, value] : object.items()) {
    // Notes are skipped before any check, so a note holding a number is not listed as invalid.
    if (name.starts_with('_')) continue;
    if (!names::is_valid_sample_name(name) || !value.is_string()) {
      out.invalid.push_back(name);
      continue;
    }
    const std::string& path = value.get_ref<const std::string&>();
    // The extension is judged before the disk, so an absent "x.txt" is invalid and not missing.
    // The string check above must come first, because get_ref throws on another kind.
    if (!names::is_audio_file(path) && !names::is_ncw_file(path)) {
      out.invalid.push_back(name);
      continue;
    }
    // Absolute by the rules of this system's file system (a Windows drive path is relative here).
    if (path.starts_with('/') && is_existing_regular_file(path)) {
      out.kept.emplace_back(name, path);
    } else {
      out.missing.push_back(name);
    }
  }
  std::stable_sort(out.kept.begin(), out.kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(out.missing.begin(), out.missing.end());
  std::stable_sort(out.invalid.begin(), out.invalid.end());
  return out;
}

std::string filemap_text(const nlohmann::json& object) { return core::json::write(object, core::json::kPrettyFile); }

core::Result<void> write_filemap(const fs::path& folder, const nlohmann::json& object) {
  const fs::path path = folder / kFilemapFileName;
  struct stat st {};
  // Renaming a new file over an old one needs write permission on the folder, not on the file, so
  // the owner's write bit is tested here. lstat does not follow links, so a link skips this test.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    return core::err(core::os_error_text(EACCES));
  }
  return core::write_file_atomically(path, filemap_text(object));
}

void apply_healed_paths(nlohmann::json& object, const HealedMap& healed) {
  // Assigning by key would turn a null value into an object and throw on other kinds that are not
  // objects.
  if (!object.is_object()) return;
  for (const auto& [name, path] : healed) object[name] = core::utf8_lossy(path);
}

}  // namespace velmora::vfs
