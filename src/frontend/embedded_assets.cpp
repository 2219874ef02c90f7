/*
 * Finds files built into the program by path and hands them out decompressed, with a content type.
 * serve_asset is the way in: it settles the path, looks up the table entry, unpacks its Brotli
 * data and picks the type from the extension. Nothing is cached here, so each request unpacks its
 * asset again.
 */
#include "frontend/embedded_assets.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::frontend {

// The match is exact, including case and the leading slash.
const EmbeddedAsset* find_asset(std::string_view path) {
  for (const auto& a : embedded_asset_table()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  // Only the last path component is searched for a dot, so "/v1.2/data" has no extension and gets
  // the fallback type. Case is ignored: "/a/B.JPG" gives image/jpeg.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = core::to_ascii_lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

core::Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(asset.data.size(), asset.data.data(), &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer has exactly the recorded size. Longer data makes the decoder fail, and shorter data
  // is caught by comparing the decoded count.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return core::err(fmt::format("could not decompress {}", asset.path));
  return out;
}

std::optional<ServedAsset> serve_asset(std::string_view path) {
  std::string p(path);
  // Only these three spellings are mapped to the start page; any other path must already have its
  // leading slash.
  if (p.empty() || p == "/" || p == "index.html") p = "/index.html";
  const EmbeddedAsset* a = find_asset(p);
  if (!a) return std::nullopt;
  auto body = decompress(*a);
  if (!body) {
    core::log::error("velmora::frontend", "[webview] {}", body.error());
    return std::nullopt;
  }
  return ServedAsset{std::string(content_type_for(p)), std::move(*body)};
}

}  // namespace velmora::frontend
