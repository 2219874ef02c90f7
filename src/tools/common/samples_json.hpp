#pragma once
// The samples.json sidecar of a sample folder as the tools handle it: a tolerant reader, the writer
// with its fixed layout (sorted keys at every level, two-space indent, final newline), and the
// entry operations through which the tools change it.
//
// The samples object maps sample stems to entry objects and holds a few folder-level keys ("calc",
// "skip_folder", "fade", ...). nlohmann::json objects keep keys in byte-wise ascending order.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::tools {

using SamplesObject = nlohmann::json;

/// Largest samples.json the tools read (bytes). A larger file is left untouched: the folder is
/// skipped with an error, since the file may be valid and only too large for the tools.
inline constexpr std::uint64_t kMaxSamplesJsonBytes = std::uint64_t{32} * 1024 * 1024;

struct SamplesRead {
  SamplesObject object = SamplesObject::object();
  /// The file exists but is unreadable, not UTF-8, not JSON even after repair, or not an object.
  bool damaged = false;
  /// The file exists but is larger than kMaxSamplesJsonBytes (not damaged: it is never replaced).
  bool too_large = false;
  std::string problem;
};

/// The folder's samples object; an empty object when the file is missing or damaged.
SamplesObject read_samples_json(const std::filesystem::path& folder);
/// The same with the damage report.
SamplesRead read_samples_json_checked(const std::filesystem::path& folder);

/// Parses samples.json text, repairing trailing commas once when the first parse fails.
SamplesRead parse_samples_text(std::string_view text);

/// Drops every comma outside strings whose next non-white-space character is "}" or "]".
std::string repair_trailing_commas(std::string_view text);

/// The writer's text of a samples object.
std::string samples_json_text(const SamplesObject& object);

/// Replaces folder/samples.json atomically with the writer's text. When the existing file is
/// damaged it is first kept under the next free name of samples.json.bad, samples.json.bad.1,
/// samples.json.bad.2, ... (with a line on the error stream), so no file the tools could not read
/// is ever lost. A file over the read cap is never replaced: the write fails. The caller holds the
/// folder's SamplesJsonLock around its read and this write.
core::Result<void> write_samples_json(const std::filesystem::path& folder, const SamplesObject& object);

void set_entry_integer(SamplesObject& object, const std::string& stem, const std::string& key, std::uint32_t value);
/// Does nothing at all (no entry either) when the value is NaN or infinite.
void set_entry_number(SamplesObject& object, const std::string& stem, const std::string& key, double value);
void set_entry_null(SamplesObject& object, const std::string& stem, const std::string& key);
void set_entry_string(SamplesObject& object, const std::string& stem, const std::string& key, const std::string& value);
/// "loop_dips" = [[Hz to 0.1, dB to 0.01], ...] of the finite pairs, even when none qualifies.
void set_entry_dips(SamplesObject& object, const std::string& stem, const std::vector<std::pair<double, double>>& dips);
/// Removes a key of an entry object; an entry left empty is removed too.
void remove_entry_key(SamplesObject& object, const std::string& stem, const std::string& key);

/// A JSON integer that is not negative (a number with a fraction or exponent is none).
bool is_nonneg_integer(const nlohmann::json& v);

/// A non-negative integer member of an entry that fits 32 bits (none for other values).
std::optional<std::uint32_t> entry_u32(const SamplesObject& object, const std::string& stem, const std::string& key);

/// The first of samples.json.bad, samples.json.bad.1, ... that does not exist in the folder.
std::filesystem::path free_bad_copy_path(const std::filesystem::path& folder);

/// The path folder/samples.json.
std::filesystem::path samples_json_path(const std::filesystem::path& folder);

}  // namespace velmora::tools
