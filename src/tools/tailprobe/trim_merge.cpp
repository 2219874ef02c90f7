#include "tools/tailprobe/trim_merge.hpp"

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/decode_audio.hpp"
#include "tools/common/sample_files.hpp"
#include "tools/common/samples_json.hpp"
#include "tools/tailprobe/release_analysis.hpp"
#include "tools/tailprobe/release_folder.hpp"

namespace velmora::tools::tailprobe {
namespace fs = std::filesystem;

void merge_trims(const fs::path& folder, bool dry_run) {
  const std::string label = core::utf8_lossy(folder.string());
  const fs::path path = samples_json_path(folder);
  auto text = core::read_file_capped(path, kMaxSamplesJsonBytes);
  if (!text) return;
  auto parsed = core::json::parse(*text);
  if (!parsed) {
    errln("  [parse fail] {}: {}\n", label, parsed.error());
    return;
  }
  nlohmann::json doc = std::move(*parsed);
  if (!doc.is_object() || doc.contains("skip_folder")) return;

  std::vector<fs::path> files;
  std::string error;
  if (!list_audio_files(folder, files, error)) return;
  std::size_t merged = 0;
  for (const auto& file : files) {
    const std::string stem = text_stem(file);
    if (stem.find("_rel") != std::string::npos) continue;
    auto mono = releases_decode_audio(file);
    if (!mono) continue;
    const auto start = start_trim_of(mono->samples);
    const auto [abrupt, end] = is_hard_end(mono->samples, mono->sample_rate);
    if (!start && !abrupt) continue;
    // A missing entry is created; an existing one that is no object (null included) only gets
    // "calc" below, which replaces it by an object.
    if (!doc.contains(stem)) doc[stem] = nlohmann::json::object();
    auto& entry = doc[stem];
    if (entry.is_object()) {
      if (start) entry["start_trim"] = static_cast<std::uint64_t>(*start);
      if (abrupt) entry["end_trim"] = std::min<std::uint64_t>(end, 0xFFFFFFFFull);
      ++merged;
    }
    if (auto code = file_type_code(file)) set_entry_string(doc, stem, "calc", std::string(1, *code));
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
  if (auto written = core::write_file_atomically(path, core::json::write(doc, options)); !written)
    errln("  ERROR writing {}: {}\n", path.string(), written.error());
  else
    out("  {}: merged {} start/end trim(s)\n", label, merged);
}

}  // namespace velmora::tools::tailprobe
