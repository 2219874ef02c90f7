/*
 * Runs the core JSON reader with the caller's byte cap set and other options at their defaults.
 */
#include "vfs/json_text.hpp"

#include "core/json_reader.hpp"

namespace velmora::vfs {

core::Result<nlohmann::json> parse_json_text(std::string_view text, std::uint64_t max_bytes) {
  core::json::ParseOptions options;
  options.max_bytes = static_cast<std::size_t>(max_bytes);
  return core::json::parse(text, options);
}

}  // namespace velmora::vfs
