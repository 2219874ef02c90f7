#pragma once
// A small blocking HTTP client over libcurl. TLS peer and host verification are always on. Each
// client is its own connection set: nothing (connections, cookies) is kept between clients.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform::http {

struct ClientOptions {
  std::string user_agent;
  /// The whole exchange, connecting included.
  std::chrono::milliseconds timeout{30'000};
  /// Plain http:// URLs are refused unless this is set (loopback test services only).
  bool allow_plain_http = false;
};

struct Response {
  long status = 0;
};

/// Why a request did not get a response.
struct TransportError {
  std::string text;  ///< the client's description ("Couldn't connect to server", …)
};

class Client {
 public:
  /// Errors: the client cannot be created.
  static core::Result<Client> create(ClientOptions options);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// POSTs `body` with the given headers ("Name: value") and waits for the status; the response
  /// body is not kept. The URL must be https:// (or http:// when allowed).
  tl::expected<Response, TransportError> post(const std::string& url, std::string_view body,
                                              const std::vector<std::string>& headers);

 private:
  explicit Client(ClientOptions options, void* handle) : options_(std::move(options)), handle_(handle) {}
  ClientOptions options_;
  void* handle_ = nullptr;  // CURL*
};

}  // namespace velmora::platform::http
