#pragma once
// Options the tools read from an instrument folder's instrument.json.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::tools {

/// Largest instrument.json the tools read (bytes).
inline constexpr std::uint64_t kMaxInstrumentJsonBytes = std::uint64_t{16} * 1024 * 1024;

/// "behavior"."extendDips" of an instrument.json when the file reads, parses, and the value is a
/// boolean; none in every other case.
std::optional<bool> read_extend_dips(const std::filesystem::path& instrument_json);

/// read_extend_dips of folder/instrument.json, else of the parent folder's, else false.
bool extend_dips_for_folder(const std::filesystem::path& folder);

}  // namespace velmora::tools
