/*
 * Downloads an update over HTTP into memory with libcurl, after checking that the address is https
 * or plain http to the local machine. fetch() sets up a Transfer and blocks in curl_easy_perform,
 * while libcurl passes the body piece by piece to on_write. The Transfer links the two: it
 * collects the body, reports progress and records when the size limit ended the download.
 * Callbacks therefore run on the thread that called fetch().
 */
#include "platform/updater/fetch.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velmora::platform::updater {
namespace {

// libcurl's global setup must be done before its other calls; call_once also makes concurrent
// first callers wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses libcurl's own parser, so the check sees an address as the transfer does. With flags of 0 no
// scheme is guessed, and "example.com/x" is an error. Scheme and host come back in lower case.
core::Result<UrlParts> split_url(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return core::err("out of memory");
  UrlParts parts;
  const std::string text(url);
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    // Copied here because libcurl's strings are freed just below, on success and failure alike.
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) return core::err(fmt::format("`{}` is not a valid address", url));
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

bool loopback_host(const std::string& host) {
  // libcurl returns an IPv6 host with its brackets.
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  // Requiring digits and exactly three dots turns down names such as "127.0.0.1.example.com".
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

struct Transfer {
  const FetchOptions* options;
  const FetchCallbacks* callbacks;
  CURL* curl;
  std::string body;
  bool started = false;
  bool too_large = false;

  // Runs on_start once, before the first chunk or, for an empty body, after the transfer. A length
  // of -1 means the server gave none.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (callbacks->on_start)
      callbacks->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A limit of 0 means no limit. With a limit of 100 and 90 bytes held, a chunk of 20 is refused
  // whole.
  if (t->options->max_bytes != 0 && t->body.size() + n > t->options->max_bytes) {
    // libcurl reports only a write error for the short return, so this flag keeps the real cause.
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->start();
  t->body.append(data, n);
  if (t->callbacks->on_chunk) t->callbacks->on_chunk(n);
  return n;
}

}  // namespace

core::Result<void> check_update_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return tl::unexpected(parts.error());
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && loopback_host(parts->host)) return {};
  return core::err(fmt::format("`{}` is not an https address", url));
}

core::Result<std::string> fetch(const std::string& url, const FetchOptions& options, const FetchCallbacks& callbacks) {
  if (auto ok = check_update_url(url); !ok) return tl::unexpected(ok.error());
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return core::err("the HTTP client could not be created");
  Transfer t{&options, &callbacks, curl, {}, false, false};
  // Stays empty when libcurl has no detailed message; the general text for the code is used then.
  char error[CURL_ERROR_SIZE] = {0};
  // The address has passed the check, so plain http here implies a loopback host.
  const bool plain_loopback = url.starts_with("http://") || url.starts_with("HTTP://");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Answers of 400 and above become an error, so an error page is not taken for the update.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain_loopback ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Even a loopback http address may redirect only to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A loopback test server is never reached through a proxy.
  if (plain_loopback) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Ends a transfer that stays below one byte per second for this long. Whole seconds are needed:
  // 2500 ms becomes 2, and the minimum of 1 matters because 0 would turn the check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, options.stall_timeout.count() / 1000)));
  if (options.max_bytes != 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) t.start();
  curl_easy_cleanup(curl);
  // Tested first, since exceeding the limit in on_write also shows up as a general transfer error.
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return core::err(fmt::format("the download from {} is larger than {} bytes", url, options.max_bytes));
  if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && status != 200))
    return core::err(fmt::format("the update server answered {} for {}", status, url));
  if (code != CURLE_OK)
    return core::err(fmt::format("could not download {}: {}", url, error[0] ? error : curl_easy_strerror(code)));
  // A member is not moved on return by itself; without std::move the whole body would be copied.
  return std::move(t.body);
}

}  // namespace velmora::platform::updater
