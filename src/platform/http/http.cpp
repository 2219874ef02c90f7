/*
 * Sends blocking POST requests through a libcurl easy handle owned by each Client. post checks the
 * URL scheme, resets the handle, sets its options afresh and performs the transfer. A completed
 * exchange becomes a Response whatever its HTTP status, while a refused URL or a curl failure
 * becomes a TransportError. The handle is reused between posts, so one client must not run two at
 * once.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/text.hpp"

namespace velmora::platform::http {
namespace {

// Runs libcurl's process-wide setup once, even when several threads create their first clients
// together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reporting the full size tells libcurl the data was consumed; a smaller count would abort the
// transfer. With no callback, libcurl would write the body to stdout.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

core::Result<Client> Client::create(ClientOptions options) {
  global_init();
  CURL* handle = curl_easy_init();
  if (!handle) return core::err("could not create the HTTP client");
  return Client(std::move(options), handle);
}

Client::~Client() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// The null left in `other` stops its destructor from cleaning up the handle that moved here.
Client::Client(Client&& other) noexcept : options_(std::move(other.options_)), handle_(std::exchange(other.handle_, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    options_ = std::move(other.options_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

tl::expected<Response, TransportError> Client::post(const std::string& url, std::string_view body,
                                                    const std::vector<std::string>& headers) {
  std::string scheme = core::to_ascii_lower(url.substr(0, 8));
  bool https = scheme.starts_with("https://");
  bool plain = scheme.starts_with("http://");
  if (!https && !(plain && options_.allow_plain_http)) {
    return tl::unexpected(TransportError{"only https:// URLs are allowed"});
  }
  CURL* c = static_cast<CURL*>(handle_);
  // Drops the previous call's options but keeps live connections for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would disturb a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so `body` must stay alive until the transfer ends. The
  // explicit size below is needed because a string_view need not end in a null byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_slist* list = nullptr;
  // No "Expect: 100-continue" round trip for small bodies.
  list = curl_slist_append(list, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  // The handle outlives both the freed list and the stack buffer, so its pointers to them are
  // cleared.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // libcurl may leave the buffer empty; the generic text for the code then serves.
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return tl::unexpected(TransportError{std::move(text)});
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace velmora::platform::http
