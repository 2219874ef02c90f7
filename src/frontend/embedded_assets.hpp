#pragma once
// The page's files, stored inside the program, each compressed as one brotli stream, and served
// from memory.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::frontend {

struct EmbeddedAsset {
  std::string_view path;                 // request path, beginning with "/"
  std::span<const unsigned char> data;   // brotli stream
  std::size_t size;                      // decompressed size in bytes
};

/// The 15 records of the built page (generated at build time).
std::span<const EmbeddedAsset> embedded_asset_table();

/// The record for `path`, or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

/// Content type by the path's extension ("application/octet-stream" for an unknown one).
std::string_view content_type_for(std::string_view path);

/// The decompressed bytes of `asset`.
core::Result<std::string> decompress(const EmbeddedAsset& asset);

struct ServedAsset {
  std::string content_type;
  std::string body;
};
/// What the shell answers for a percent-decoded request path: "index.html" and "/" resolve to
/// "/index.html"; none for a path that is not in the table.
std::optional<ServedAsset> serve_asset(std::string_view path);

}  // namespace velmora::frontend
