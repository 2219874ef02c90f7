#pragma once
// The loopback page host: serves the page over HTTP and carries the bridge messages over a
// WebSocket, on a loopback address only, for machines without a display and for browser tests.
//
// The Host header of every request must name this host's address and port, and an Origin, when
// sent (always, for the WebSocket), must be this host's own origin. The page's files hold no secret
// and are served to such requests; the bridge WebSocket also needs the per-run token in its query
// (`/__velmora/ws?token=…`). The page takes the token from the address it was first opened at
// (`/?token=…`), keeps it for its tab alone (session storage, never local storage) and drops it
// from the address bar. No cookie is set: browsers send cookies to every port of a host, so another
// local server could read one.
// The query is read as the page's script reads it (form decoding: "+" and percent escapes), so
// "?%74oken=X" names a token as "?token=X" does. A request that names a token other than this
// run's (a page of an earlier run) is refused with 403; a browser's page load is then answered
// with a short page that says velmora was started again. A wrong Host or Origin is refused with a
// bare 403.
//
// Every run serves on an origin that no one could have served before: a random address of
// 127.0.0.0/8 (never 127.0.0.1, and bound without address reuse) with a port of its own
// (`avoid_ports`). Another local user can steer which port the kernel hands out by holding all
// others, and may have left a page (a service worker, which a loopback origin may install) on any
// address and port they chose, but cannot know the address beforehand, so no page of theirs ever
// sees a later run's address or token. "localhost" names 127.0.0.1, so it is not this host.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velmora::platform::shell {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port (on the chosen address)
  std::string token;       // empty: a fresh random token
  /// With port 0: ports never to serve on (those earlier runs served on).
  std::set<std::uint16_t> avoid_ports;
  /// Connections none of whose requests has yet presented this run's token; more are closed as
  /// soon as they are accepted, the oldest first.
  int max_unauthenticated = 64;
  /// Replies and events queued for one page socket; a client that stops reading past this is
  /// disconnected instead of growing memory.
  std::size_t max_queued_bytes = std::size_t{16} * 1024 * 1024;
  /// Messages read from one page socket and not yet finished (waiting for the main loop, running,
  /// or waiting for their answer), counted by size plus a fixed charge each; while they pass this,
  /// the host stops reading that socket, so a page that pipelines calls faster than they are
  /// handled is slowed by the socket's flow control instead of growing memory.
  std::size_t max_inbound_queued_bytes = std::size_t{16} * 1024 * 1024;
  /// The same over all page sockets together. Past it, a socket that holds more than
  /// `inbound_fair_share_bytes` stops reading (also in the middle of a message) until finished
  /// messages bring the total back below, so many sockets at once cannot grow memory either,
  /// while a page that sends little keeps being read beside them.
  std::size_t max_inbound_total_bytes = std::size_t{64} * 1024 * 1024;
  std::size_t inbound_fair_share_bytes = std::size_t{1} * 1024 * 1024;
};

/// What the page sockets have read and not yet finished, over all sockets (any thread).
struct InboundFigures {
  std::size_t queued_bytes = 0;  // charged now
  std::size_t peak_bytes = 0;    // the most charged at one time since the host started
  std::size_t pauses = 0;        // times a socket stopped reading at a cap
  std::size_t on_arrival = 0;    // messages handled as they arrived (the shell's arrival commands)
};

/// What the request checks look at.
struct RequestFacts {
  std::string host;    // Host header
  std::optional<std::string> origin;
  std::string target;  // request target, with query
};

/// Allow: Host and Origin are this host's and no token is named (the page's files).
/// Authorised: the same, with this run's token in the query (the bridge).
/// Refuse: a wrong or repeated Host, or a foreign Origin.
/// StaleToken: Host and Origin are right, but the query names a token other than this run's.
enum class RequestVerdict { Allow, Authorised, Refuse, StaleToken };

/// Applies the Host, Origin and token rules for a host at `authority` ("127.a.b.c:PORT") with
/// `token`.
RequestVerdict check_request(const RequestFacts& facts, const std::string& authority, const std::string& token);

/// A random address of 127.0.0.0/8 for one run: 24 bits from the kernel, never 127.0.0.1 and never
/// one ending in .0 or .255.
std::string random_loopback_address();

/// The values of every query pair of `target` whose name is `name`, both decoded as a browser's
/// URLSearchParams decodes them ("+" is a space, "%XX" a byte, any other "%" itself).
std::vector<std::string> query_values(std::string_view target, std::string_view name);

/// A fresh random token: 32 bytes from the kernel, as 64 hex digits.
std::string random_token();

/// The page's HTML with the bridge script placed at the start of its head.
std::string inject_bridge(std::string html, const std::string& script);

class LoopbackHost final : public WindowBackend {
 public:
  LoopbackHost(Shell& shell, LoopbackOptions options = {});
  ~LoopbackHost() override;

  /// Binds a fresh random loopback address and starts serving on a network thread.
  core::Result<void> start();
  std::uint16_t port() const { return port_; }
  /// The address served on, "127.a.b.c" (after start).
  const std::string& host_address() const { return host_address_; }
  /// "127.a.b.c:PORT", what the Host header must name.
  std::string authority() const;
  /// "http://127.a.b.c:PORT", the page's origin.
  std::string origin() const;
  Shell& shell() const { return shell_; }
  const std::string& token() const { return token_; }
  const LoopbackOptions& options() const { return options_; }
  /// "http://127.a.b.c:PORT/?token=TOKEN"
  std::string address() const;
  InboundFigures inbound_figures() const;

  /// The main loop on the calling thread: creates the configured windows, runs the set-up hook,
  /// then runs posted tasks until quit; delivers the Exit run event and returns the exit code.
  int run();

  // WindowBackend
  bool has_window(std::string_view label) const override;
  core::Result<void> create_window(const WindowConfig& config) override;
  core::Result<void> show_window(std::string_view label) override;
  core::Result<void> focus_window(std::string_view label) override;
  core::Result<void> destroy_window(std::string_view label) override;
  core::Result<bool> window_visible(std::string_view label) const override;
  core::Result<void> start_dragging(std::string_view label) override;
  core::Result<std::pair<int, int>> inner_size(std::string_view label) const override;
  core::Result<void> set_size(std::string_view label, int width, int height) override;
  core::Result<double> scale_factor(std::string_view label) const override;
  void post_to_page(std::string_view label, std::string message) override;
  void post_to_all_pages(std::string message) override;
  void run_on_main(std::function<void()> task) override;
  void quit(int code) override;

  struct Impl;

 private:
  Shell& shell_;
  std::uint16_t port_ = 0;
  std::string host_address_;
  std::string token_;
  LoopbackOptions options_;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex windows_mutex_;
  struct Win {
    WindowConfig config;
    bool visible = false;
  };
  std::map<std::string, Win, std::less<>> windows_;

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  bool quitting_ = false;
  int exit_code_ = 0;
};

}  // namespace velmora::platform::shell
