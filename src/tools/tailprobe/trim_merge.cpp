#include "tools/tailprobe/trim_merge.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/decode_audio.hpp"
#include "tools/common/folder_lock.hpp"
#include "tools/common/write_failures.hpp"
#include "tools/common/sample_files.hpp"
#include "tools/common/samples_json.hpp"
#include "tools/tailprobe/release_analysis.hpp"
#include "tools/tailprobe/release_folder.hpp"

namespace velmora::tools::tailprobe {
namespace fs = std::filesystem;

namespace {

struct FileTrims {
  std::string stem;
  fs::path file;
  std::optional<std::uint32_t> start;
  bool abrupt = false;
  std::uint64_t end = 0;
};

/// The folder's samples.json document, or none (with a line where it does not parse) when the
/// folder gets no merge: no file, a file too large to read, no object, or a "skip_folder" key.
std::optional<nlohmann::json> mergeable_document(const fs::path& folder, const std::string& label) {
  auto text = core::read_file_capped(samples_json_path(folder), kMaxSamplesJsonBytes);
  if (!text) return std::nullopt;
  auto parsed = core::json::parse(*text);
  if (!parsed) {
    errln("  [parse fail] {}: {}\n", label, parsed.error());
    return std::nullopt;
  }
  if (!parsed->is_object() || parsed->contains("skip_folder")) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void merge_trims(const fs::path& folder, bool dry_run) {
  const std::string label = core::utf8_lossy(folder.string());
  const fs::path path = samples_json_path(folder);
  if (!mergeable_document(folder, label)) return;

  std::vector<fs::path> files;
  std::string error;
  if (!list_audio_files(folder, files, error)) return;
  std::vector<FileTrims> trims;
  for (const auto& file : files) {
    const std::string stem = text_stem(file);
    if (stem.find("_rel") != std::string::npos) continue;
    auto mono = releases_decode_audio(file);
    if (!mono) continue;
    if (mono->damage) errln("    [truncated] {}: {}; analysed as far as it goes\n", file.string(), *mono->damage);
    FileTrims t{stem, file, start_trim_of(mono->samples), false, 0};
    std::tie(t.abrupt, t.end) = is_hard_end(mono->samples, mono->sample_rate);
    if (!t.start && !t.abrupt) continue;
    trims.push_back(std::move(t));
  }
  if (trims.empty()) return;

  // The trims go into the file as it is now, read again under the folder's lock, so that a write of
  // another tool or of the program during the analysis is kept.
  auto lock = SamplesJsonLock::acquire(folder);
  if (!lock) {
    errln("  ERROR writing {}: {}\n", path.string(), lock.error());
    return;
  }
  auto current = mergeable_document(folder, label);
  if (!current) return;
  nlohmann::json doc = std::move(*current);
  std::size_t merged = 0;
  for (const auto& t : trims) {
    // A missing entry is created; an existing one that is no object (null included) only gets
    // "calc" below, which replaces it by an object.
    if (!doc.contains(t.stem)) doc[t.stem] = nlohmann::json::object();
    auto& entry = doc[t.stem];
    if (entry.is_object()) {
      if (t.start) entry["start_trim"] = static_cast<std::uint64_t>(*t.start);
      if (t.abrupt) entry["end_trim"] = std::min<std::uint64_t>(t.end, 0xFFFFFFFFull);
      ++merged;
    }
    if (auto code = file_type_code(t.file)) set_entry_string(doc, t.stem, "calc", std::string(1, *code));
  }
  if (merged == 0) return;
  if (dry_run) {
    out("  {} (dry-run): would merge {} start/end trim(s)\n", label, merged);
    return;
  }
  if (!files.empty())
    if (auto code = file_type_code(files.front())) doc["calc"] = std::string(1, *code);
  core::json::WriteOptions options = core::json::kPrettyFile;
  options.final_newline = false;
  if (auto written = core::write_file_atomically(path, core::json::write(doc, options)); !written) {
    note_failed_write();
    errln("  ERROR writing {}: {}\n", path.string(), written.error());
  } else {
    out("  {}: merged {} start/end trim(s)\n", label, merged);
  }
}

}  // namespace velmora::tools::tailprobe
