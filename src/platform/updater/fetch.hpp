#pragma once
// Downloads for the updater over libcurl: a whole body into memory with a size cap and progress
// callbacks. TLS peer and host verification stay on; plain http is accepted only for a loopback
// host (127.0.0.0/8, ::1, localhost), which the tests' local update servers use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform::updater {

struct FetchOptions {
  std::string user_agent;
  std::uint64_t max_bytes = 0;  ///< a larger body fails ("… is larger than …")
  std::chrono::milliseconds connect_timeout{15'000};
  /// The transfer fails when fewer than 1 byte/s arrive for this long.
  std::chrono::milliseconds stall_timeout{60'000};
};

struct FetchCallbacks {
  /// Once, before the first chunk (or at the end of an empty body): the announced length.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  /// For every chunk received, with its length in bytes.
  std::function<void(std::size_t chunk_length)> on_chunk;
};

/// An https:// address, or http:// with a loopback host. Errors name the address.
core::Result<void> check_update_url(std::string_view url);

/// GETs `url` (checked with check_update_url; redirects only to https) and returns the body of a
/// 200 answer. Errors: the transport's text, "the update server answered <status> for <url>", the
/// size cap.
core::Result<std::string> fetch(const std::string& url, const FetchOptions& options,
                                const FetchCallbacks& callbacks = {});

}  // namespace velmora::platform::updater
